#pragma once
// Receiver of the signal packets a signal channel takes in: one call per
// packet, duplicates removed, on the channel's socket thread.

class VRLSignalPacket;

class VRLUdpSignalDelegate {
public:
    virtual void receivedSignalPacket(const VRLSignalPacket& packet) = 0;
    virtual ~VRLUdpSignalDelegate() = default;
};
