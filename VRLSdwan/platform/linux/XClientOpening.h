#pragma once
// The opening a client sends on a new X connection (protocol 11.0), with
// the authorisation Xlib would send on the same socket: the user's
// Xauthority entry for the server's address and display number. A server
// that requires a cookie then takes the connection as it takes Xlib's, and
// one that refuses Xlib refuses this one too.

#include <string>

namespace vrl {
namespace platform {

class XClientOpening {
public:
    // The bytes to send first on `connectedSocket`, a connection to the
    // server of display number `display`.
    static std::string forSocket(int connectedSocket, int display);
};

}  // namespace platform
}  // namespace vrl
