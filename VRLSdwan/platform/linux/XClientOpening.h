#pragma once
// The opening a client sends on a new X connection (protocol 11.0), with
// the authorisation Xlib would send on the same socket: the user's
// Xauthority entry for the server's address and display number, picked as
// Xlib picks it. A server that requires a cookie then takes the connection
// as it takes Xlib's, and one that refuses Xlib refuses this one too. Where
// Xlib would send an entry of a kind the opening cannot carry, it carries
// none: a server that asks for authorisation refuses it, and Xlib's own
// connection, told nothing by the check, is what the server judges.

#include <cstdint>
#include <string>

namespace vrl {
namespace platform {

class XClientOpening {
public:
    // The bytes to send first on `connectedSocket`, a connection to the
    // server of display number `display`.
    static std::string forSocket(int connectedSocket, int display);
    // The first request Xlib's connect sends once the server took it (its
    // query of the BIG-REQUESTS extension, which every server answers), in
    // the opening's byte order: request number 1 of the connection.
    static std::string firstQuery();
    static constexpr uint16_t kFirstQuerySequence = 1;
};

}  // namespace platform
}  // namespace vrl
