/*
 * Scrambles and restores with the same XOR routine, since applying the same table bytes twice
 * gives the input back. Scrambling picks a start value, stores it in the first two bytes and XORs
 * the data from that table position; restoring reads the value back and repeats the step. No state
 * is kept between calls.
 */
#include "VRLSdwan/Utils/VRLObfuscate.h"

#include <algorithm>
#include <cstring>

#include "VRLSdwan/Utils/VRLObfuscateDict.inc"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr uint8_t kObfDict[VRLObfuscate::kDictSize] = {VRL_OBF_DICT_BYTES};
constexpr size_t kDictMask = VRLObfuscate::kDictSize - 1;
static_assert((VRLObfuscate::kDictSize & kDictMask) == 0, "table size must be a power of two");
constexpr size_t kSelfTestLength = 10;

}  // namespace

const uint8_t* VRLObfuscate::dictionary() { return kObfDict; }

const char* VRLObfuscate::dictionarySha256ForTesting() { return VRL_OBF_DICT_SHA256; }

bool VRLObfuscate::dictionaryIsDefaultForTesting() { return VRL_OBF_DICT_IS_DEFAULT != 0; }

// A start beyond the table is reduced by the mask, so 10000 begins at 1808. From 8190, five bytes
// take a run of two and then three from the table's start. Buffers that overlap without being
// equal would break this, as a write could change input not yet read.
void VRLObfuscate::xorWithDictionary(uint16_t start, const uint8_t* in, uint8_t* out, size_t n) {
    size_t pos = start & kDictMask;
    size_t done = 0;
    while (done < n) {
        // Run up to the end of the table, then wrap to its start.
        const size_t run = std::min(n - done, kDictSize - pos);
        const uint8_t* src = in + done;
        uint8_t* dst = out + done;
        const uint8_t* key = kObfDict + pos;
        size_t i = 0;
        // memcpy allows unaligned addresses, and XOR works the same in either byte order, so whole
        // words give the same result as single bytes.
        for (; i + sizeof(uint64_t) <= run; i += sizeof(uint64_t)) {
            uint64_t a;
            uint64_t b;
            std::memcpy(&a, src + i, sizeof(a));
            std::memcpy(&b, key + i, sizeof(b));
            a ^= b;
            std::memcpy(dst + i, &a, sizeof(a));
        }
        for (; i < run; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ key[i]);
        done += run;
        pos = 0;
    }
}

shared_buffer VRLObfuscate::ObfuscateData(const shared_const_buffer& data) {
    const size_t n = data.size();
    // The cast keeps the low 16 bits of the sum, which is all the header can hold.
    const uint16_t start = static_cast<uint16_t>(VRLUtils::fastRandom() + static_cast<uint32_t>(n));
    shared_buffer out(n + kHeaderSize);
    uint8_t* p = out.data();
    p[0] = static_cast<uint8_t>(start >> 8);
    p[1] = static_cast<uint8_t>(start & 0xFF);
    if (n > 0) xorWithDictionary(start, data.bytes(), p + kHeaderSize, n);
    return out;
}

shared_buffer VRLObfuscate::DataFromObfuscated(const shared_const_buffer& data) {
    // Protects the two header reads and the subtraction below, which would wrap to a huge size.
    if (data.size() < kHeaderSize) return shared_buffer();
    const uint8_t* p = data.bytes();
    const uint16_t start = static_cast<uint16_t>((p[0] << 8) | p[1]);
    const size_t n = data.size() - kHeaderSize;
    shared_buffer out(n);
    if (n > 0) xorWithDictionary(start, p + kHeaderSize, out.data(), n);
    return out;
}

void VRLObfuscate::test() {
    uint8_t sample[kSelfTestLength];
    for (size_t i = 0; i < kSelfTestLength; ++i) sample[i] = static_cast<uint8_t>(i + 1);
    const shared_buffer scrambled = ObfuscateData(shared_const_buffer(sample, sizeof(sample)));
    (void)DataFromObfuscated(shared_const_buffer(scrambled.buffer()));
}
