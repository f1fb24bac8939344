#include "VRLExternal/Raptor/bitmask.h"

bitmask bitmask_new(uint32_t n) {
    bitmask bm;
    bm.words.assign(n / 32 + 2, 0u);
    return bm;
}

void bitmask_set(bitmask& bm, uint32_t bit) {
    const size_t w = bit / 32;
    if (w >= bm.words.size()) bm.words.resize(w + 1, 0u);
    bm.words[w] |= 1u << (bit % 32);
}

void bitmask_clear(bitmask& bm, uint32_t bit) {
    const size_t w = bit / 32;
    if (w >= bm.words.size()) bm.words.resize(w + 1, 0u);
    bm.words[w] &= ~(1u << (bit % 32));
}

bool bitmask_check(const bitmask& bm, uint32_t bit) {
    const size_t w = bit / 32;
    return w < bm.words.size() && ((bm.words[w] >> (bit % 32)) & 1u);
}

uint32_t bitmask_gaps(const bitmask& bm, uint32_t n) {
    uint32_t gaps = 0;
    for (uint32_t b = 0; b < n; ++b) gaps += !bitmask_check(bm, b);
    return gaps;
}

uint32_t bitmask_popcount(const bitmask& bm) {
    uint32_t n = 0;
    for (uint32_t w : bm.words) n += static_cast<uint32_t>(__builtin_popcount(w));
    return n;
}

void bitmask_print(const bitmask& bm, FILE* f) {
    for (uint32_t w : bm.words)
        for (int byte = 0; byte < 4; ++byte) {
            for (int b = 0; b < 8; ++b) std::fputc(((w >> (byte * 8 + b)) & 1u) ? '1' : '0', f);
            std::fputc('|', f);
        }
    std::fputc('\n', f);
}
