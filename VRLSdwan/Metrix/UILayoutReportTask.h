/*
 * Holds the state of a cycle that starts in getUILayoutAndReport() and is handed from one method
 * to the next, ending in afterFillUILayout(). Between cycles it remembers the screen size, the
 * last report and how often that was repeated, and the times of the last question to the app and
 * of its answer. Once the session reference has been dropped, a running cycle stops at the next
 * step that fetches it.
 */
#pragma once
// The per-session cycle that reports this member's UI layout to the others
// and chooses, member by member, which video stream it receives.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Metrix/UILayoutSessionPort.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"

// Must be owned by a shared_ptr before a cycle starts, because the callbacks keep the task alive
// through shared_from_this().
class UILayoutReportTask : public std::enable_shared_from_this<UILayoutReportTask> {
public:
    // Receive-queue modes and stream-request keys.
    static constexpr int kModeNone = 0;
    static constexpr int kModeThumb = 1;
    static constexpr int kModeMain = 10;
    static constexpr uint8_t kKeyMain = 1;
    static constexpr uint8_t kKeyThumb = 2;
    static constexpr uint8_t kKeyAudio = 3;

    explicit UILayoutReportTask(std::shared_ptr<UILayoutSessionPort> session);

    void getUILayoutAndReport();
    void fillUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> asked,
                      std::shared_ptr<std::vector<VRLMemberUIStruct_t>> records, std::vector<long long> keptUids);
    void fillUILayoutEx(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> asked,
                        std::shared_ptr<std::vector<VRLMemberUIExStruct_t>> records, std::vector<long long> keptUids);
    void afterFillUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> keptUids);
    // Adds to mainList and thumbList and returns whether it switched the mode of any receive
    // queue.
    bool checkVideoStreamType(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long>& mainList,
                              std::vector<long long>& thumbList, std::vector<long long>& keptUids, int bandwidth);
    void appendVideo(boost::asio::basic_streambuf<>& out, std::vector<long long>& mainList,
                     std::vector<long long>& thumbList, bool changed);
    void appendAudio(boost::asio::basic_streambuf<>& out, int bandwidth);

    // Drops the session reference (the session calls it when it closes).
    void close();

private:
    std::shared_ptr<UILayoutSessionPort> sessionRef() const;
    void storeSize(int width, int height);
    void continueCycle(std::shared_ptr<UILayoutSessionPort> session);

    mutable vrl::Mutex mutex_;  // answers may arrive on other threads while a cycle runs
    std::shared_ptr<UILayoutSessionPort> session_ VRL_GUARDED_BY(mutex_);
    int uiWidth_ VRL_GUARDED_BY(mutex_) = 0;
    int uiHeight_ VRL_GUARDED_BY(mutex_) = 0;
    // Server time at which the size was stored; 0 until the first one arrives.
    int64_t uiSizeTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastReportTime_ VRL_GUARDED_BY(mutex_) = 0;
    // Repeats of the report since the layout last changed; it sets the gap before the next one.
    int reportBackoff_ VRL_GUARDED_BY(mutex_) = 0;
    shared_const_buffer lastReportData_ VRL_GUARDED_BY(mutex_);
    int cycleCount_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastAskTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastCallbackTime_ VRL_GUARDED_BY(mutex_) = 0;
};
