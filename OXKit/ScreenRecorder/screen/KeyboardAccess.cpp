/*
 * Constant answers that touch no state, so call order does not matter.
 */
#include "OXKit/ScreenRecorder/screen/KeyboardAccess.h"

bool isKeyboardAccessEnabled() { return false; }

void authenticateKeyboardAccess() {}

void openSystemPreferencesForKeyboardAccess() {}
