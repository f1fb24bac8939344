#pragma once
// Whether an X server answers in time, asked before a connection whose own
// waits have no bound: Xlib's connect waits for the server's first answer
// for ever, holding its process-wide lock, so every other connect of the
// process would wait with it on a server that accepts and then says nothing
// (a stopped or hung one).
//
// The check is a connection of its own to the server, made and authorised
// within its bounds and held for as long as the object lives: the caller
// keeps it until its own connection is made, so that the server never sees
// its last client leave meanwhile (a server started to end, or to reset,
// when its last client leaves would otherwise end or drop the connection
// that follows). A server that did not answer in time is let go at once.

#include <chrono>
#include <string>

namespace vrl {
namespace platform {

class XServerCheck {
public:
    enum class Result {
        // The server took the connection and answered its opening (whether
        // it accepted it or not): a connection of Xlib's will be answered.
        kAnswered,
        // The server did not take the connection, or did not answer it,
        // within the check's bounds.
        kSilent,
        // No server there, or the name could not be read: Xlib's own
        // connect fails at once by itself.
        kUnreachable,
    };

    // Asks the server that `name` (empty: $DISPLAY) names.
    explicit XServerCheck(const std::string& name);
    // Lets the check's connection go.
    ~XServerCheck();
    XServerCheck(const XServerCheck&) = delete;
    XServerCheck& operator=(const XServerCheck&) = delete;

    Result result() const { return result_; }
    bool silent() const { return result_ == Result::kSilent; }
    // For a silent server: what it did not do, and how long the check
    // waited, as a log line's words.
    const std::string& whySilent() const { return whySilent_; }
    // Lets the check's connection go now (idempotent).
    void release();

private:
    Result result_ = Result::kUnreachable;
    std::string whySilent_;
    int socket_ = -1;
};

}  // namespace platform
}  // namespace vrl
