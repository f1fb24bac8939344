#pragma once
// A growable bit set of received symbol ids.

#include <cstdint>
#include <cstdio>
#include <vector>

struct bitmask {
    std::vector<uint32_t> words;
};

// Room for n bits (n / 32 + 2 words).
bitmask bitmask_new(uint32_t n);
void bitmask_set(bitmask& bm, uint32_t bit);
void bitmask_clear(bitmask& bm, uint32_t bit);
bool bitmask_check(const bitmask& bm, uint32_t bit);
// Zero bits among bits 0..n-1.
uint32_t bitmask_gaps(const bitmask& bm, uint32_t n);
uint32_t bitmask_popcount(const bitmask& bm);
void bitmask_print(const bitmask& bm, FILE* f);
