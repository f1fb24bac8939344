#include "VRLExternal/Raptor/nanorq.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "VRLExternal/Raptor/RaptorTestSwitch.h"
#include "VRLExternal/Raptor/bitmask.h"
#include "VRLExternal/Raptor/octmat.h"
#include "VRLExternal/Raptor/params.h"
#include "VRLExternal/Raptor/precode.h"

namespace {

constexpr uint64_t kMaxTransfer = 946270874880ull;  // 56403 * 256 * 65535
constexpr uint64_t kMaxCommon = 0xDC5223AD00FFFFFFull;
constexpr uint64_t kMaxSourceSymbols = 56403ull * 256ull;
constexpr uint32_t kMaxBlocks = 256;
constexpr uint32_t kMaxSymbolSize = 65535;
constexpr uint32_t kMaxEsi = 0xFFFFF;
constexpr uint32_t kRepairBudget = 1u << 20;
constexpr uint32_t kMinDefaultBlocks = 16;
constexpr uint32_t kFirstRepairRows = 2;

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

struct block_encoder {
    params p;
    octmat C;  // intermediate symbols, rows by perm
    std::vector<uint32_t> perm;
    bool ready = false;
};

struct block_decoder {
    params p;
    // Row S + H + esi holds each received source symbol, row L + n the
    // repair symbol repairEsi[n].
    octmat D;
    std::vector<uint32_t> repairEsi;
    bitmask received;
    uint32_t sourceHeld = 0;
};

struct nanorq {
    uint64_t F = 0, T = 0, Al = 0, Z = 0, N = 0, Kt = 0;
    uint64_t KL = 0, KS = 0, ZL = 0, ZS = 0;
    uint64_t TL = 0, TS = 0, NL = 0, NS = 0;
    HdpcMode mode = HdpcMode::Kit;
    std::unique_ptr<block_encoder> encoders[kMaxBlocks];
    std::unique_ptr<block_decoder> decoders[kMaxBlocks];
};

namespace {

void partitionBlocks(nanorq* rq) {
    rq->KS = rq->Kt / rq->Z;
    rq->ZL = rq->Kt % rq->Z;
    rq->ZS = rq->Z - rq->ZL;
    rq->KL = rq->ZL ? rq->KS + 1 : 0;
}

uint64_t blockStart(const nanorq* rq, uint32_t sbn) {
    return sbn < rq->ZL ? sbn * rq->KL : rq->ZL * rq->KL + (sbn - rq->ZL) * rq->KS;
}

// Calls fn(offset, length) for each sub-symbol of source symbol esi.
template <typename Fn>
void forEachSubSymbol(const nanorq* rq, uint32_t sbn, uint32_t esi, Fn fn) {
    const uint64_t K = nanorq_block_symbols(rq, sbn);
    const uint64_t units = blockStart(rq, sbn) * (rq->T / rq->Al);
    for (uint64_t j = 0; j < rq->N; ++j) {
        uint64_t off, len;
        if (j < rq->NL) {
            off = units + j * K * rq->TL + esi * rq->TL;
            len = rq->TL;
        } else {
            off = units + K * rq->TL * rq->NL + (j - rq->NL) * K * rq->TS + esi * rq->TS;
            len = rq->TS;
        }
        fn(off * rq->Al, len * rq->Al);
    }
}

void readSource(const nanorq* rq, uint32_t sbn, uint32_t esi, ioctx* io, uint8_t* out) {
    std::memset(out, 0, rq->T);
    uint64_t at = 0;
    forEachSubSymbol(rq, sbn, esi, [&](uint64_t off, uint64_t len) {
        if (io->seek(off)) io->read(out + at, len);
        at += len;
    });
}

block_encoder* blockEncoder(nanorq* rq, uint32_t sbn) {
    if (sbn >= kMaxBlocks || rq->T < rq->Al) return nullptr;
    const uint32_t K = nanorq_block_symbols(rq, sbn);
    if (K == 0) return nullptr;
    if (!rq->encoders[sbn]) {
        auto enc = std::make_unique<block_encoder>();
        if (!params_init(&enc->p, K)) return nullptr;
        rq->encoders[sbn] = std::move(enc);
    }
    return rq->encoders[sbn].get();
}

block_decoder* blockDecoder(nanorq* rq, uint32_t sbn) {
    if (sbn >= kMaxBlocks || rq->T < rq->Al) return nullptr;
    const uint32_t K = nanorq_block_symbols(rq, sbn);
    if (K == 0) return nullptr;
    if (!rq->decoders[sbn]) {
        auto dec = std::make_unique<block_decoder>();
        if (!params_init(&dec->p, K)) return nullptr;
        const uint32_t L = dec->p.L;
        if (!om_resize(&dec->D, L + std::max(L / 5, kFirstRepairRows), static_cast<uint32_t>(rq->T))) return nullptr;
        dec->received = bitmask_new(K);
        rq->decoders[sbn] = std::move(dec);
    }
    return rq->decoders[sbn].get();
}

}  // namespace

void nanorq_set_hdpc_mode_for_tests(nanorq* rq, HdpcMode mode) { rq->mode = mode; }

nanorq* nanorq_encoder_new_ex(uint64_t F, uint32_t T, uint32_t K, uint32_t Zwanted, uint32_t Al) {
    if (F == 0 || F > kMaxTransfer || T > kMaxSymbolSize) return nullptr;
    Al = Al > 7 ? 8 : Al >= 4 ? 4 : Al >= 2 ? 2 : 1;
    T = T < Al ? Al : T / Al * Al;
    uint64_t Kt = ceilDiv(F, T);
    while (Kt > kMaxSourceSymbols) {
        // Only a larger symbol can carry the transfer.
        if (Al == 1 || static_cast<uint64_t>(T) * Al > kMaxSymbolSize) return nullptr;
        T *= Al;
        Kt = ceilDiv(F, T);
    }
    uint64_t perBlock;
    if (K)
        perBlock = K;
    else if (Zwanted)
        perBlock = ceilDiv(Kt, Zwanted);
    else {
        uint64_t w = kMinDefaultBlocks;
        while (ceilDiv(Kt, w) > kMaxBlockSymbols) ++w;
        perBlock = ceilDiv(Kt, w);
    }
    const uint64_t Z = ceilDiv(Kt, perBlock);
    if (Z == 0 || Z > kMaxBlocks || ceilDiv(Kt, Z) > kMaxBlockSymbols) return nullptr;
    nanorq* rq = new (std::nothrow) nanorq();
    if (!rq) return nullptr;
    rq->F = F;
    rq->T = T;
    rq->Al = Al;
    rq->Kt = Kt;
    rq->Z = Z;
    rq->N = 1;
    partitionBlocks(rq);
    rq->TS = T / Al;
    rq->NS = 1;
    return rq;
}

nanorq* nanorq_encoder_new(uint64_t F, uint32_t T, uint32_t Al) { return nanorq_encoder_new_ex(F, T, 0, 0, Al); }

nanorq* nanorq_decoder_new(uint64_t common, uint32_t schemeSpecific) {
    if (common > kMaxCommon) return nullptr;
    const uint64_t F = common >> 24;
    const uint64_t T = ((common & 0xFFFFu) + 1) & 0xFFFFu;
    const uint64_t Z = (schemeSpecific >> 24) + 1;
    const uint64_t N = ((schemeSpecific >> 8) & 0xFFFFu) + 1;
    const uint64_t Al = schemeSpecific & 0xFFu;
    if (F == 0 || T == 0 || Al == 0 || T < Al || T % Al) return nullptr;
    // Sub-symbols narrower than the alignment are outside the format.
    if (N > T / Al) return nullptr;
    const uint64_t Kt = ceilDiv(F, T);
    if (ceilDiv(Kt, Z) > kMaxBlockSymbols) return nullptr;
    nanorq* rq = new (std::nothrow) nanorq();
    if (!rq) return nullptr;
    rq->F = F;
    rq->T = T;
    rq->Al = Al;
    rq->Kt = Kt;
    rq->Z = Z;
    rq->N = N;
    partitionBlocks(rq);
    const uint64_t units = T / Al;
    rq->TS = units / N;
    rq->NL = units - N * rq->TS;
    rq->NS = N - rq->NL;
    rq->TL = rq->NL ? rq->TS + 1 : 0;
    return rq;
}

void nanorq_free(nanorq* rq) { delete rq; }

void nanorq_encode_cleanup(nanorq* rq, uint32_t sbn) {
    if (sbn < kMaxBlocks) rq->encoders[sbn].reset();
}

void nanorq_decode_cleanup(nanorq* rq, uint32_t sbn) {
    if (sbn < kMaxBlocks) rq->decoders[sbn].reset();
}

uint32_t nanorq_blocks(const nanorq* rq) { return static_cast<uint32_t>(rq->ZL + rq->ZS); }

uint32_t nanorq_block_symbols(const nanorq* rq, uint32_t sbn) {
    if (sbn < rq->ZL) return static_cast<uint32_t>(rq->KL);
    if (sbn < rq->ZL + rq->ZS) return static_cast<uint32_t>(rq->KS);
    return 0;
}

uint64_t nanorq_transfer_length(const nanorq* rq) { return rq->F; }
uint32_t nanorq_symbol_size(const nanorq* rq) { return static_cast<uint32_t>(rq->T); }

uint32_t nanorq_encoder_max_repair(const nanorq* rq, uint32_t sbn) {
    return kRepairBudget - nanorq_block_symbols(rq, sbn);
}

uint64_t nanorq_oti_common(const nanorq* rq) { return (rq->F << 24) | ((rq->T - 1) & 0xFFFFu); }

uint32_t nanorq_oti_scheme_specific(const nanorq* rq) {
    return static_cast<uint32_t>(((rq->Z - 1) << 24) | (((rq->N - 1) & 0xFFFFu) << 8) | (rq->Al & 0xFFu));
}

nanorq_partition nanorq_get_partition(const nanorq* rq) {
    return {rq->F, rq->T, rq->Al, rq->Z, rq->N, rq->Kt, rq->KL, rq->KS, rq->ZL, rq->ZS, rq->TL, rq->TS, rq->NL, rq->NS};
}

bool nanorq_generate_symbols(nanorq* rq, uint32_t sbn, ioctx* io) {
    try {
        block_encoder* enc = blockEncoder(rq, sbn);
        if (!enc) return false;
        if (enc->ready) return true;
        const params& p = enc->p;
        octmat D;
        if (!om_resize(&D, p.L, static_cast<uint32_t>(rq->T))) return false;
        for (uint32_t esi = 0; esi < p.K; ++esi) readSource(rq, sbn, esi, io, D.row(p.S + p.H + esi));
        if (!precode_encode_intermediate(p, &D, rq->mode, &enc->perm)) return false;
        enc->C = std::move(D);
        enc->ready = true;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint64_t nanorq_encode(nanorq* rq, void* out, uint32_t esi, uint32_t sbn, ioctx* io) try {
    block_encoder* enc = blockEncoder(rq, sbn);
    if (!enc) return 0;
    uint8_t* o = static_cast<uint8_t*>(out);
    if (esi < enc->p.K) {
        readSource(rq, sbn, esi, io, o);
        return rq->T;
    }
    if (!nanorq_generate_symbols(rq, sbn, io)) return 0;
    std::memset(o, 0, rq->T);
    const uint32_t X = enc->p.Kprime + (esi - enc->p.K);
    precode_matrix_fill_slot(enc->p, enc->C, enc->perm, X, o, rq->T);
    return rq->T;
} catch (const std::bad_alloc&) {
    return 0;
}

uint64_t nanorq_decode_write_esi(nanorq* rq, ioctx* io, uint32_t sbn, uint32_t esi, const uint8_t* data) {
    uint64_t written = 0;
    uint64_t at = 0;
    forEachSubSymbol(rq, sbn, esi, [&](uint64_t off, uint64_t len) {
        if (off < rq->F && io->seek(off)) written += io->write(data + at, std::min(len, rq->F - off));
        at += len;
    });
    return written;
}

bool nanorq_decoder_add_symbol(nanorq* rq, const void* data, uint32_t tag, ioctx* io) {
    try {
        const uint32_t sbn = tag >> 24;
        const uint32_t esi = tag & 0xFFFFFFu;
        block_decoder* dec = blockDecoder(rq, sbn);
        if (!dec || esi > kMaxEsi) return false;
        const params& p = dec->p;
        if (dec->sourceHeld == p.K || bitmask_check(dec->received, esi)) return true;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (esi < p.K) {
            std::memcpy(dec->D.row(p.S + p.H + esi), bytes, rq->T);
            nanorq_decode_write_esi(rq, io, sbn, esi, bytes);
            ++dec->sourceHeld;
        } else {
            const uint32_t row = p.L + static_cast<uint32_t>(dec->repairEsi.size());
            if (row == dec->D.rows && !om_grow_rows(&dec->D, p.L + 2 * (dec->D.rows - p.L))) return false;
            std::memcpy(dec->D.row(row), bytes, rq->T);
            dec->repairEsi.push_back(esi);
        }
        bitmask_set(dec->received, esi);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool nanorq_repair_block(nanorq* rq, ioctx* io, uint32_t sbn) {
    try {
        // A block that received nothing cannot be rebuilt; making its state
        // here would only cost memory.
        if (sbn >= kMaxBlocks || !rq->decoders[sbn]) return false;
        block_decoder* dec = rq->decoders[sbn].get();
        const params& p = dec->p;
        if (dec->sourceHeld == p.K) return true;
        if (dec->repairEsi.size() < p.K - dec->sourceHeld) return false;
        const bool ok = precode_matrix_decode(p, &dec->D, dec->repairEsi, dec->received, rq->mode,
                                              [&](uint32_t esi, const uint8_t* sym) {
                                                  nanorq_decode_write_esi(rq, io, sbn, esi, sym);
                                                  bitmask_set(dec->received, esi);
                                                  ++dec->sourceHeld;
                                              });
        if (!ok) return false;
        return dec->sourceHeld == p.K;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint32_t nanorq_num_missing(nanorq* rq, uint32_t sbn) try {
    block_decoder* dec = blockDecoder(rq, sbn);
    return dec ? dec->p.K - dec->sourceHeld : 0;
} catch (const std::bad_alloc&) {
    return 0;
}

uint32_t nanorq_num_repair(nanorq* rq, uint32_t sbn) try {
    block_decoder* dec = blockDecoder(rq, sbn);
    return dec ? static_cast<uint32_t>(dec->repairEsi.size()) : 0;
} catch (const std::bad_alloc&) {
    return 0;
}
