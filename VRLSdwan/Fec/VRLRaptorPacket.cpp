/*
 * Converts one FEC symbol between its fields and its wire form, and answers from the header alone
 * whether it is a source symbol. Parsing reads the fixed-size header, then checks that length and
 * block layout agree before it takes the payload; serialising writes the same fields in the same
 * order. The parser and the source symbol test derive the symbol count through one shared helper,
 * so they agree on how a transfer is divided.
 */
#include "VRLSdwan/Fec/VRLRaptorPacket.h"

#include <cstdio>
#include <new>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

// Most significant byte first: 01 02 03 gives 0x010203. n must not exceed 4, or the leading bytes
// are shifted out.
uint32_t readBE(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Counts i down from n - 1 to 0 to emit the high byte first; bits of v above n bytes are dropped.
void writeBE(std::vector<char>& out, uint32_t v, size_t n) {
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

// Source symbols in the transfer, or 0 when the header describes none.
uint32_t sourceSymbols(uint32_t ttsize, uint16_t symSize) {
    // Rounds up without adding to ttsize, so it cannot overflow: 4097 bytes at 1024 give 4096 /
    // 1024 + 1 = 5.
    if (ttsize == 0 || symSize == 0) return 0;
    return (ttsize - 1) / symSize + 1;
}

}  // namespace

std::shared_ptr<VRLRaptorPacket> VRLRaptorPacket::packetWithData(const shared_const_buffer& bytes) try {
    auto p = std::make_shared<VRLRaptorPacket>();
    if (!p->initWithData(bytes)) return nullptr;
    return p;
} catch (const std::bad_alloc&) {
    return nullptr;
}

// The header fields are overwritten before the checks, so after false they hold the refused values
// while data is unchanged.
bool VRLRaptorPacket::initWithData(const shared_const_buffer& bytes) {
    const size_t size = bytes.size();
    if (size < kHeaderSize) return false;
    const uint8_t* b = bytes.bytes();
    seqid = static_cast<int16_t>(readBE(b, 2));
    ttsize = readBE(b + 2, 3);
    symSize = static_cast<uint16_t>(readBE(b + 5, 2));
    blk_num = b[7];
    sbn = b[8];
    esi = static_cast<uint16_t>(readBE(b + 9, 2));
    const size_t remain = size - kHeaderSize;
    if (remain != symSize) {
        VRL_LOG_SAMPLED(VRL_LOGE, "remain data len != symbol size. %d,%u,%d,%d,%d,%d. remain:%d. size:%d", seqid,
                        ttsize, symSize,
                 blk_num, sbn, esi, static_cast<int>(remain), static_cast<int>(size));
        return false;
    }
    // Blocks may hold 32 symbols at most. For 100,000 bytes at 1024, kt is 98: 4 blocks need 25
    // each and pass, 3 would need 33 and are refused. The zero tests come first because blk_num is
    // a divisor.
    const uint32_t kt = sourceSymbols(ttsize, symSize);
    if (kt == 0 || blk_num == 0 || sbn >= blk_num || blk_num > kt || kt > kMaxBlocks * kSymbolsPerBlock ||
        (kt + blk_num - 1) / blk_num > kSymbolsPerBlock) {
        VRL_LOGD("refused FEC header seqid:%d ttsize:%u sym size:%d blk_num:%d sbn:%d", seqid, ttsize, symSize,
                 blk_num, sbn);
        return false;
    }
    data = shared_buffer(b + kHeaderSize, remain);
    return true;
}

// Does not compare data with symSize; initWithData accepts the result only when the two agree.
shared_const_buffer VRLRaptorPacket::toData() const {
    std::vector<char> out;
    out.reserve(kHeaderSize + data.size());
    writeBE(out, static_cast<uint16_t>(seqid), 2);
    writeBE(out, ttsize & kMaxTransferSize, 3);
    writeBE(out, symSize, 2);
    writeBE(out, blk_num, 1);
    writeBE(out, sbn, 1);
    writeBE(out, esi, 2);
    out.insert(out.end(), data.data(), data.data() + data.size());
    return shared_const_buffer(out);
}

bool VRLRaptorPacket::isSourceSymbol() const {
    const uint32_t kt = sourceSymbols(ttsize, symSize);
    if (kt == 0 || blk_num == 0) return false;
    // The first kr blocks hold one symbol more. With 98 symbols in 4 blocks, blocks 0 and 1 have
    // 25 and blocks 2 and 3 have 24, so esi 24 is a source symbol in block 1 but a repair symbol
    // in block 2.
    const uint32_t kq = kt / blk_num;
    const uint32_t kr = kt % blk_num;
    return esi < (sbn < kr ? kq + 1 : kq);
}

std::string VRLRaptorPacket::headToStr() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "seqid:%d,ttsize:%u,sym size:%d,blk_num:%d, sbn:%d,esi:%d.", seqid, ttsize, symSize,
                  blk_num, sbn, esi);
    return buf;
}
