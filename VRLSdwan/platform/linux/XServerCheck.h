#pragma once
// Whether an X server answers in time, asked before a connection whose own
// waits have no bound: Xlib's connect waits for the server's first answer
// for ever, holding its process-wide lock, so every other connect of the
// process would wait with it on a server that accepts and then says nothing
// (a stopped or hung one).
//
// The check is a connection of its own to the server, made and authorised
// within its bounds. It reads the server's whole answer to its opening (a
// server that sends part of it and then stops would hold Xlib's read of it,
// under Xlib's process-wide lock) and, where the server took it, asks the
// question Xlib's open asks next and reads the whole answer (which Xlib's
// open waits for without bound). The connection is held for as long as the
// object lives: the caller
// keeps it until its own connection is made, so that the server never sees
// its last client leave meanwhile (a server started to end, or to reset,
// when its last client leaves would otherwise end or drop the connection
// that follows). A server that did not answer in time is let go at once.
// The check runs on its caller's thread, takes no lock of Xlib's and owns
// nothing past its bounds but a connection the server took.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vrl {
namespace platform {

class XServerCheck {
public:
    enum class Result {
        // The server took the connection and answered its opening, and the
        // first request where it accepted the opening; or it refused or
        // closed it: a connection of Xlib's will be answered.
        kAnswered,
        // The server did not take the connection, did not answer all of
        // its opening, or did not answer the request after it, within the
        // check's bounds.
        kSilent,
        // No server there, or the name could not be read: Xlib's own
        // connect fails at once by itself.
        kUnreachable,
    };

    // How long the check waits for the server to take its connection, then
    // as long again for the answer to its request, and at most as long for
    // each part of the answer to its opening, the whole within
    // openingBound: the bound a set-up gives its server (kSetupAnswerBound,
    // 2 s) and a margin, so that a server answering every request within
    // that bound is never refused here, even where the connect costs a
    // round trip of its own.
    static constexpr std::chrono::milliseconds kStepBound{2500};
    // The least rate, in bytes a second, at which the whole answer to the
    // opening must come: a server across a slow link may send a large
    // description of itself (many screens and visuals) slowly and is taken
    // as Xlib takes it, while one that trickles bytes without end is
    // refused. The largest answer the protocol has (256 KiB) may then take
    // about two minutes.
    static constexpr size_t kOpeningFloorBytesPerSecond = 2048;
    // How long the check gives the answer to its opening once the server
    // announced its size (`bytes`): kStepBound, and that size at the floor
    // rate.
    static std::chrono::milliseconds openingBound(size_t bytes);

    // Asks the server that `name` (empty: $DISPLAY) names, as Xlib would
    // reach it: a local display by its socket (the abstract name first, then
    // the file), a host by TCP. A connect waits in the server's queue of
    // connections not yet taken, as Xlib's does, until its bound.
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
    // Whether the check's connection is still held: the server took it as
    // a client.
    bool held() const { return socket_ >= 0; }
    // Whether the server refused the opening because it has as many clients
    // as it takes: a place may come free in a moment.
    bool refusedAtClientLimit() const { return refusedAtClientLimit_; }
    // Lets the check's connection go now (idempotent).
    void release();
    // Lets the check's connection go if another check of this process on
    // the same display (by the name asked) is held at this moment, which
    // keeps the server from seeing its last client leave; true when it is
    // let go, or was already. Opens made together at a server with a place
    // for each then take no place more for a check than one among them.
    bool releaseWhileAnotherIsHeld();
    // Whether another check of this process on the same display as this
    // one, which the server took, holds a place at this moment.
    bool anotherIsHeld() const;

private:
    void letGo(std::map<std::string, int>& heldByDisplay);

    Result result_ = Result::kUnreachable;
    bool refusedAtClientLimit_ = false;
    std::string whySilent_;
    int socket_ = -1;
    // The name the check was asked with, where it is held.
    std::string display_;
};

}  // namespace platform
}  // namespace vrl
