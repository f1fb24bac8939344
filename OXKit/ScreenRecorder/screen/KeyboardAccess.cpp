#include "OXKit/ScreenRecorder/screen/KeyboardAccess.h"

bool isKeyboardAccessEnabled() { return true; }

void authenticateKeyboardAccess() {}

void openSystemPreferencesForKeyboardAccess() {}
