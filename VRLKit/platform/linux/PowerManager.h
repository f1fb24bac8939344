#pragma once
// Power settings the video engine asks for around video.

namespace Corbalith {

// true keeps the display awake (one process-wide hold; true while held does
// nothing and answers true); false gives the hold back. False when the
// display cannot be kept awake here.
bool power_manager_setting_keep_screen_on(bool on);
// No effect on this platform.
int power_manager_setting_high_performance(bool on);
int change_screen_saver(bool allow);

}  // namespace Corbalith
