#pragma once
// Size of the main screen from the X server, when one is reachable.

namespace vrl {
namespace platform {

// Width and height in pixels of the primary RandR output (the first active
// one when none is primary, the X screen when RandR is missing). False, with
// both 0, when DISPLAY is unset, no server answers, or the build has no X11.
bool mainScreenSize(int& width, int& height);

}  // namespace platform
}  // namespace vrl
