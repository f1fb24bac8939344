#include "VRLSdwan/platform/linux/XConnection.h"

#include <poll.h>
#include <setjmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/platform/linux/XServerAnswer.h"
#include "VRLSdwan/platform/linux/XServerCheck.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"
#include "VRLSdwan/platform/linux/XSilentDisplays.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlib-xcb.h>
#include <X11/Xlibint.h>
#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace vrl {
namespace platform {

namespace {

constexpr size_t kErrorTextBytes = 128;
constexpr size_t kLogLineBytes = 256;
// How long a close waits for its server to answer before it gives the
// connection up: far above a round trip to a live server, short enough that
// an application closing a window on a hung display barely notices.
constexpr std::chrono::milliseconds kCloseAnswerWait{500};

// Where the lines Xlib's handlers log on this thread go while it holds a
// Setup: that Setup's own list, written when it ends. A plain pointer, as a
// close may come after the thread's other thread-local objects are gone (an
// exit hook's, on the main thread).
thread_local XConnection::Setup::DeferredLines* tDeferred = nullptr;

void logLine(bool error, std::string text) {
    if (tDeferred != nullptr) {
        tDeferred->emplace_back(error, std::move(text));
    } else if (error) {
        VRL_LOGE("%s", text.c_str());
    } else {
        VRL_LOGW("%s", text.c_str());
    }
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    char line[kLogLineBytes] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    return line;
}

// The open connections' error sinks, found by Xlib's process-wide handler.
struct Connections {
    vrl::Mutex mutex;
    std::map<Display*, XConnection::ErrorSink> sinks VRL_GUARDED_BY(mutex);
};
Connections& connections() {
    // Never destroyed: connections held by other statics close at exit,
    // after this file's statics would be gone.
    static auto* table = new Connections();
    return *table;
}

// The handlers the application had installed before the kit's, null where
// Xlib's defaults were in place: theirs end the process.
std::atomic<XErrorHandler> gApplicationError{nullptr};
std::atomic<XIOErrorHandler> gApplicationIOError{nullptr};

// The open under way on this thread, where its I/O error handler leaves to
// (see openDisplay and setUpGenericEvents), and the display it gave up.
thread_local sigjmp_buf* tOpening = nullptr;
thread_local Display* tAbandoned = nullptr;

// A display of the kit's: one of its connections (until its close is over),
// or the one this thread is making (errors of a display are met on the
// thread that uses it).
bool ownedByTheKit(Display* display) {
    if (tOpening != nullptr) return true;
    Connections& table = connections();
    vrl::LockGuard lock(table.mutex);
    return table.sinks.count(display) != 0;
}

int onError(Display* display, XErrorEvent* event) {
    bool owned = tOpening != nullptr;
    {
        Connections& table = connections();
        vrl::LockGuard lock(table.mutex);
        const auto found = table.sinks.find(display);
        if (found != table.sinks.end()) {
            owned = true;
            if (found->second && found->second(event->error_code)) return 0;
        }
    }
    if (!owned) {
        const XErrorHandler application = gApplicationError.load();
        if (application != nullptr) return application(display, event);
    }
    char text[kErrorTextBytes] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    logLine(false, printed("X error outside a trap: %s (request %d.%d)", text, static_cast<int>(event->request_code),
                           static_cast<int>(event->minor_code)));
    return 0;
}

// Xlib reads the connection's exit handler before it calls this one and
// calls it when this one returns. A display still being made has Xlib's
// default exit handler, which ends the process, and nothing can replace it
// in time: for that display this handler does not return but leaves to its
// open. No process-wide lock of Xlib is held at this point (its global lock
// is taken only around the connect, before any round trip), only the
// display's own, which are abandoned with it; the open's Setup belongs to a
// frame the jump returns to. Nothing that needs a destructor may be alive in
// this frame when it leaves.
int onIOError(Display* display) {
    if (!ownedByTheKit(display)) {
        // The application's own display: its handler, which may leave by a
        // jump of its own; with none, Xlib's way (its exit handler) follows.
        const XIOErrorHandler application = gApplicationIOError.load();
        if (application != nullptr) return application(display);
    }
    logLine(true, printed("connection to the X server lost - display: %p", static_cast<void*>(display)));
    sigjmp_buf* const opening = tOpening;
    if (opening != nullptr) {
        tOpening = nullptr;
        tAbandoned = display;
        siglongjmp(*opening, 1);
    }
    return 0;
}

// XOpenDisplay with a way out for a server lost inside its own round trips
// (see onIOError). Between the jump point and Xlib no C++ frame may hold an
// object: the way back runs no destructors. Null when no server answered or
// it went away; `abandoned` then names a half-made display that must never
// be used again.
Display* openDisplay(const char* name, Display** abandoned) {
    sigjmp_buf opening;
    if (sigsetjmp(opening, 0) != 0) {
        *abandoned = tAbandoned;
        tAbandoned = nullptr;
        return nullptr;
    }
    tOpening = &opening;
    Display* const display = XOpenDisplay(name);
    tOpening = nullptr;
    return display;
}

// libXext sets the Generic Event extension up on a display at the first use
// of one of its extensions there (MIT-SHM, RandR) and asks the server for
// its version then. When that answer does not come it frees the display's
// entry in its process-wide list while the entry stays in the list: every
// later set-up and close of any connection then walks freed memory, a walk
// that crashed or never ended while it held the process-wide locks. The open
// makes that first use itself, with the same way out as XOpenDisplay: a
// server lost inside it leaves the entry whole, on a display that is never
// freed. Once the version is known no extension asks again. False when the
// display was given up (`abandoned`).
bool setUpGenericEvents(Display* display, Display** abandoned) {
    sigjmp_buf opening;
    if (sigsetjmp(opening, 0) != 0) {
        *abandoned = tAbandoned;
        tAbandoned = nullptr;
        return false;
    }
    tOpening = &opening;
    int major = 0, minor = 0;
    XGEQueryVersion(display, &major, &minor);
    tOpening = nullptr;
    return true;
}

// The turns an open takes at a server at its client limit, within the
// bound the check gives a server to take a connection: several opens made
// at once each hold a place for their check while Xlib connects, so where
// as many places are free as opens are made, some are refused until the
// others' checks are let go. Each turn waits a little longer than the last,
// and a little at random, so opens that met together do not meet again.
class ClientLimitTurns {
public:
    ClientLimitTurns() : until_(vrl::KitClock::now() + XServerCheck::kStepBound) {}

    // Waits for the next turn; false once the bound has passed.
    bool waitForAnother() {
        const vrl::KitClock::duration left = until_ - vrl::KitClock::now();
        if (left <= vrl::KitClock::duration::zero()) return false;
        const std::chrono::microseconds spread(vrl::Random::u32() % kTurnSpread.count());
        const vrl::KitClock::duration wait = (std::min<vrl::KitClock::duration>)(pause_ + spread, left);
        std::this_thread::sleep_for(vrl::KitClockWaitTraits::to_wait_duration(wait));
        pause_ = (std::min)(pause_ * 2, kLongestTurn);
        return true;
    }

private:
    // The first wait: about what a server takes to see a client leave.
    static constexpr std::chrono::microseconds kFirstTurn{5000};
    static constexpr std::chrono::microseconds kLongestTurn{200000};
    static constexpr std::chrono::microseconds kTurnSpread{5000};

    const vrl::KitClock::time_point until_;
    std::chrono::microseconds pause_{kFirstTurn};
};

void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libX11 makes itself thread-safe as it loads; an older one needs
        // this before any other call.
        XInitThreads();
        const XErrorHandler error = XSetErrorHandler(&onError);
        const XIOErrorHandler ioError = XSetIOErrorHandler(&onIOError);
        // Xlib hands back its own default where none was installed.
        if (error != &_XDefaultError) gApplicationError.store(error);
        if (ioError != &_XDefaultIOError) gApplicationIOError.store(ioError);
    });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
    installHandlersOnce();
    const std::string shown = name.empty() ? XDisplayName(nullptr) : name;
    // A display whose server this thread just saw silent would make the
    // connection's set-up wait out its bound once more.
    if (XSilentDisplays::givesUp(shown)) return nullptr;
    const vrl::SigpipeHold hold;
    const char* const displayName = name.empty() ? nullptr : name.c_str();
    // Held until the connection and its set-up are made: a server that ends
    // or resets when its last client leaves never sees the check leave
    // before Xlib's connection is its client.
    std::optional<XServerCheck> check;
    Display* abandoned = nullptr;
    Display* display = nullptr;
    ClientLimitTurns turns;
    // Whether the server refused the last check for its client limit.
    bool atLimit = false;
    // Xlib's connect was refused with the check let go and no other check
    // of the process holding the display: the limit, if a client took the
    // place meanwhile, or a refusal of Xlib's connection alone (an entry of
    // the user's the server does not take). Only a next check refused for
    // the limit makes it a turn; turns taken for any other refusal only
    // repeat it, once for each connect.
    bool refusalUnexplained = false;
    for (;;) {
        check.emplace(name);
        if (check->silent()) {
            VRL_LOGW("the X server of display %s %s: not connected", shown.c_str(), check->whySilent().c_str());
            return nullptr;
        }
        atLimit = check->refusedAtClientLimit();
        if (!atLimit) {
            if (refusalUnexplained) break;
            const bool accepted = check->held();
            // Where another open's check holds the server, this one's place
            // goes to Xlib's connection: opens made together then take one
            // place more than they need, not one each.
            const bool leftToAnother = accepted && check->releaseWhileAnotherIsHeld();
            display = openDisplay(displayName, &abandoned);
            // A server that refused the check, or is not there, refuses
            // Xlib's connection for the same reason.
            if (display != nullptr || abandoned != nullptr || !accepted) break;
            if (check->held()) {
                // Refused while the check holds a place: the server had one
                // place left, which the check took. It has other clients, so
                // letting the check go cannot end it.
                check->release();
                display = openDisplay(displayName, &abandoned);
                if (display != nullptr || abandoned != nullptr) break;
            }
            if (!leftToAnother && !check->anotherIsHeld()) {
                // The next check tells at once whether the server is full.
                refusalUnexplained = true;
                continue;
            }
        }
        // The server is at its client limit: a place comes free as a client
        // leaves, another open's check among them.
        if (!turns.waitForAnother()) break;
        refusalUnexplained = false;
    }
    if (atLimit) {
        // Xlib never connected, so it printed nothing of its own.
        VRL_LOGW("the X server of display %s refused the connection for %lld ms (\"%s\"): not connected",
                 shown.c_str(), static_cast<long long>(XServerCheck::kStepBound.count()),
                 XServerAnswer::kClientLimitReason);
    }
    if (display != nullptr) {
        // The Generic Event extension's first use on the connection.
        const Setup setup(display);
        if (!setUpGenericEvents(display, &abandoned)) display = nullptr;
    }
    check.reset();
    if (abandoned != nullptr) {
        // Its memory stays: Xlib left it in the middle of a call, its close
        // would run in that state, and libXext's lists may still name it.
        // Its socket is all it holds.
        ::close(ConnectionNumber(abandoned));
        VRL_LOGW("the X server went away while a connection was being made");
    }
    if (display == nullptr) return nullptr;
    return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &XConnection::onLost, this);
    Connections& table = connections();
    vrl::LockGuard lock(table.mutex);
    table.sinks[display_] = nullptr;
}

XConnection::~XConnection() {
    {
        // Its errors are the kit's until the close is over: no application
        // handler sees them.
        Connections& table = connections();
        vrl::LockGuard lock(table.mutex);
        table.sinks[display_] = nullptr;
    }
    const vrl::SigpipeHold hold;
    // XCloseDisplay waits for the server, and every other set-up and close
    // of the process would wait with it: a server that does not answer in
    // time, asked outside the lock, is cut off first, and the close then
    // finds a lost connection. One that stops after answering is cut by the
    // Setup's watch.
    if (!lost_.load()) {
        const RoundTrip met = roundTripWithin(kCloseAnswerWait);
        if (met != RoundTrip::kAnswered) cutOff(met);
    }
    const Setup setup(display_, Setup::Closing{});
    XCloseDisplay(display_);
    // Still inside the Setup: a display Xlib makes at the same address is
    // entered by its connection only after this Setup.
    Connections& table = connections();
    vrl::LockGuard lock(table.mutex);
    table.sinks.erase(display_);
}

XConnection::RoundTrip XConnection::roundTripWithin(std::chrono::milliseconds bound) const {
    xcb_connection_t* const connection = XGetXCBConnection(display_);
    const xcb_get_input_focus_cookie_t asked = xcb_get_input_focus(connection);
    const bool sent = xcb_flush(connection) > 0;
    // Xlib takes its socket back from XCB (the no-op only waits in its
    // buffer): on a connection lost while XCB holds the socket libX11 hands
    // out null requests, which the close's own calls would write through.
    XNoOp(display_);
    if (!sent) return RoundTrip::kGone;
    const int fd = xcb_get_file_descriptor(connection);
    const vrl::KitClock::time_point deadline = vrl::KitClock::now() + bound;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection, asked.sequence, &reply, &error) != 0) {
            // Neither a reply nor an error: XCB found the connection ended.
            const bool answered = reply != nullptr || error != nullptr;
            std::free(reply);
            std::free(error);
            return answered ? RoundTrip::kAnswered : RoundTrip::kGone;
        }
        if (xcb_connection_has_error(connection) != 0) return RoundTrip::kGone;
        const vrl::KitClock::duration left = deadline - vrl::KitClock::now();
        if (left <= vrl::KitClock::duration::zero()) return RoundTrip::kSilent;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(vrl::KitClockWaitTraits::to_wait_duration(left));
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) return RoundTrip::kGone;
    }
}

void XConnection::cutOff(RoundTrip why) {
    if (why == RoundTrip::kSilent)
        VRL_LOGW("the X server did not answer a round trip within %lld ms: its connection is closed without it",
                 static_cast<long long>(kCloseAnswerWait.count()));
    // Reading the shut socket ends the connection for xcb, and Xlib's next
    // look at it goes through the I/O error handlers, which mark it lost;
    // nothing is written to it any more. The display is not noted silent:
    // the close's wait is far shorter than the bound a server is given to
    // answer, and a slow server that answers within that bound would be
    // turned away from the thread's next opens.
    shutdown(ConnectionNumber(display_), SHUT_RDWR);
    XEventsQueued(display_, QueuedAfterReading);
}

void XConnection::setErrorSink(ErrorSink sink) {
    Connections& table = connections();
    vrl::LockGuard lock(table.mutex);
    table.sinks[display_] = std::move(sink);
}

vrl::Mutex& XConnection::setupLock() {
    static auto* lock = new vrl::Mutex();
    return *lock;
}

XConnection::Setup::Setup(Display* watched)
    : lock_(setupLock()),
      watch_(std::make_unique<XSetupWatch>(watched, XSetupWatch::Progress::kAnswers)),
      name_(XSilentDisplays::nameOf(watched)) {
    tDeferred = &deferred_;
}

XConnection::Setup::Setup(Display* watched, Closing)
    : lock_(setupLock()),
      watch_(std::make_unique<XSetupWatch>(watched, XSetupWatch::Progress::kNone)),
      name_(XSilentDisplays::nameOf(watched)) {
    tDeferred = &deferred_;
}

XConnection::Setup::~Setup() {
    if (watch_->finish()) {
        logLine(false, printed("the X server answered nothing for %lld ms during a set-up or close: its connection "
                               "was cut",
                               static_cast<long long>(kSetupAnswerBound.count())));
        XSilentDisplays::noteCut(name_);
    }
    tDeferred = nullptr;
    lock_.unlock();
    for (auto& line : deferred_) logLine(line.first, std::move(line.second));
}

void XConnection::onLost(Display* display, void* self) {
    // libX11 calls this with the connection's internal lock released and
    // XLockDisplay taken for this thread, and the call that met the loss
    // releases the internal lock again on its way out. Giving XLockDisplay
    // back lets every other thread in (each call then returns at once), and
    // taking the internal lock again leaves it as that call expects.
    XUnlockDisplay(display);
    LockDisplay(display);
    static_cast<XConnection*>(self)->lost_.store(true);
}

}  // namespace platform
}  // namespace vrl
