#pragma once
// Scrambles bytes for datagrams and stored files: a 2-byte big-endian start
// value S followed by the data XORed with a fixed 8192-byte table read
// cyclically from S. It hides content from casual reading only: it is no
// encryption and carries no integrity check. Every reader and writer of
// scrambled bytes (peers, relays, files of earlier runs) needs the same table,
// so kits interoperate only with kits built from the same table.

#include <cstddef>
#include <cstdint>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLObfuscate {
public:
    static constexpr size_t kDictSize = 8192;
    static constexpr size_t kHeaderSize = 2;

    // N data bytes become N + 2; S = (fastRandom() + N) mod 65536.
    static shared_buffer ObfuscateData(const shared_const_buffer& data);
    // The data of a scrambled form; an input shorter than the 2-byte start
    // value gives an empty buffer. Damaged input unscrambles to damaged data.
    static shared_buffer DataFromObfuscated(const shared_const_buffer& data);
    // Scrambles and unscrambles ten bytes and discards the result.
    static void test();

    // The table compiled into this build, kDictSize bytes.
    static const uint8_t* dictionary();
    // SHA-256 (lower-case hex) of the table file this build was made from,
    // and whether that file is the project's own default table.
    static const char* dictionarySha256ForTesting();
    static bool dictionaryIsDefaultForTesting();

    // out[i] = in[i] XOR table[(start + i) mod kDictSize]; in and out may be the same.
    static void xorWithDictionary(uint16_t start, const uint8_t* in, uint8_t* out, size_t n);
};
