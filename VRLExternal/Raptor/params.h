#pragma once
// Per-block parameters of RaptorQ, the generator Rand and the tuple and index
// lists that tie an encoding symbol to its intermediate symbols.

#include <cstdint>

struct params {
    uint16_t K = 0;   // source symbols of the block
    uint16_t Kprime = 0;
    uint16_t S = 0;   // LDPC symbols
    uint16_t H = 0;   // HDPC symbols
    uint16_t W = 0;   // LT symbols
    uint16_t L = 0;   // K' + S + H intermediate symbols
    uint16_t P = 0;   // L - W permanently inactive symbols
    uint16_t P1 = 0;  // smallest prime >= P
    uint16_t U = 0;   // P - H
    uint16_t B = 0;   // W - S
    uint16_t J = 0;   // systematic index
};

constexpr uint32_t kMaxBlockSymbols = 56403;
// Longest index list of one encoding symbol: d <= 30 plus d1 <= 3.
constexpr uint32_t kMaxIdxs = 33;

// Fills p for a block of K source symbols; false (and all zero) when K is 0
// or above kMaxBlockSymbols.
bool params_init(params* p, uint32_t K);

struct rq_tuple {
    uint32_t d, a, b, d1, a1, b1;
};

uint32_t rnd_get(uint32_t y, uint32_t i, uint32_t m);
rq_tuple gen_tuple(uint32_t X, const params& p);
// The intermediate-symbol indices whose XOR is the encoding symbol of
// internal index X; returns their count (at most kMaxIdxs).
uint32_t params_get_idxs(uint32_t X, const params& p, uint32_t out[kMaxIdxs]);
