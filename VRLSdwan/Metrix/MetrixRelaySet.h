#pragma once
// What the metrics read of the session's relay set: the number of server
// relays and the number of path records the relay socket has made. The
// relay set the relay socket fills implements it.

class MetrixRelaySet {
public:
    virtual ~MetrixRelaySet() = default;
    // Paths below this index are server relays; peer-relay slots follow.
    virtual int serverRelayCount() const = 0;
    // Length of the relay socket's path-record list (0 until it fills it).
    virtual int relayDetailCount() const = 0;
};
