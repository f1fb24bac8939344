#pragma once
// Big-endian writing and bounds-checked reading for the metric items. Every
// read goes through ByteReader, which refuses to step past the end, so the
// parsers of peer bytes cannot read out of bounds even when a length lies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "VRLSdwan/Utils/VRLBigEndian.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace vrl {
namespace metrix {

class ByteWriter {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }
    const std::vector<uint8_t>& data() const { return out_; }
    shared_const_buffer toBuffer() const { return shared_const_buffer(out_.data(), out_.size()); }
    // Appends everything written so far to an Asio stream buffer.
    void appendTo(boost::asio::basic_streambuf<>& sb) const;

private:
    std::vector<uint8_t> out_;
};

class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t left() const { return n_ - pos_; }
    size_t pos() const { return pos_; }
    bool has(size_t k) const { return k <= left(); }
    // Each getter returns false and reads nothing when too few bytes are left.
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    bool i16(int16_t& v);
    bool skip(size_t k);
    const uint8_t* here() const { return p_ + pos_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

using vrl::readBE16;

// Reads the head of an item that ends in a list of 16-bit per-relay values:
// the type byte, the 16-bit length and, from it, the number of values after
// `fixedSize` bytes. Returns that number, or -1 (logged) when the type is not
// `expectedType` or the length disagrees with the `size` bytes there are.
int readRelayListHead(ByteReader& r, int size, uint8_t expectedType, int fixedSize);

// Lower-case hexadecimal text of bytes, for log lines about malformed input.
std::string hexText(const uint8_t* p, size_t n);

}  // namespace metrix
}  // namespace vrl
