#pragma once
// RaptorQ transfers: the split of a transfer into source blocks and symbols,
// the mapping between symbols and transfer bytes, and per-block encoding and
// decoding over the solve of precode.h. Objects are made by the _new
// functions and freed by nanorq_free (or held in a nanorq_ptr); failures come
// back as null, 0 or false, never as an exception or a process exit.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VRLExternal/Raptor/ioctx.h"

struct nanorq;

// An encoder for F bytes in symbols of T bytes: K source symbols per block
// when K is not 0, else Zwanted blocks when that is not 0, else at least 16
// blocks. Al (1, 2, 4 or 8) is the symbol alignment. Null for F = 0, F too
// large, more than 256 blocks or blocks above 56403 symbols.
nanorq* nanorq_encoder_new_ex(uint64_t F, uint32_t T, uint32_t K, uint32_t Zwanted, uint32_t Al);
nanorq* nanorq_encoder_new(uint64_t F, uint32_t T, uint32_t Al);
// A decoder from the two transmission words of an encoder; null when the
// words describe no valid transfer.
nanorq* nanorq_decoder_new(uint64_t common, uint32_t schemeSpecific);
void nanorq_free(nanorq* rq);

struct nanorq_deleter {
    void operator()(nanorq* rq) const { nanorq_free(rq); }
};
using nanorq_ptr = std::unique_ptr<nanorq, nanorq_deleter>;

void nanorq_encode_cleanup(nanorq* rq, uint32_t sbn);
void nanorq_decode_cleanup(nanorq* rq, uint32_t sbn);

uint32_t nanorq_blocks(const nanorq* rq);
uint32_t nanorq_block_symbols(const nanorq* rq, uint32_t sbn);
uint64_t nanorq_transfer_length(const nanorq* rq);
uint32_t nanorq_symbol_size(const nanorq* rq);
uint32_t nanorq_encoder_max_repair(const nanorq* rq, uint32_t sbn);

uint64_t nanorq_oti_common(const nanorq* rq);
uint32_t nanorq_oti_scheme_specific(const nanorq* rq);
inline uint32_t nanorq_tag(uint32_t sbn, uint32_t esi) { return (sbn << 24) | (esi & 0xFFFFFFu); }

// The partition, for tests and logs.
struct nanorq_partition {
    uint64_t F, T, Al, Z, N, Kt, KL, KS, ZL, ZS, TL, TS, NL, NS;
};
nanorq_partition nanorq_get_partition(const nanorq* rq);

// Computes block sbn's intermediate symbols from the source read through
// io; true when done (now or before).
bool nanorq_generate_symbols(nanorq* rq, uint32_t sbn, ioctx* io);
// Writes encoding symbol esi of block sbn (T bytes) to out; returns T, or 0
// on failure.
uint64_t nanorq_encode(nanorq* rq, void* out, uint32_t esi, uint32_t sbn, ioctx* io);

// Offers one received symbol of T bytes; false when refused (block number out
// of range, esi above 0xFFFFF, or memory short).
bool nanorq_decoder_add_symbol(nanorq* rq, const void* data, uint32_t tag, ioctx* io);
// Recovers the block's missing source symbols and writes them through io;
// true when none is missing afterwards.
bool nanorq_repair_block(nanorq* rq, ioctx* io, uint32_t sbn);
uint32_t nanorq_num_missing(nanorq* rq, uint32_t sbn);
uint32_t nanorq_num_repair(nanorq* rq, uint32_t sbn);
// Writes one source symbol's bytes to their place in the transfer (cut at F).
uint64_t nanorq_decode_write_esi(nanorq* rq, ioctx* io, uint32_t sbn, uint32_t esi, const uint8_t* data);
