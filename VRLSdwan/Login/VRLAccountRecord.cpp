/*
 * Turns an account into its flat little-endian record and back. The encoder appends the fields in
 * a fixed order and the decoder reads them in that same order through a bounds-checked cursor, so
 * a change to one side must be made to the other. Decoding stops at the first fault and names it
 * by its result code.
 */
#include "VRLSdwan/Login/VRLAccountRecord.h"

#include <cstring>

namespace {

// Works on the unsigned type so that shifting brings in zeros and not copies of the sign. As an
// int32_t, 300 becomes 2C 01 00 00 and -2 becomes FE FF FF FF, whatever the host's byte order.
template <typename T>
void putLE(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(u & 0xFFu));
        u = static_cast<U>(u >> 8);
    }
}

// Reads bounded by the record; every read checks the bytes left first.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    // Cannot wrap below zero, because pos_ moves only after a check against this value.
    size_t left() const { return n_ - pos_; }

    // On a short record it leaves both the value and the position as they were.
    template <typename T>
    bool get(T& value) {
        using U = std::make_unsigned_t<T>;
        if (left() < sizeof(T)) return false;
        U u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (static_cast<U>(p_[pos_ + i]) << (8 * i)));
        pos_ += sizeof(T);
        value = static_cast<T>(u);
        return true;
    }
    // Hands out a pointer into the record without copying, so it is valid only as long as the
    // caller's buffer.
    bool bytes(size_t count, const uint8_t*& start) {
        if (left() < count) return false;
        start = p_ + pos_;
        pos_ += count;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace

std::string VRLAccountRecord::encode(const VRLAccount& a) {
    std::string out;
    // With a 32-byte key, a 100-byte token and a 2-byte country code this reserves 30 + 134 = 164
    // bytes, the exact record size.
    out.reserve(kFixedBytes + a.ikey.size() + a.atoken.size() + a.countryCode.size());
    putLE<int64_t>(out, a.uid);
    putLE<int64_t>(out, a.rid);
    putLE<int32_t>(out, static_cast<int32_t>(a.ikey.size()));
    out.append(reinterpret_cast<const char*>(a.ikey.data()), a.ikey.size());
    putLE<int32_t>(out, static_cast<int32_t>(a.atoken.size()));
    out.append(a.atoken);
    putLE<int32_t>(out, static_cast<int32_t>(a.countryCode.size()));
    out.append(a.countryCode);
    putLE<uint8_t>(out, a.extraFlag);
    putLE<int8_t>(out, a.activated);
    return out;
}

VRLAccountRecord::Result VRLAccountRecord::decode(const uint8_t* record, size_t size, int64_t fileLen,
                                                  VRLAccount& out, int64_t& lengthValue) {
    Reader r(record, size);
    lengthValue = 0;
    if (!r.get(out.uid)) return Result::NoUid;
    if (!r.get(out.rid)) return Result::Truncated;

    // One length-prefixed field: refuse absurd, negative and overlong lengths.
    auto field = [&](Result impossible, Result wrong, const uint8_t*& start, size_t& count) {
        int32_t len = 0;
        if (!r.get(len)) return Result::Truncated;
        lengthValue = len;
        // With a file length of 120, a stored 120 is impossible, -1 is wrong, and 119 with 40
        // bytes left is truncated.
        if (static_cast<int64_t>(len) >= fileLen) return impossible;
        if (len < 0) return wrong;
        count = static_cast<size_t>(len);
        if (!r.bytes(count, start)) return Result::Truncated;
        return Result::Ok;
    };

    const uint8_t* start = nullptr;
    size_t count = 0;
    Result res = field(Result::ImpossibleKeyLen, Result::WrongKeyLen, start, count);
    if (res != Result::Ok) return res;
    out.ikey.assign(start, start + count);

    res = field(Result::ImpossibleTokenLen, Result::WrongTokenLen, start, count);
    if (res != Result::Ok) return res;
    // A stored zero byte ends the text, as the writer's readers always did.
    out.atoken.assign(reinterpret_cast<const char*>(start), strnlen(reinterpret_cast<const char*>(start), count));

    res = field(Result::ImpossibleCcLen, Result::WrongCcLen, start, count);
    if (res != Result::Ok) return res;
    // Cut at a zero byte like the token: "US", 0, "x" yields "US", while the reader has still
    // moved past all four bytes.
    out.countryCode.assign(reinterpret_cast<const char*>(start),
                           strnlen(reinterpret_cast<const char*>(start), count));

    if (!r.get(out.extraFlag) || !r.get(out.activated)) return Result::Truncated;
    return Result::Ok;
}
