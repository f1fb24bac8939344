#pragma once
// Uplink report (type 2, always 19 bytes, no length field): what one relay
// path received of this member's stream. Relays append it to the datagrams
// they deliver as a message-extra entry.

#include <boost/asio/streambuf.hpp>

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataUp : public VRLMetrixData {
public:
    VRLMetrixDataUp();
    ~VRLMetrixDataUp() override;

    static std::shared_ptr<VRLMetrixDataUp> init();
    static std::shared_ptr<VRLMetrixDataUp> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;
    // The report as a message-extra entry: kind 1, length 19, the report.
    shared_const_buffer toDataForMsgExtra() const;
    int16_t lossrate() const;

    // Round-trip time of a report echoing sentTime, held holdCode, seen at now16.
    static int16_t rttFromEcho(uint16_t now16, uint16_t sentTime, uint8_t holdCode, uint8_t tid);

    uint8_t tid = 0;
    uint32_t relayField1 = 0;
    uint16_t relayField2 = 0;
    uint32_t bandwidth = 0;
    int16_t expected = 0;
    int16_t received = 0;
    uint16_t sentTime = 0;
    uint8_t holdCode = 0;
    int16_t rtt = 0;           // derived while parsing
    bool viaPeerPath = false;  // set by the reader

    static constexpr int kWireSize = 19;
    static constexpr uint8_t kExtraKindMetrixItem = 1;
};

void appendTo(const VRLMetrixDataUp& up, boost::asio::basic_streambuf<>& out);
