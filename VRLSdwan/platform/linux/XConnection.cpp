#include "VRLSdwan/platform/linux/XConnection.h"

#include <X11/Xlibint.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace platform {

namespace {

constexpr size_t kErrorTextBytes = 128;
constexpr size_t kLogLineBytes = 256;

// The lines Xlib's handlers logged on this thread inside a Setup, written
// when it ends.
struct DeferredLine {
    bool error;
    std::string text;
};
thread_local bool tInSetup = false;
thread_local std::vector<DeferredLine> tDeferred;

void logLine(bool error, std::string text) {
    if (tInSetup) {
        tDeferred.push_back(DeferredLine{error, std::move(text)});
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

int onError(Display* display, XErrorEvent* event) {
    {
        Connections& table = connections();
        vrl::LockGuard lock(table.mutex);
        const auto found = table.sinks.find(display);
        if (found != table.sinks.end() && found->second && found->second(event->error_code)) return 0;
    }
    char text[kErrorTextBytes] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    logLine(false, printed("X error outside a trap: %s (request %d.%d)", text, static_cast<int>(event->request_code),
                           static_cast<int>(event->minor_code)));
    return 0;
}

// Xlib then asks the connection's exit handler, which decides.
int onIOError(Display* display) {
    logLine(true, printed("connection to the X server lost - display: %p", static_cast<void*>(display)));
    return 0;
}

void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libX11 makes itself thread-safe as it loads; an older one needs
        // this before any other call.
        XInitThreads();
        XSetErrorHandler(&onError);
        XSetIOErrorHandler(&onIOError);
    });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
    installHandlersOnce();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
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
        Connections& table = connections();
        vrl::LockGuard lock(table.mutex);
        table.sinks.erase(display_);
    }
    const Setup setup;
    XCloseDisplay(display_);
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

XConnection::Setup::Setup() : lock_(setupLock()) { tInSetup = true; }

XConnection::Setup::~Setup() {
    tInSetup = false;
    lock_.unlock();
    std::vector<DeferredLine> lines;
    lines.swap(tDeferred);
    for (auto& line : lines) logLine(line.error, std::move(line.text));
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
