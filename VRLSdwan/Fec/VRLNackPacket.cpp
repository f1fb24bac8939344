/*
 * Converts retransmission requests between wire bytes and a struct, and answers per symbol whether
 * to re-send. Parsing reports bad input through the tries field, so callers test isValid instead
 * of handling an error. The requests method makes that test itself before it reads the bitmaps.
 */
#include "VRLSdwan/Fec/VRLNackPacket.h"

#include <algorithm>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

VRLNackPacket VRLNackPacket::packetWithData(const shared_const_buffer& data) {
    VRLNackPacket n;
    const size_t size = data.size();
    if (size < kHeaderSize) {
        // A whole-frame request for frame 0 must not come out of a fragment.
        n.tries = kInvalidTries;
        return n;
    }
    const uint8_t* b = data.bytes();
    n.seqid = static_cast<int16_t>((b[0] << 8) | b[1]);
    n.tries = b[2];
    n.blockCount = b[3];
    // A whole-frame request ends here, so bytes after its header are ignored.
    if (n.blockCount == 0) return n;
    // Two blocks need exactly 4 + 2 * 8 = 20 bytes; this also keeps the reads below inside the
    // data.
    if (size != kHeaderSize + kBitmapSize * n.blockCount) {
        // Anyone reaching the session sends these at its own rate: one line per interval.
        VRL_LOG_SAMPLED(VRL_LOGW, "invalid nack packet");
        n.tries = kInvalidTries;
        n.blockCount = 0;
        return n;
    }
    n.maps.reserve(n.blockCount);
    for (size_t k = 0; k < n.blockCount; ++k) {
        const uint8_t* p = b + kHeaderSize + kBitmapSize * k;
        uint64_t v = 0;
        for (size_t i = 0; i < kBitmapSize; ++i) v = (v << 8) | p[i];
        n.maps.push_back(v);
    }
    return n;
}

shared_const_buffer VRLNackPacket::toData() const {
    // The count written is the number of bitmaps that follow, so the parser's length check holds.
    const size_t count = std::min<size_t>(blockCount, maps.size());
    std::vector<char> out;
    out.reserve(kHeaderSize + kBitmapSize * count);
    out.push_back(static_cast<char>((static_cast<uint16_t>(seqid) >> 8) & 0xFF));
    out.push_back(static_cast<char>(static_cast<uint16_t>(seqid) & 0xFF));
    out.push_back(static_cast<char>(tries));
    out.push_back(static_cast<char>(count));
    for (size_t k = 0; k < count; ++k)
        for (size_t i = kBitmapSize; i-- > 0;) out.push_back(static_cast<char>((maps[k] >> (8 * i)) & 0xFF));
    return shared_const_buffer(out);
}

bool VRLNackPacket::requests(uint32_t sbn, uint32_t esi) const {
    if (!isValid()) return false;
    if (blockCount == 0) return true;
    // The esi limit also keeps the shift below 64, beyond which it is undefined.
    if (sbn >= blockCount || sbn >= maps.size() || esi >= kDescribableEsis) return false;
    // A clear bit means missing: with map 0b101, esi 1 is requested, 0 and 2 are not.
    return ((maps[sbn] >> esi) & 1u) == 0;
}
