#pragma once
// Signal categories: what kind of handler a packet goes to.

#include <cstdint>
#include <memory>

class VRLSignalPacket;

enum VRLSignalCategory : int32_t {
    VRLSignalCategoryCall = 1,
    VRLSignalCategoryCustom = 100,
    VRLSignalCategorySDKCustom = 1000,
};

class VRLSignalHandlerProtocol {
public:
    virtual void onReceivedSignalPacket(const VRLSignalPacket& packet) = 0;
    virtual ~VRLSignalHandlerProtocol() = default;
};
