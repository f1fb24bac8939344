#pragma once
// What the metrics read of the session's relay set: the number of server
// relays and the number of path records the relay socket has made. The
// session's relay-set type implements it; tests use FixedMetrixRelaySet.

#include <atomic>

class MetrixRelaySet {
public:
    virtual ~MetrixRelaySet() = default;
    // Paths below this index are server relays; peer-relay slots follow.
    virtual int serverRelayCount() const = 0;
    // Length of the relay socket's path-record list (0 until it fills it).
    virtual int relayDetailCount() const = 0;
};

class FixedMetrixRelaySet : public MetrixRelaySet {
public:
    FixedMetrixRelaySet(int servers, int details) : servers_(servers), details_(details) {}
    int serverRelayCount() const override { return servers_.load(); }
    int relayDetailCount() const override { return details_.load(); }
    void set(int servers, int details) {
        servers_.store(servers);
        details_.store(details);
    }

private:
    std::atomic<int> servers_;
    std::atomic<int> details_;
};
