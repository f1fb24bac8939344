#pragma once
// Whether the application may watch input, for applications that need the
// user's permission first. X11 asks for none: access is always granted and
// there is nothing to prompt for or open.

bool isKeyboardAccessEnabled();
void authenticateKeyboardAccess();
void openSystemPreferencesForKeyboardAccess();
