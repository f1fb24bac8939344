/*
 * Collects call, CPU and GPU samples in accumulators and sends them as compressed JSON records
 * over UDP. Ticks advance a counter; at kBatchTicks the records are built, which empties the
 * accumulators they read, and each goes through sendRecord and send to the server. XLA rates are
 * not gathered here but read from the trackers of the quality object. Replies change no state and
 * serve only for logging. Set the server address before start, because the reply check keeps a
 * copy taken there. A recursive mutex guards the shared state and stays locked through a whole
 * batch.
 */
#include "VRLKit/CallQuality/VRLRealTimeReport.h"

#include "VRLKit/CallQuality/ClientDataUdpSocket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/CallQuality/VRLQualityLogText.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/OXGZip.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLHostPort.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"

using boost::asio::ip::udp;
using nlohmann::json;

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr float kDefaultCompression = -1.0f;
constexpr double kPercent = 100.0;
// Replies longer than this are cut in the log.
constexpr size_t kMaxLoggedReply = 256;
constexpr int32_t kAccepted = 1;

VRLQRealTimeCallStatusModel::value statusValue(OXMetrixItemHistoryAccumulator& acc) {
    VRLQRealTimeCallStatusModel::value v;
    // An empty accumulator gives all zeros; the average below loses its fraction.
    if (acc.count() == 0) return v;
    v.min = acc.min_int();
    v.max = acc.max_int();
    v.average = static_cast<int32_t>(acc.avg());
    return v;
}

VRLQRealTimeCPUDataModel::value cpuValue(const OXMetrixItemHistoryAccumulator& acc) {
    VRLQRealTimeCPUDataModel::value v;
    if (acc.count() == 0) return v;
    v.min = static_cast<float>(acc.min_double());
    v.max = static_cast<float>(acc.max_double());
    v.average = static_cast<float>(acc.avg());
    v.median = static_cast<float>(acc.median());
    return v;
}

}  // namespace

VRLRealTimeReport::VRLRealTimeReport() = default;

VRLRealTimeReport::~VRLRealTimeReport() {
    if (socket_) socket_->close();
}

void VRLRealTimeReport::setPortFactoryForTesting(VRLReportDatagramPortFactory factory) {
    vrl::RecursiveLockGuard lk(mutex_);
    factory_ = std::move(factory);
}

void VRLRealTimeReport::setQualityObject(VRLCallQuality* quality) {
    vrl::RecursiveLockGuard lk(mutex_);
    // Not owned: the object must outlive its use here or be replaced with null, which pauses
    // sending.
    quality_ = quality;
}

// Only a numeric IPv4 address is taken: a name would need a lookup the
// report must never make, and the unspecified address would send the
// reports to this host.
int32_t VRLRealTimeReport::setServerAddr(const std::string& address) {
    const auto parsed = VRLHostPort::parse(address);
    if (!parsed) return -1;
    in_addr addr{};
    if (::inet_pton(AF_INET, parsed->host.c_str(), &addr) != 1 || addr.s_addr == INADDR_ANY) {
        VRL_LOGW("real time report address refused: host is not a numeric IPv4 address");
        return -1;
    }
    if (parsed->port == 0) {
        VRL_LOGW("real time report address refused: bad port");
        return -1;
    }
    vrl::RecursiveLockGuard lk(mutex_);
    // inet_pton leaves network byte order while address_v4 takes a host-order number, hence ntohl.
    // A refused address has returned earlier and leaves the previous server in place.
    server_ = udp::endpoint(boost::asio::ip::address_v4(ntohl(addr.s_addr)), parsed->port);
    return 0;
}

udp::endpoint VRLRealTimeReport::serverEndpointForTesting() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return server_;
}

void VRLRealTimeReport::start(int64_t sessionId) {
    vrl::RecursiveLockGuard lk(mutex_);
    if (!stopped_) return;
    if (socket_) socket_->close();
    // A report given no factory sends through the relay transport's socket.
    socket_ = factory_ ? factory_() : ClientDataUdpSocket::create();
    if (socket_) {
        // Captured by value, with no pointer to this object, so a reply handled late does not
        // touch the report or its lock.
        const udp::endpoint server = server_;
        const bool started =
            socket_->start(sessionId, [server](const uint8_t* data, size_t size, const udp::endpoint& from) {
                handleReply(data, size, from, server);
            });
        if (!started) VRL_LOGE("real time report socket did not start");
    } else {
        VRL_LOGW("real time report has no socket: nothing is sent");
    }
    // Set even when no socket came up: batches are still built and emptied, and send drops them.
    stopped_ = false;
}

void VRLRealTimeReport::stop() {
    vrl::RecursiveLockGuard lk(mutex_);
    stopped_ = true;
    if (socket_) socket_->close();
}

bool VRLRealTimeReport::isStopped() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return stopped_;
}

void VRLRealTimeReport::tick() {
    vrl::RecursiveLockGuard lk(mutex_);
    if (tickCount_ != kBatchTicks) {
        ++tickCount_;
        return;
    }
    // The counter waits at kBatchTicks while there is no quality object or the report is stopped,
    // so the first tick after that sends at once.
    if (!quality_ || stopped_) return;
    sendRecord(*doXLAInfo());
    sendRecord(*doCallstatusInfo());
    // Null when no sample arrived since the last batch; the two records above are sent in any
    // case.
    if (auto cpu = doCpuInfo()) sendRecord(*cpu);
    if (auto gpu = doGpuInfo()) sendRecord(*gpu);
    // 1 counts this tick, so sends lie kBatchTicks ticks apart: if that were 60, the next 59 ticks
    // reach 60 and the one after sends.
    tickCount_ = 1;
}

void VRLRealTimeReport::sendCallData() {
    vrl::RecursiveLockGuard lk(mutex_);
    // Sent on request, outside the batch, and leaves tickCount_ alone.
    if (stopped_ || !quality_) return;
    sendRecord(*doCallDataInfo());
}

void VRLRealTimeReport::reportCallStatus(const VRLRealTimeCallStatusSample& s) {
    vrl::RecursiveLockGuard lk(mutex_);
    score_.add_int(s.score);
    ld_.add_int(s.downLoss);
    lu_.add_int(s.upLoss);
    jc_.add_int(s.jitterCount);
    rtt_.add_int(s.rtt);
    bwu_.add_int(s.upBandwidth);
    bwd_.add_int(s.downBandwidth);
    jlr_.add_int(s.jitterLoss);
    // Any other value still counts in samples_ and so lowers the percentage.
    if (s.networkReachable == 1) ++reachableSamples_;
    localRtt_.add_int(s.localRtt);
    localLoss_.add_int(s.localLoss);
    ++samples_;
}

void VRLRealTimeReport::reportCpuStatus(int32_t total, int32_t self, int32_t timeUsage) {
    // One negative reading here drops the whole sample, which keeps the accumulators at equal
    // counts.
    if (total < 0 || self < 0) return;
    vrl::RecursiveLockGuard lk(mutex_);
    cpuTotal_.add_double(total);
    cpuSelf_.add_double(self);
    cpuTime_.add_double(timeUsage);
}

void VRLRealTimeReport::reportGpuStatus(int32_t total, int32_t self) {
    if (total < 0 || self < 0) return;
    vrl::RecursiveLockGuard lk(mutex_);
    gpuTotal_.add_double(total);
    gpuSelf_.add_double(self);
}

// Needs a record whose body carries the common identifiers; without a quality object those keep
// their defaults. The id is spent on building, so a record dropped in send leaves a gap in the
// numbers.
template <class Record>
void VRLRealTimeReport::fillHeader(Record& r, int32_t type) {
    r.id = nextId_.fetch_add(1);
    r.ts = vrl::KitClock::serverMs();
    r.type = type;
    if (quality_) {
        r.body.s = quality_->sessionId();
        r.body.uu = quality_->uuid();
        r.body.u = quality_->uidText();
    }
    r.body.t = r.ts;
}

std::shared_ptr<VRLQRealTimeXLAModel> VRLRealTimeReport::doXLAInfo() {
    vrl::RecursiveLockGuard lk(mutex_);
    auto r = std::make_shared<VRLQRealTimeXLAModel>();
    fillHeader(*r, VRLRealTimeReportXLA);
    // Replaces the t from fillHeader with the start of the minute: 125000 / 60000 is 2, which
    // gives 120000.
    r->body.t = static_cast<int64_t>(static_cast<uint64_t>(r->ts) / kMsPerMinute * kMsPerMinute);
    if (!quality_) return r;
    // Merges three trackers by uid. A member known to just one of them still gets an entry, with
    // the other rates at 0, and entries come out in ascending uid order.
    std::map<int64_t, VRLQRealTimeXLAModel::value> members;
    // Each tracker takes its own lock while this one is held, so code holding a tracker's lock
    // must not call into the report, or two threads could wait on each other.
    quality_->rttModel.lastLowRTTRate([&](int64_t uid, float rate) { members[uid].XR = rate; });
    quality_->audioCatonModel.lastLostRate([&](int64_t uid, float rate) { members[uid].Xa = rate; });
    quality_->videoCatonModel.lastLostRate([&](int64_t uid, float rate) { members[uid].Xv = rate; });
    for (auto& kv : members) {
        kv.second.u = kv.first;
        r->body.d.push_back(kv.second);
    }
    return r;
}

// Building consumes: the accumulators and counters are cleared, so a second call in a row yields
// zeros. With 45 of 60 samples reachable, nwr is 75.
std::shared_ptr<VRLQRealTimeCallStatusModel> VRLRealTimeReport::doCallstatusInfo() {
    vrl::RecursiveLockGuard lk(mutex_);
    auto r = std::make_shared<VRLQRealTimeCallStatusModel>();
    fillHeader(*r, VRLRealTimeReportCallStatus);
    auto& d = r->body.d;
    d.score = statusValue(score_);
    d.ld = statusValue(ld_);
    d.lu = statusValue(lu_);
    d.jc = statusValue(jc_);
    d.RTT = statusValue(rtt_);
    d.bwu = statusValue(bwu_);
    d.bwd = statusValue(bwd_);
    d.jlr = statusValue(jlr_);
    d.local_rtt = statusValue(localRtt_);
    d.local_loss = statusValue(localLoss_);
    // No sample since the last report: nothing was reachable to count.
    d.nwr = samples_ > 0 ? static_cast<int32_t>(static_cast<double>(reachableSamples_) / samples_ * kPercent) : 0;
    for (auto* acc : {&score_, &ld_, &lu_, &jc_, &rtt_, &bwu_, &bwd_, &jlr_, &localRtt_, &localLoss_}) acc->clean();
    reachableSamples_ = 0;
    samples_ = 0;
    return r;
}

std::shared_ptr<VRLQRealTimeCPUDataModel> VRLRealTimeReport::doCpuInfo() {
    vrl::RecursiveLockGuard lk(mutex_);
    // Checked before fillHeader, so an empty batch spends no id.
    if (cpuTotal_.count() == 0 || cpuSelf_.count() == 0) return nullptr;
    auto r = std::make_shared<VRLQRealTimeCPUDataModel>();
    fillHeader(*r, VRLRealTimeReportCPU);
    r->body.d.total = cpuValue(cpuTotal_);
    r->body.d.total_self = cpuValue(cpuSelf_);
    r->body.d.time_usage = cpuValue(cpuTime_);
    cpuTotal_.clean();
    cpuSelf_.clean();
    cpuTime_.clean();
    return r;
}

std::shared_ptr<VRLQRealTimeCPUDataModel> VRLRealTimeReport::doGpuInfo() {
    vrl::RecursiveLockGuard lk(mutex_);
    if (gpuTotal_.count() == 0 || gpuSelf_.count() == 0) return nullptr;
    auto r = std::make_shared<VRLQRealTimeCPUDataModel>();
    fillHeader(*r, VRLRealTimeReportGPU);
    r->body.d.total = cpuValue(gpuTotal_);
    r->body.d.total_self = cpuValue(gpuSelf_);
    gpuTotal_.clean();
    gpuSelf_.clean();
    return r;
}

std::shared_ptr<VRLQRealTimeCallDataModel> VRLRealTimeReport::doCallDataInfo() {
    vrl::RecursiveLockGuard lk(mutex_);
    auto r = std::make_shared<VRLQRealTimeCallDataModel>();
    fillHeader(*r, VRLRealTimeReportCallData);
    if (quality_) {
        r->body.r = quality_->joinSuccess();
        r->body.c = quality_->joinCost();
    }
    return r;
}

// Compact output; the replace handler puts U+FFFD for invalid UTF-8, where the default would
// throw.
void VRLRealTimeReport::sendRecord(const json& j) { send(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The output area is sized for the worst case, so a short text is never
// sent as a cut stream.
void VRLRealTimeReport::send(const std::string& text) {
    if (text.empty()) return;
    // The prefix bytes are zeroed here and stay so; the gzip stream starts right after them.
    std::vector<uint8_t> out(kPrefixBytes + OXGZip::deflateBoundOf(text.size()), 0);
    const uint64_t n = OXGZip::gzippedDataWithCompressionLevel(
        kDefaultCompression, boost::asio::buffer(text.data(), text.size()),
        boost::asio::buffer(out.data() + kPrefixBytes, out.size() - kPrefixBytes));
    if (n == 0) {
        VRL_LOGW("real time report not compressed: dropped");
        return;
    }
    vrl::RecursiveLockGuard lk(mutex_);
    if (!socket_ || !socket_->isOpen()) return;
    socket_->send(shared_const_buffer(out.data(), kPrefixBytes + static_cast<size_t>(n)), server_);
}

void VRLRealTimeReport::handleReply(const uint8_t* data, size_t size, const udp::endpoint& from,
                                    const udp::endpoint& server) {
    if (size == 0) return;
    // UDP delivers datagrams from anyone, so address and port must both match before the content
    // is read.
    if (from != server) {
        VRL_LOGW("real time report reply from an unexpected sender ignored");
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        // Outside JSON: the guard refuses deep nesting; a refusal reads as a parse error below.
        const json reply = VRLJsonGuard::parseOrDiscarded(text);
        // Thrown to share the log line below with missing keys and wrong types, which at and get
        // report as exceptions.
        if (reply.is_discarded()) throw std::invalid_argument("reply is no JSON within the depth limit");
        if (reply.at("status").get<int32_t>() != kAccepted) {
            VRL_LOGW("real time report fail. id:%u", reply.at("id").get<uint32_t>());
        }
    } catch (const std::exception& e) {
        // A 300-byte reply is logged as its first 256 bytes, escaped, and three dots.
        VRL_LOGW("cannot parse result to json. %s, resp:%s", VRLQualityLogText::escape(e.what(), kMaxLoggedReply).c_str(),
                 VRLQualityLogText::escape(text, kMaxLoggedReply).c_str());
    }
}
