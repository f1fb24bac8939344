#pragma once
// One connection to an X server, and the rules every connection of the
// process keeps, which Xlib and its extension libraries leave to their user:
//
// - libXext keeps one process-wide table for the Generic Event extension,
//   made by the first extension set up on any connection and freed, without
//   a lock, when the last connection that set one up closes. A thread that
//   set up an extension while another closed its connection wrote into the
//   freed table (a corrupted heap) or lost its entry in it (a leak). So the
//   first use of an extension on a connection (its set-up) and every close
//   run inside a Setup.
// - Xlib's error handlers are process-wide: they are installed here, once,
//   and the ones the application had installed before are kept. A protocol
//   error on a connection of the kit goes to its error sink, or is logged and
//   ignored; Xlib's own handler would end the process. Errors and I/O errors
//   of the application's own displays go to the application's handlers; where
//   it had none (Xlib's defaults), an error is logged and ignored and an I/O
//   error takes Xlib's way.
// - A lost server ends the process unless the connection's exit handler
//   returns. When it returns, libX11 has left the connection locked for
//   every other thread (a close from another thread waited for ever) and its
//   internal lock released once more than it was taken. The exit handler
//   here gives both back, so a lost connection answers every thread at once
//   and closes from any thread without talking to the server. A connection
//   whose server goes away while it is being made is given up, never
//   returned, and the process goes on.
// - A server that goes away makes the next write to it raise SIGPIPE, whose
//   default action ends the process. xcb polls before it writes and gives a
//   hung-up connection up, but a server gone between the poll and the write
//   still raises it. An open, a Setup and a close hold the signal back on
//   their thread, every thread of the kit holds it back for its life
//   (VRLThread), and the capture layer's requests on an application's
//   thread hold it too: the write fails instead.
// - No silent server holds the others. Xlib's connect waits for the server
//   without bound, holding its own process-wide lock, and its open then
//   waits, without bound too, for the answer to its first request: the open
//   first makes a connection of its own to the server (XServerCheck),
//   without Xlib and with bounds, and does not connect to a server that
//   takes no connection, answers nothing or only part of its opening, or
//   answers the opening and not the request Xlib's open makes next, within
//   XServerCheck::kStepBound (2.5 s) each. The check's connection is a
//   client of the server and is held until Xlib's connection and its set-up
//   are made, so a server that ends or resets as its last client leaves is
//   never left without one meanwhile; where another check of the process
//   holds the same display, that one keeps the server and this one's place
//   goes to Xlib's connection. A server at its client limit refuses a
//   connection while a check holds a place: Xlib's connect is tried again
//   once the check is let go, and while the server refuses checks for its
//   limit the open takes turns, within that bound, as places come free (a
//   line in the log tells when none did). Xlib's connect refused for any
//   other reason is not made again. A Setup watches its connection and cuts it when the server answers nothing for
//   kSetupAnswerBound while the Setup is held; that cut is noted for the
//   thread that met it (XSilentDisplays), whose opens then give that
//   display up for a moment instead of waiting the bound out again. A close
//   asks its server, before it takes the Setup, to answer within a short
//   wait, and cuts it off when it does not; a server that slow is not taken
//   for silent.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/SigpipeHold.h"
#include "VRLSdwan/Utils/VRLMutex.h"

typedef struct _XDisplay Display;

namespace vrl {
namespace platform {

class XSetupWatch;

class XConnection {
public:
    // A protocol error met on the connection, by its error code, on the
    // thread that met it; true when the sink took it, false to have it logged.
    using ErrorSink = std::function<bool(int errorCode)>;

    // Connects to `name` (empty: $DISPLAY); null when no server answers, or
    // when a connection of this thread there was cut for silence a moment
    // ago (XSilentDisplays).
    static std::unique_ptr<XConnection> open(const std::string& name);
    // Closes the connection, inside a Setup; one whose server is gone, or
    // does not answer within a short wait, closes without waiting for it.
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return display_; }
    // True once the server went away; every Xlib call on the connection then
    // returns at once.
    bool lost() const { return lost_.load(); }
    // Replaces the connection's error sink (none: errors are logged).
    void setErrorSink(ErrorSink sink);

    // Held around the set-up of extensions on a connection (the first call
    // of an extension's functions on it) and around every close, one at a
    // time in the process. It waits for other set-ups and closes, each of
    // which waits for its own server at most kSetupAnswerBound without an
    // answer: the connection it names is cut then, and Xlib finds it lost.
    // What Xlib's handlers log meanwhile is written once it ends. Not nested.
    class Setup {
    public:
        // What Xlib's handlers logged on the thread while it was held: the
        // line, and whether it is an error.
        using DeferredLines = std::vector<std::pair<bool, std::string>>;

        explicit Setup(Display* watched);
        ~Setup();
        Setup(const Setup&) = delete;
        Setup& operator=(const Setup&) = delete;

    private:
        friend class XConnection;
        // A close's: its connection is freed under the watch.
        struct Closing {};
        Setup(Display* watched, Closing);

        // Set-ups and closes write to servers that may be gone.
        vrl::SigpipeHold hold_;
        vrl::UniqueLock lock_;
        std::unique_ptr<XSetupWatch> watch_;
        // The connection's display name, for XSilentDisplays to be told of
        // a cut; taken while the connection is alive, as a close frees it
        // before the Setup ends.
        const std::string name_;
        DeferredLines deferred_;
    };

private:
    explicit XConnection(Display* display);
    static void onLost(Display* display, void* self);
    // How the server met a round trip asked outside any lock, which nothing
    // of Xlib's waits for.
    enum class RoundTrip {
        kAnswered,
        // Nothing came within the bound.
        kSilent,
        // The connection ended (the server went away, or closed it).
        kGone,
    };
    RoundTrip roundTripWithin(std::chrono::milliseconds bound) const;
    // Shuts the connection's socket down and lets Xlib find it lost.
    void cutOff(RoundTrip why);
    static vrl::Mutex& setupLock();

    Display* const display_;
    std::atomic<bool> lost_{false};
};

}  // namespace platform
}  // namespace vrl
