/*
 * Decodes and emits big-endian metric items. Wider reads are built from narrower ones, all
 * advancing one shared position, and readRelayListHead uses them to validate an item's head before
 * its caller reads the values.
 */
#include "VRLSdwan/Metrix/MetrixBytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace vrl {
namespace metrix {

void ByteWriter::appendTo(boost::asio::basic_streambuf<>& sb) const {
    if (out_.empty()) return;
    // prepare only reserves space; the bytes become readable at commit.
    auto dst = sb.prepare(out_.size());
    std::memcpy(dst.data(), out_.data(), out_.size());
    sb.commit(out_.size());
}

bool ByteReader::u8(uint8_t& v) {
    if (!has(1)) return false;
    v = p_[pos_++];
    return true;
}

bool ByteReader::u16(uint16_t& v) {
    if (!has(2)) return false;
    v = readBE16(p_ + pos_);
    pos_ += 2;
    return true;
}

bool ByteReader::u32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    // Checking all four bytes first means neither half can fail, so a short read never moves the
    // position.
    if (!has(4)) return false;
    u16(hi);
    u16(lo);
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
}

bool ByteReader::u64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!has(8)) return false;
    u32(hi);
    u32(lo);
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
}

bool ByteReader::i16(int16_t& v) {
    uint16_t u = 0;
    if (!u16(u)) return false;
    v = static_cast<int16_t>(u);
    return true;
}

bool ByteReader::skip(size_t k) {
    if (!has(k)) return false;
    pos_ += k;
    return true;
}

std::string hexText(const uint8_t* p, size_t n) {
    return VRLUtils::bin_to_hex_shared(p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
}

int readRelayListHead(ByteReader& r, int size, uint8_t expectedType, int fixedSize) {
    uint8_t t = 0;
    int16_t length = 0;
    // If this read fails, t stays 0 and is compared as such.
    r.u8(t);
    if (t != expectedType) {
        VRL_LOGW("error data type, size %d", size);
        return -1;
    }
    r.i16(length);
    // With length 11 and fixedSize 5 this gives 3 values, and size must then be at least 11; an
    // odd spare byte is dropped.
    const int n = (length - fixedSize) / 2;
    if (length < fixedSize || size - fixedSize < 2 * n) {
        VRL_LOGW("error data length, %d", size);
        return -1;
    }
    return n;
}

}  // namespace metrix
}  // namespace vrl
