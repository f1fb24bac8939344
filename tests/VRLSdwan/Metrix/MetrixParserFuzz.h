/*
 * Each input goes first to the static parsers, and whatever they accept is serialized again, then
 * to a layout and a metrics object that live as long as the Context. Inputs come from
 * randomInput() or from validSamples(), which the caller may cut short. Nothing here checks a
 * result: a run passes when nothing crashes or trips a sanitizer.
 */
#pragma once
// One entry that feeds a byte string to every parser of peer bytes in the
// metrics; shared by the suite's seeded loop and the libFuzzer target.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tests/VRLSdwan/Metrix/FixedMetrixRelaySet.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"
#include "VRLSdwan/Metrix/VRLMetrixDataNetworkInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRTT.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRelayPerformance.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"

namespace metrixfuzz {

// The state carries over from one input to the next, so a failure may depend on the inputs before
// it and not show when the last one is replayed alone.
struct Context {
    Context()
        : metrix(VRLMetrix::initWithRelayList(std::make_shared<FixedMetrixRelaySet>(3, 11), 1, 1)),
          layout(VRLMetrixDataUILayout::init()) {
        layout->members.resize(5);
    }
    std::shared_ptr<VRLMetrix> metrix;
    std::shared_ptr<VRLMetrixDataUILayout> layout;
};

inline void roundTrip(const std::shared_ptr<VRLMetrixData>& item) {
    if (item) (void)item->toData();
}

inline void runAllParsers(Context& ctx, const uint8_t* data, size_t size) {
    const shared_const_buffer b(data, size);
    roundTrip(VRLMetrixDataDown::initWithData(b));
    roundTrip(VRLMetrixDataUp::initWithData(b));
    roundTrip(VRLMetrixDataRelayPerformance::initWithData(b));
    roundTrip(VRLMetrixDataRTT::initWithData(b));
    roundTrip(VRLMetrixDataNetworkInfo::initWithData(b));
    roundTrip(VRLMetrixDataUILayout::initWithData(b));
    ctx.layout->initExtra(data, size);
    ctx.layout->initExtra(b);
    ctx.metrix->putHitchhikeData(b, 2);
    MetrixUdpMessageFacts m;
    m.type = 20;
    m.extra = b;
    ctx.metrix->readUplinkReports(m);
}

// Random bytes, often starting with a plausible item header.
inline std::vector<uint8_t> randomInput(std::mt19937& rnd) {
    std::vector<uint8_t> v(rnd() % 96);
    for (auto& x : v) x = static_cast<uint8_t>(rnd());
    if (!v.empty() && rnd() % 2 == 0) v[0] = static_cast<uint8_t>(rnd() % 8);
    if (v.size() >= 3 && rnd() % 2 == 0) {
        // Half of these lengths lie within 2 of the real size, so 40 bytes claim 38 to 42; the
        // rest are 0 to 199. The size is at least 3 here, so the subtraction cannot wrap below
        // zero. The length is stored high byte first.
        const auto len = static_cast<uint16_t>(rnd() % 2 == 0 ? v.size() + rnd() % 5 - 2 : rnd() % 200);
        v[1] = static_cast<uint8_t>(len >> 8);
        v[2] = static_cast<uint8_t>(len);
    }
    return v;
}

inline std::vector<std::vector<uint8_t>> validSamples() {
    std::vector<std::vector<uint8_t>> out;
    // Copies the bytes, so a sample outlives the buffer it came from.
    auto add = [&](const shared_const_buffer& b) { out.emplace_back(b.bytes(), b.bytes() + b.size()); };
    auto d = VRLMetrixDataDown::init();
    d->setRelayCount(4);
    add(d->toData());
    add(VRLMetrixDataUp::init()->toDataForMsgExtra());
    auto p = VRLMetrixDataRelayPerformance::init();
    p->setRelayCount(3);
    add(p->toData());
    auto r = VRLMetrixDataRTT::init();
    r->setRelayCount(5);
    add(r->toData());
    add(VRLMetrixDataNetworkInfo::init()->toData());
    auto l = VRLMetrixDataUILayout::init();
    l->members.resize(3);
    l->members[0].forcedStreamType = 2;
    l->decoderCapacity = std::make_shared<OXVideoDecoderCapacity>();
    add(l->toData());
    return out;
}

}  // namespace metrixfuzz
