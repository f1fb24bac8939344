#pragma once
// Size of the main screen from the X server, when one is reachable.

#include <optional>

namespace vrl {
namespace platform {

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// Width and height in pixels of the primary RandR output (the first active
// one when none is primary, the X screen when RandR is missing). None when
// DISPLAY is unset, no server answers, or the build has no X11.
std::optional<ScreenSize> mainScreenSize();

// What the last mainScreenSize() found, without asking the server: for what
// must wait on no server, such as a log file's header. Its size; 0 by 0 when
// the server showed no screen, and at once, query or not, while there is no
// display to ask (DISPLAY unset or empty, no X11 in the build); none before
// any query of a display, and when no server answered it.
std::optional<ScreenSize> knownScreenSize();

}  // namespace platform
}  // namespace vrl
