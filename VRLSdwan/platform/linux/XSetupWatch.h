#pragma once
// Watches one X connection while a set-up or a close holds the process-wide
// lock of set-ups and closes (XConnection::Setup): a server that has answered
// nothing for kSetupAnswerBound has its connection cut (its socket shut
// down), so Xlib finds it lost and the set-up ends. Every other set-up and
// close of the process waits for the lock, so no silent server may keep it.
//
// The watch runs on a thread of its own, started with the watch and joined
// when it ends. It logs nothing: the logger's own thread may be waiting for
// the lock; the holder reads cut() afterwards.

#include <chrono>
#include <condition_variable>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

typedef struct _XDisplay Display;

namespace vrl {
namespace platform {

// How long a server may answer nothing while the lock is held: far above a
// round trip on a slow link (a forwarded display across the world), short
// enough that another display's set-up barely notices a hung one.
constexpr std::chrono::milliseconds kSetupAnswerBound{2000};

class XSetupWatch {
public:
    // What counts as an answer from the server.
    enum class Progress {
        // A request answered on the connection (Xlib's count of processed
        // requests moved): a slow server still answering is left alone.
        kAnswers,
        // None is read: the connection is being closed and freed under the
        // watch. The bound runs from the start.
        kNone,
    };

    XSetupWatch(Display* display, Progress progress);
    // Finishes the watch.
    ~XSetupWatch();
    XSetupWatch(const XSetupWatch&) = delete;
    XSetupWatch& operator=(const XSetupWatch&) = delete;

    // Stops and joins the watch; true when it cut the connection. Once
    // finished, it does nothing more.
    bool finish();

private:
    void run();

    Display* const display_;
    const Progress progress_;
    // A second descriptor of the connection's socket: the close frees the
    // connection's own one under the watch, and its number may be handed to
    // another socket meanwhile; this one stays until the watch ends.
    const int socket_;
    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    bool stop_ VRL_GUARDED_BY(mutex_) = false;
    bool cut_ VRL_GUARDED_BY(mutex_) = false;
    VRLThread thread_;
};

}  // namespace platform
}  // namespace vrl
