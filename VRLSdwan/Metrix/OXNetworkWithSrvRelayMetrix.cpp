/*
 * Splits relay traffic over numbered paths and renders the split as log text. addRelayOut() and
 * addRelayIn() count the same bytes twice, in the path's counter and in the base class total, so
 * the log methods can print what the total holds beyond the paths as a rest. measureAll() takes
 * totals and paths in one tick, which keeps their last values comparable.
 */
#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"

#include <cstdio>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr double kKB = 1024.0;
constexpr long long kMB = 1048576;
constexpr long long kRemainderPerMille = 1000;

std::string kilobytes(long long bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / kKB);
    return buf;
}

// "v, v, v; rest" over the last second, in KB.
std::string lastSplit(const std::vector<std::unique_ptr<BytesMetrix>>& parts, const BytesMetrix& total) {
    std::string s;
    long long sum = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Values of 2048, 0 and 1536 with a total of 4096 give "2.0, 0, 1.5; 0.5".
        const long long v = parts[i]->lastValue();
        const bool last = i + 1 == parts.size();
        s += v != 0 ? kilobytes(v) : "0";
        s += last ? "; " : ", ";
        sum += v;
    }
    const long long t = total.lastValue();
    // The rest covers bytes added to the total without a path; nothing follows the semicolon when
    // the paths account for all of it.
    if (t > sum) s += kilobytes(t - sum);
    return s;
}

// Rebuilds a sum from the mean and the number of values; the cast drops the fraction, so a total
// may differ slightly from the sum of its parts.
long long historyTotal(const BytesMetrix& m) {
    const int n = m.count();
    return n == 0 ? 0 : static_cast<long long>(m.avg() * n);
}

std::string historySplit(const std::vector<std::unique_ptr<BytesMetrix>>& parts, const BytesMetrix& total) {
    const long long T = historyTotal(total);
    // Without history on this side the shares are 0 rather than not-a-number.
    const double denominator = T == 0 ? 1.0 : static_cast<double>(T);
    std::string s;
    long long sum = 0;
    char buf[96];
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (parts[i]->count() != 0) {
            const long long c = historyTotal(*parts[i]);
            // A part of 3145728 in a total of 10485760 prints "3(30%)". The division by kMB drops
            // fractions, so a part below 1 MB shows 0 beside its real percentage.
            std::snprintf(buf, sizeof buf, "%lld(%.0f%%)", c / kMB, T == 0 ? 0.0 : c * 100.0 / denominator);
            s += buf;
            sum += c;
        } else {
            s += "0(0%)";
        }
        s += last ? "; " : ", ";
    }
    // A rest of up to a thousandth of the total is left out, so the rounding in historyTotal()
    // does not show up as traffic. For a total of 10485760 the rest must exceed 10485 bytes.
    if (T - sum > T / kRemainderPerMille) {
        std::snprintf(buf, sizeof buf, "%lld(%.0f%%)", (T - sum) / kMB, (T - sum) * 100.0 / denominator);
        s += buf;
    }
    return s;
}
}  // namespace

OXNetworkWithSrvRelayMetrix::OXNetworkWithSrvRelayMetrix(TimerFactory timerFactory, int relayCount)
    : OXNetworkMetrix(std::move(timerFactory)) {
    for (int i = 0; i < relayCount; ++i) {
        relayOut.push_back(std::make_unique<BytesMetrix>(this));
        relayIn.push_back(std::make_unique<BytesMetrix>(this));
    }
}

std::shared_ptr<OXNetworkWithSrvRelayMetrix> OXNetworkWithSrvRelayMetrix::init(TimerFactory timerFactory,
                                                                               int relayCount) {
    return std::make_shared<OXNetworkWithSrvRelayMetrix>(std::move(timerFactory), relayCount);
}

void OXNetworkWithSrvRelayMetrix::addRelayOut(int tid, int bytes) {
    if (tid < 0 || tid >= static_cast<int>(relayOut.size())) {
        VRL_LOGE("relay out tid invalid: %d, should less than :%d", tid, static_cast<int>(relayOut.size()));
        return;
    }
    relayOut[tid]->addValue(bytes);
    outBytes.addValue(bytes);
}

void OXNetworkWithSrvRelayMetrix::addRelayIn(int tid, int bytes) {
    if (tid < 0 || tid >= static_cast<int>(relayIn.size())) {
        VRL_LOGE("relay in tid invalid: %d, should less than :%d", tid, static_cast<int>(relayIn.size()));
        return;
    }
    relayIn[tid]->addValue(bytes);
    inBytes.addValue(bytes);
}

void OXNetworkWithSrvRelayMetrix::reset() {
    OXNetworkMetrix::reset();
    for (auto& c : relayOut) {
        c->clear();
        c->clearHistory();
    }
    for (auto& c : relayIn) {
        c->clear();
        c->clearHistory();
    }
    relayOutBytesButLast = 0;
}

void OXNetworkWithSrvRelayMetrix::measureAll(unsigned long long now) {
    OXNetworkMetrix::measureAll(now);
    for (auto& c : relayOut) c->measure(now);
    for (auto& c : relayIn) c->measure(now);
    long long butLast = 0;
    // Comparing i + 1 with the size keeps an empty list from wrapping below zero. Last values of
    // 100, 200 and 300 give 300.
    for (size_t i = 0; i + 1 < relayOut.size(); ++i) butLast += relayOut[i]->lastValue();
    // Summed in a local first, so readers of the atomic see no partial sum.
    relayOutBytesButLast = butLast;
}

std::string OXNetworkWithSrvRelayMetrix::percentLog() const {
    if (outBytes.lastValue() == 0 && inBytes.lastValue() == 0) return std::string();
    return "In:[" + lastSplit(relayIn, inBytes) + "]KB; Out:[" + lastSplit(relayOut, outBytes) + "]KB";
}

std::string OXNetworkWithSrvRelayMetrix::historyPercentLog() const {
    if (inBytes.count() == 0 && outBytes.count() == 0) return std::string();
    return "In:[" + historySplit(relayIn, inBytes) + "]MB; Out:[" + historySplit(relayOut, outBytes) + "]MB";
}
