#pragma once
// Whether the application is trusted to watch the user's input, for
// applications that ask the user's permission first. X11 has no such trust
// to grant or ask for, so the kit never claims it: the answer is false and
// there is nothing to prompt for or open.

bool isKeyboardAccessEnabled();
void authenticateKeyboardAccess();
void openSystemPreferencesForKeyboardAccess();
