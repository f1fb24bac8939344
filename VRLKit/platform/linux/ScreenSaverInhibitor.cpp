/*
 * Asks the session bus's screen saver service to inhibit blanking and keeps the cookie it answers
 * with, which release() hands back. hold() opens a private bus connection for this; release(), the
 * destructor or a failed hold() closes it, so between calls the connection is open exactly while
 * held_ is true. One mutex covers connection, cookie and flag and stays locked during the blocking
 * bus calls, so a caller on another thread, even of held(), may wait until such a call is answered
 * or times out.
 */
#include "VRLKit/platform/linux/ScreenSaverInhibitor.h"

#include <dbus/dbus.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {
constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
constexpr int kCallTimeoutMs = 2000;

// The error's text, freed.
std::string take(DBusError& e) {
    std::string s = e.message != nullptr ? e.message : "";
    dbus_error_free(&e);
    return VRLLogText::escape(s);
}
}  // namespace

ScreenSaverInhibitor& ScreenSaverInhibitor::shared() {
    // The instance is never deleted, so code that still runs during process exit can use it.
    static ScreenSaverInhibitor* instance = new ScreenSaverInhibitor();
    return *instance;
}

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
    vrl::LockGuard lock(mutex_);
    closeLocked();
}

void ScreenSaverInhibitor::closeLocked() {
    if (connection_ == nullptr) return;
    // libdbus wants a private connection closed before its last reference is dropped.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
}

bool ScreenSaverInhibitor::held() {
    vrl::LockGuard lock(mutex_);
    return held_;
}

bool ScreenSaverInhibitor::hold(const std::string& application, const std::string& reason) {
    vrl::LockGuard lock(mutex_);
    if (held_) return true;
    DBusError err;
    dbus_error_init(&err);
    // Private, because a connection shared through dbus_bus_get must not be closed by one of its
    // users.
    connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (connection_ == nullptr) {
        VRL_LOGW("keep screen on: no session bus (%s)", take(err).c_str());
        return false;
    }
    // Bus connections start with exit-on-disconnect set; without this call the whole process would
    // end when the session bus goes away.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    DBusMessage* call = dbus_message_new_method_call(kService, kPath, kInterface, "Inhibit");
    const char* app = application.c_str();
    const char* why = reason.c_str();
    bool ok = false;
    if (call != nullptr &&
        dbus_message_append_args(call, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &why, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, kCallTimeoutMs, &err);
        if (reply == nullptr) {
            VRL_LOGW("keep screen on: the screen saver did not answer (%s)", take(err).c_str());
        } else {
            dbus_uint32_t cookie = 0;
            if (dbus_message_get_args(reply, &err, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
                cookie_ = cookie;
                held_ = ok = true;
            } else {
                VRL_LOGW("keep screen on: unexpected answer (%s)", take(err).c_str());
            }
            dbus_message_unref(reply);
        }
    }
    if (call != nullptr) dbus_message_unref(call);
    // Reached with no answer, an error or an answer of another type. Leaving no connection behind
    // lets the next hold() start afresh.
    if (!ok) closeLocked();
    return ok;
}

bool ScreenSaverInhibitor::release() {
    vrl::LockGuard lock(mutex_);
    if (!held_) return true;
    DBusMessage* call = dbus_message_new_method_call(kService, kPath, kInterface, "UnInhibit");
    dbus_uint32_t cookie = cookie_;
    if (call != nullptr && dbus_message_append_args(call, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, kCallTimeoutMs, &err);
        if (reply == nullptr) {
            // Closing the connection below ends the inhibition anyway.
            VRL_LOGW("release screen: %s", take(err).c_str());
        } else {
            dbus_message_unref(reply);
        }
    }
    if (call != nullptr) dbus_message_unref(call);
    // Cleared even when UnInhibit got no answer: the cookie is of no use once its connection is
    // closed.
    held_ = false;
    cookie_ = 0;
    closeLocked();
    return true;
}
