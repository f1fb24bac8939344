#pragma once
// Small quality reports sent while a call is in progress, one UDP datagram
// each: 4 zero bytes, then the raw DEFLATE stream of a compact JSON envelope.
// The server answers each with {"id": N, "status": 1} when it accepted it.
//
// The call manager drives it from its serial queue: setServerAddr and start
// when the call enters its in-call state, the samples and tick() on every
// call-status tick, sendCallData when the session is joined, stop when the
// call leaves that state. Samples are taken while stopped and go into the
// next batch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "VRLKit/CallQuality/VRLRealTimeRecords.h"
#include "VRLKit/CallQuality/VRLReportDatagramPort.h"
#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLCallQuality;

// One call-status sample: the figures of the call manager's status record
// that the report summarises.
struct VRLRealTimeCallStatusSample {
    int32_t score = 0;
    int32_t downLoss = 0;
    int32_t upLoss = 0;
    int32_t jitterCount = 0;
    int32_t rtt = 0;
    int32_t upBandwidth = 0;
    int32_t downBandwidth = 0;
    int32_t jitterLoss = 0;
    // 1 when the network was reachable
    int32_t networkReachable = 0;
    int32_t localRtt = 0;
    int32_t localLoss = 0;
};

class VRLRealTimeReport {
public:
    // Ticks between two batches of reports.
    static constexpr uint32_t kBatchTicks = 60;
    // Leading zero bytes of every datagram.
    static constexpr size_t kPrefixBytes = 4;

    VRLRealTimeReport();
    ~VRLRealTimeReport();
    VRLRealTimeReport(const VRLRealTimeReport&) = delete;
    VRLRealTimeReport& operator=(const VRLRealTimeReport&) = delete;

    // How start() makes its socket, in place of the process-wide factory.
    void setPortFactoryForTesting(VRLReportDatagramPortFactory factory);
    void setQualityObject(VRLCallQuality* quality);
    // "a.b.c.d:port" with a numeric IPv4 address and a port 1..65535. Returns
    // 0 when stored, -1 when refused; a refused text (a host name, no colon,
    // a bad port, the unspecified address) keeps the previous endpoint. No
    // name is ever looked up.
    int32_t setServerAddr(const std::string& address);
    boost::asio::ip::udp::endpoint serverEndpointForTesting() const;

    void start(int64_t sessionId);
    void stop();
    bool isStopped() const;
    void tick();
    void sendCallData();
    void reportCallStatus(const VRLRealTimeCallStatusSample& status);
    void reportCpuStatus(int32_t total, int32_t self, int32_t timeUsage);
    void reportGpuStatus(int32_t total, int32_t self);

    // Record builders (steps of tick and sendCallData), public for tests.
    std::shared_ptr<VRLQRealTimeXLAModel> doXLAInfo();
    std::shared_ptr<VRLQRealTimeCallStatusModel> doCallstatusInfo();
    std::shared_ptr<VRLQRealTimeCPUDataModel> doCpuInfo();
    std::shared_ptr<VRLQRealTimeCPUDataModel> doGpuInfo();
    std::shared_ptr<VRLQRealTimeCallDataModel> doCallDataInfo();
    // Compresses and sends one JSON text.
    void send(const std::string& text);

    // The reply handler: checks the sender and the reply, logs refusals.
    static void handleReply(const uint8_t* data, size_t size, const boost::asio::ip::udp::endpoint& from,
                            const boost::asio::ip::udp::endpoint& server);

private:
    template <class Record>
    void fillHeader(Record& r, int32_t type) VRL_REQUIRES(mutex_);
    void sendRecord(const nlohmann::json& j);

    mutable vrl::RecursiveMutex mutex_;
    boost::asio::ip::udp::endpoint server_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLReportDatagramPort> socket_ VRL_GUARDED_BY(mutex_);
    VRLReportDatagramPortFactory factory_ VRL_GUARDED_BY(mutex_);
    VRLCallQuality* quality_ VRL_GUARDED_BY(mutex_) = nullptr;
    bool stopped_ VRL_GUARDED_BY(mutex_) = true;
    uint32_t tickCount_ VRL_GUARDED_BY(mutex_) = 0;
    std::atomic<uint32_t> nextId_{0};
    OXMetrixItemHistoryAccumulator score_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator ld_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator lu_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator jc_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator rtt_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator bwu_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator bwd_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator jlr_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator localRtt_ VRL_GUARDED_BY(mutex_) {true, false};
    OXMetrixItemHistoryAccumulator localLoss_ VRL_GUARDED_BY(mutex_) {true, false};
    int32_t reachableSamples_ VRL_GUARDED_BY(mutex_) = 0;
    int32_t samples_ VRL_GUARDED_BY(mutex_) = 0;
    OXMetrixItemHistoryAccumulator cpuTotal_ VRL_GUARDED_BY(mutex_) {false, false};
    OXMetrixItemHistoryAccumulator cpuSelf_ VRL_GUARDED_BY(mutex_) {false, false};
    OXMetrixItemHistoryAccumulator cpuTime_ VRL_GUARDED_BY(mutex_) {false, false};
    OXMetrixItemHistoryAccumulator gpuTotal_ VRL_GUARDED_BY(mutex_) {false, false};
    OXMetrixItemHistoryAccumulator gpuSelf_ VRL_GUARDED_BY(mutex_) {false, false};
};
