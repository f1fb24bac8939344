#pragma once
// One piece of work, such as a capture start, that asks an X server no more
// once the server has shown it does not answer. A capture start opens
// several connections to the same display in a row (the desktop's, the
// capturer's, the window watch's), and each set-up on a server that answers
// the opening and then stops waits out kSetupAnswerBound before its
// connection is cut: after the first such cut on a display inside the
// scope, the work connects to that display no more (the capture's
// connections ask givesUp() before they connect) instead of waiting out the
// bound again for each.
//
// The scope covers the thread that holds it, from its construction to its
// end: the work makes its connections on the thread that calls it. A scope
// opened inside another on the same thread (a step that is also called on
// its own) shares the outer one's record. Nothing outlives the outermost
// scope: the next piece of work asks the server again, and no other
// thread's work is refused because of it, so a server that answers is never
// turned away by what another piece of work met.

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vrl {
namespace platform {

class XSilenceScope {
public:
    // `work` names the work in the log line of a refusal ("capture start").
    explicit XSilenceScope(const char* work);
    ~XSilenceScope();
    XSilenceScope(const XSilenceScope&) = delete;
    XSilenceScope& operator=(const XSilenceScope&) = delete;

    // True when a connection of the calling thread's scope to `display` (a
    // name as XOpenDisplay takes it) was cut for silence: the work gives the
    // display up. The first refusal of a display logs one line.
    static bool givesUp(const std::string& display);

    // What a set-up or close keeps to report its own cut once the
    // connection may be freed: the connection's display name inside a
    // scope, empty outside one.
    static std::string nameInScope(Display* display);
    // A connection of the calling thread to `display` was cut because its
    // server answered nothing in time; nothing happens outside a scope or
    // for an empty name.
    static void noteCut(const std::string& display);

private:
    struct Silent {
        std::string display;
        bool told = false;
    };

    // The scope this one joined, null for the outermost.
    XSilenceScope* const outer_;
    const char* const work_;
    // Touched only by the thread that holds the scope.
    std::vector<Silent> silent_;
};

}  // namespace platform
}  // namespace vrl
