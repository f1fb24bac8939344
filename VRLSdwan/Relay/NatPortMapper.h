#pragma once
// A UDP port mapping of one local port at the gateway, over NAT-PMP. It asks
// for the mapping on its own thread, logs the external address and port the
// gateway reports, renews the mapping at half its lifetime while held, and
// deletes it when closed or destroyed.
//
// Nothing is sent unless gateway traffic is allowed (off by default); the
// gateway is the configured address, or the system's default gateway when
// that is empty.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class NatPortMapper {
public:
    static constexpr uint32_t kDefaultLifetimeSec = 60;

    struct Options {
        // The setting "net.gateway_traffic": without it no request is made.
        bool gatewayTraffic = false;
        // Numeric IPv4 address of the gateway; empty = the default gateway.
        std::string gateway;
        uint32_t lifetimeSec = kDefaultLifetimeSec;
    };
    struct Mapping {
        std::string externalAddress;
        uint16_t externalPort = 0;
        uint32_t lifetimeSec = 0;
        int renewals = 0;
    };

    // Process-wide options the relay sockets use (the application sets them).
    static Options& sharedOptions();

    NatPortMapper(Options options, uint16_t internalPort);
    ~NatPortMapper();
    NatPortMapper(const NatPortMapper&) = delete;
    NatPortMapper& operator=(const NatPortMapper&) = delete;

    // Starts the request; false when gateway traffic is off or the gateway
    // address is not a numeric IPv4 address.
    bool start();
    // Deletes the mapping (when one is held) and ends the thread.
    void close();
    // The mapping last granted; externalPort 0 while none is held.
    Mapping mapping() const;
    // Waits until a mapping with at least `renewals` renewals is held.
    bool waitForMappingForTesting(int renewals, std::chrono::milliseconds timeout);
    // The request ended by itself (no gateway, or a request that failed): a
    // new mapper is needed to try again.
    bool ended() const;

private:
    void run();

    const Options options_;
    const uint16_t internalPort_;
    mutable vrl::Mutex mutex_;
    std::condition_variable_any cv_;
    bool stopping_ VRL_GUARDED_BY(mutex_) = false;
    Mapping mapping_ VRL_GUARDED_BY(mutex_);
    bool ended_ VRL_GUARDED_BY(mutex_) = false;
    VRLThread thread_;
};
