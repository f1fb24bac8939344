#pragma once
// The stages of the received-statistics computation that need no state of
// the metrics object: a scan of the ring of received messages, the
// packet-pair downlink estimate, the per-path counts, the loss figures and
// the per-sender path delays. VRLMetrix::computeMetrix strings them together
// with the steps that read or write its own state (limits, bands, items).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"

namespace vrl {
namespace metrix {

// Bytes that arrived between the two copies of one message, and the time
// between them.
struct PairSample {
    uint64_t bytesBetween = 0;
    int64_t gapMs = 0;
};

struct ReceivedScan {
    // Per path: messages counted, second copies matched, sequence range.
    std::array<int, VRLMetrix::kPaths> counts{};
    std::array<int, VRLMetrix::kPaths> duplicates{};
    std::array<uint16_t, VRLMetrix::kPaths> lowSeq{};
    std::array<uint16_t, VRLMetrix::kPaths> highSeq{};
    int maxTid = 0;
    // Arrival gaps longer than the gap limit, and the bytes after the first
    // records (both from record 17 on).
    int jitter = 0;
    int64_t bytes = 0;
    std::vector<PairSample> samples;
};

// Scans the first `n` records; marks the second copy of each message a
// server path carried twice. `gapMs` is the gap counted as jitter.
ReceivedScan scanReceived(VRLReceivedUmsgRecord* records, int n, int64_t gapMs, int serverRelays);

// The gap counted as jitter for `n` records over `spanMs`.
int64_t jitterGapMs(int64_t spanMs, int n);

// The downlink (kbit/s, at most INT32_MAX) the pair samples show; none with
// fewer than two samples or when the filter leaves none.
std::optional<int64_t> pairBandwidthKbps(const std::vector<PairSample>& samples);

// The reported downlink after `raw`: rises are slow and capped, falls fast.
int64_t smoothDownlinkKbps(int64_t raw, int64_t previous);

// Expected and received messages per path into `down` (paths 0..maxTid).
void fillPathCounts(const ReceivedScan& scan, int serverRelays, VRLMetrixDataDown& down);

struct LossFigures {
    int64_t expected = 1;  // never 0
    int64_t received = 1;  // never 0
    int64_t percent = 0;
};
LossFigures lossOf(const VRLMetrixDataDown& down, int maxTid);

// Index of the loss-by-band table for the traffic that arrived.
int64_t downBandIndex(int64_t bytes, int64_t spanMs, const LossFigures& loss);

// One sender's mean path delays relative to its fastest path, or the
// markers of paths it did not use.
struct SenderPathDelays {
    int64_t from = 0;
    std::vector<int16_t> values;  // maxTid + 1 entries
};

// Senders with enough records (sent times set) and the delays of each path.
std::vector<SenderPathDelays> senderPathDelays(const VRLReceivedUmsgRecord* records, int n, int maxTid,
                                               const std::array<int, VRLMetrix::kPaths>& counts);

}  // namespace metrix
}  // namespace vrl
