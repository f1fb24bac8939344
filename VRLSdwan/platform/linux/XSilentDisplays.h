#pragma once
// The displays the calling thread found silent a moment ago. A capture start
// opens several connections to the same display in a row (finding the
// primary screen, the desktop's connection, the display-change watch's, the
// capturer's), across the calls an application makes for one start, all on
// its own thread; on a server that answers the opening and then stops, each
// connection's set-up would wait out kSetupAnswerBound before it is cut.
// Once a connection of the thread was cut for silence, its opens of that
// display (XConnection::open) give up at once for kGiveUpSpan after the
// cut, with one line in the log, so the start fails within one bound.
//
// What a thread met turns no other thread away, and nothing is kept past
// the span: a later start asks the server again, so a server that answers
// again is never refused for long. Only a connection whose server answered
// nothing for kSetupAnswerBound is noted: a slow server that answers within
// it is never turned away. The record serves a thread at any point of its
// life, the process's exit hooks and static destructors included.

#include <chrono>
#include <string>

typedef struct _XDisplay Display;

namespace vrl {
namespace platform {

class XSilentDisplays {
public:
    // How long after a cut the thread gives the display up: as long as the
    // server was just given to answer, which covers the rest of a start made
    // of calls in a row.
    static const std::chrono::milliseconds kGiveUpSpan;

    // True when a connection of the calling thread to `display` (a name as
    // XOpenDisplay takes it) was cut for silence less than kGiveUpSpan ago.
    // The first refusal after a cut logs one line.
    static bool givesUp(const std::string& display);

    // A connection of the calling thread to `display` was cut because its
    // server answered nothing in time; nothing happens for an empty name.
    static void noteCut(const std::string& display);

    // The name a connection was opened with, kept by a set-up or close to
    // report its cut once the connection may be freed.
    static std::string nameOf(Display* display);
};

}  // namespace platform
}  // namespace vrl
