#pragma once
// One row of the video bench's table (and its head), from a call's figures
// and what the row is set against: a CPU figure compares with another side's
// only at the same fed frame rate and picture size, and the row says when it
// does not.

#include <string>

#include "bench/video_call_vs_gst/VideoCallFigures.h"

namespace videobench {

// The side a row's CPU is set against.
struct Counterpart {
    // The frames a second that side was fed over the window (0: no such side).
    double fedFps = 0;
    // Why the pictures differ, e.g. "sent 320x180" ("": the same picture).
    std::string picture;
};

// The camera frames a second fed over the window.
double fedFps(const CallFigures& f, const CallSettings& s);

// The table's head, its columns as tableRow() fills them.
std::string tableHead();

// The row, ending in a newline. `size` and `loss` are the bench's own
// spellings of the row's picture size and loss percentage.
std::string tableRow(const std::string& size, const std::string& loss, const CallSettings& s, const CallFigures& f,
                     const Counterpart& other);

}  // namespace videobench
