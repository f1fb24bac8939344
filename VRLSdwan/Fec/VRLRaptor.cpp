/*
 * Turns one frame into RaptorQ packets and the packets back into the frame, on top of the nanorq
 * codec. Both directions first make sure the arithmetic kernels are initialised; that
 * initialisation, held in an atomic flag and a once flag, is the state the calls share. The
 * encoder walks the blocks in order and stamps each packet with the frame's size, symbol size and
 * block count, so the decoder can set up the codec from the first packet alone. A frame that
 * cannot be coded or rebuilt yields an empty list or the empty buffer, not a partial result.
 */
#include "VRLSdwan/Fec/VRLRaptor.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "VRLExternal/Raptor/nanorq.h"
#include "VRLExternal/Raptor/oblas.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

using raptor_oblas::KernelSet;

constexpr int kRateTable = 1;
constexpr int kRateTenth = 2;
constexpr int kRateFifth = 9;
constexpr int kRateProportional = 10;
// Keeps the divisor kPercent - p in repairCount at 10 or more; a rate of 100 would divide by zero
// and a higher one would wrap the unsigned subtraction.
constexpr uint32_t kRateCap = 90;
constexpr uint32_t kPercent = 100;
constexpr uint32_t kAlignment = 1;
// The packet header holds the symbol size in 16 bits, so a larger value would be cut when encode
// stores it.
constexpr uint32_t kMaxSymbolSize = 65535;
constexpr int kPopcountModes = 4;

std::atomic<bool> gInited{false};
// Used by both init_oblas and force, so the detected set is logged at most once per process.
std::once_flag gDetectOnce;

void logChoice(const char* text) { VRL_LOGI("%s", text); }

void detectOnce() {
    const raptor_oblas::Kernels& k = raptor_oblas::active_kernels();
    switch (k.set) {
        case KernelSet::Avx2:
            logChoice("init raptor with avx");
            break;
        case KernelSet::Ssse3:
            logChoice("init raptor with ssse3");
            break;
        case KernelSet::Plain:
            logChoice("init raptor with sse2 only");
            break;
    }
}

// When the processor lacks the requested set, the active one stays in use and is logged through
// the once flag.
void force(KernelSet set, const char* text) {
    if (!oblas_init(static_cast<int>(set))) {
        VRL_LOGW("raptor kernels %d not supported by this processor; keeping the detected set", static_cast<int>(set));
        std::call_once(gDetectOnce, detectOnce);
        return;
    }
    logChoice(text);
}

// Only the remainder by 4 counts, so 4 acts as 0; 3, and a negative flag such as -1, end in the
// error branch.
void setPopcount(int flag) {
    switch (flag % kPopcountModes) {
        case 0: {
            const bool has = __builtin_cpu_supports("popcnt");
            VRL_LOGI("init raptor bitmask with popcnt enabled:%d", has ? 1 : 0);
            break;
        }
        case 1:
            VRL_LOGI("init raptor bitmask with popcnt force enabled");
            break;
        case 2:
            VRL_LOGI("init raptor bitmask with popcnt force disabled (ONLY in WINDOWS).");
            break;
        default:
            VRL_LOGE("wrong raptor bitmask flag value");
            break;
    }
}

// Several threads may pass this test together; the call_once in init_oblas still runs the
// detection a single time.
void ensureInit() {
    if (!gInited.load(std::memory_order_acquire)) VRLRaptor::init_oblas(0, 0);
}

}  // namespace

void VRLRaptor::init_oblas(int type, int popcountFlag) {
    switch (type) {
        case 0:
            // Returning here keeps a set forced earlier in place: detection applies only while
            // nothing has been initialised.
            if (gInited.load(std::memory_order_acquire)) return;
            std::call_once(gDetectOnce, detectOnce);
            break;
        case 1:
            force(KernelSet::Avx2, "init raptor with force avx");
            break;
        case 2:
            force(KernelSet::Ssse3, "init raptor with force ssse3");
            break;
        case 3:
            force(KernelSet::Plain, "init raptor with force sse2");
            break;
        default:
            VRL_LOGW("Unknown oblas implementation type :%d", type);
            init_oblas(0, 0);
            break;
    }
    setPopcount(popcountFlag);
    // Stored last with release order, so a thread that reads true with acquire also sees the
    // initialisation done above.
    gInited.store(true, std::memory_order_release);
}

// Rates below 10 choose a fixed divisor of K; from 10 on the rate is the share of repair symbols
// among all symbols sent, rounded to the nearest whole symbol, plus 2. For K = 32 and rate 20: 10
// * 20 * 32 / 80 = 80, (80 + 5) / 10 = 8, and 8 + 2 gives 10 repair symbols. The factor 10 carries
// one decimal through the integer division for the rounding.
uint32_t VRLRaptor::repairCount(uint32_t K, int repairRate) {
    if (repairRate <= kRateTable) return K / 15 + 1;
    if (repairRate == kRateTenth) return K / 10 < 4 ? 2 : K / 10 + 1;
    if (repairRate <= kRateFifth) return K < 5 ? 2 : K / 5 + 1;
    (void)kRateProportional;
    const uint32_t p = std::min<uint32_t>(static_cast<uint32_t>(repairRate), kRateCap);
    return (10 * p * K / (kPercent - p) + 5) / 10 + 2;
}

// For K = 32 the capped rate gives 2880 / 10 + 2 = 290 repair symbols, so 322 in all and valid ids
// 0 to 321.
uint32_t VRLRaptor::maxSymbolCount(uint32_t K) { return K + repairCount(K, static_cast<int>(kRateCap)); }

VRLRaptor::PacketList VRLRaptor::encode(const shared_const_buffer& data, int symbolSize, int repairRate) try {
    ensureInit();
    PacketList packets;
    const uint64_t F = data.size();
    // The sign test on symbolSize must come before the division. The last test limits the frame to
    // 255 * 32 = 8160 symbols, because the block count travels in one byte; with 1024-byte symbols
    // that is 8,355,840 bytes.
    if (F == 0 || F > VRLRaptorPacket::kMaxTransferSize || symbolSize <= 0 ||
        static_cast<uint32_t>(symbolSize) > kMaxSymbolSize ||
        (F + symbolSize - 1) / symbolSize > uint64_t(VRLRaptorPacket::kMaxBlocks) * VRLRaptorPacket::kSymbolsPerBlock) {
        VRL_LOGE("Could not initialize encoder.");
        return packets;
    }
    const uint32_t T = static_cast<uint32_t>(symbolSize);
    nanorq_ptr rq(nanorq_encoder_new_ex(F, T, VRLRaptorPacket::kSymbolsPerBlock, 0, kAlignment));
    if (!rq) {
        VRL_LOGE("Could not initialize encoder.");
        return packets;
    }
    // The I/O context only reads; the frame's bytes stay untouched.
    ioctx_ptr io = ioctx_from_mem(const_cast<uint8_t*>(data.bytes()), data.size());
    const uint32_t Z = nanorq_blocks(rq.get());
    for (uint32_t sbn = 0; sbn < Z; ++sbn) {
        const uint32_t K = nanorq_block_symbols(rq.get(), sbn);
        const uint32_t R = repairCount(K, repairRate);
        for (uint32_t esi = 0; esi < K + R; ++esi) {
            // seqid keeps its default 0 here; the frame's sequence id has to be set by the caller.
            auto p = std::make_shared<VRLRaptorPacket>();
            p->ttsize = static_cast<uint32_t>(F);
            p->symSize = static_cast<uint16_t>(T);
            p->blk_num = static_cast<uint8_t>(Z);
            p->sbn = static_cast<uint8_t>(sbn);
            p->esi = static_cast<uint16_t>(esi);
            p->data = shared_buffer(T);
            // Ids below K give source symbols, the rest repair symbols. One short symbol discards
            // the whole frame, including blocks already finished.
            if (nanorq_encode(rq.get(), p->data.data(), esi, sbn, io.get()) != T) {
                VRL_LOGE("Error in getting source symbol");
                return PacketList();
            }
            packets.push_back(std::move(p));
        }
        // Releases this block's working memory before the next block starts, so it does not pile
        // up over a large frame.
        nanorq_encode_cleanup(rq.get(), sbn);
    }
    return packets;
} catch (const std::bad_alloc&) {
    VRL_LOGE("FEC encode: out of memory for a %d-byte frame", static_cast<int>(data.size()));
    return PacketList();
}

shared_const_buffer VRLRaptor::decode(const PacketList& packets) try {
    ensureInit();
    // The first packet supplies the codec parameters, so it must exist; null entries further on
    // are just skipped.
    if (packets.empty() || !packets.front()) {
        VRL_LOGW("no packets to decode");
        return shared_const_buffer::EMPTY();
    }
    const VRLRaptorPacket& first = *packets.front();
    // Packs the transfer length above bit 24 and the symbol size minus one into the low 16 bits:
    // symSize 1024 is stored as 1023.
    const uint64_t common = (static_cast<uint64_t>(first.ttsize & VRLRaptorPacket::kMaxTransferSize) << 24) +
                            static_cast<uint16_t>(first.symSize - 1);
    // The block count is also stored minus one, in the top byte. A count of 0 would wrap to 255,
    // which is why zero fields are ruled out before the decoder is created.
    const uint32_t scheme = (static_cast<uint32_t>((first.blk_num - 1) & 0xFF) << 24) + kAlignment;
    // A header the parser would refuse never reaches the decoder.
    nanorq_ptr rq;
    if (first.symSize != 0 && first.ttsize != 0 && first.blk_num != 0) rq.reset(nanorq_decoder_new(common, scheme));
    if (!rq) {
        VRL_LOGE("Could not initialize decoder!");
        return shared_const_buffer::EMPTY();
    }
    const uint64_t F = nanorq_transfer_length(rq.get());
    const uint32_t T = nanorq_symbol_size(rq.get());
    std::vector<char> out(F, 0);
    ioctx_ptr io = ioctx_from_mem(reinterpret_cast<uint8_t*>(out.data()), out.size());
    for (const auto& p : packets) {
        if (!p) continue;
        if (p->symSize != T) VRL_LOGE("!!!!!Raptor packets size不一致! data size:%d symbol size:%d", T, p->symSize);
        // A shorter symbol cannot be read as T bytes.
        if (p->data.size() < T ||
            !nanorq_decoder_add_symbol(rq.get(), p->data.data(), nanorq_tag(p->sbn, p->esi), io.get()))
            VRL_LOGD("WARN: couldn't add the symbol to the decoder");
    }
    const uint32_t Z = nanorq_blocks(rq.get());
    for (uint32_t sbn = 0; sbn < Z; ++sbn) {
        // Blocks are repaired in place inside out. One block that fails voids the frame, even when
        // the others are complete.
        if (!nanorq_repair_block(rq.get(), io.get(), sbn)) {
            VRL_LOGW("Couldn't decode block:%d ", static_cast<int>(sbn));
            return shared_const_buffer::EMPTY();
        }
    }
    return shared_const_buffer(out);
} catch (const std::bad_alloc&) {
    VRL_LOGE("FEC decode: out of memory");
    return shared_const_buffer::EMPTY();
}
