/*
 * Holds a call's report data as two plain structs, one for identity, device and session facts and
 * one for measured figures. Neither has a lock of its own, so the owner must guard access. The
 * default values are also the cleared state: VRLCallQuality resets both by assigning a fresh
 * object.
 */
#pragma once
// The description of a call that heads every call-data report, and the
// block of figures behind the report's "important" section.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/CorP2PInfo.h"
#include "VRLKit/CallQuality/VRLCallQualityRecords.h"
#include "VRLKit/CallQuality/VRLPublicIndicator.h"

struct VRLCallDescription {
    // At most this many GPU texts are reported.
    static constexpr size_t kMaxGpus = 3;

    std::string appId;
    // CPU text, a semicolon, then the first GPU text if there is one.
    std::string phoneName;
    std::string appVersion;
    std::string phoneVersion;
    std::string audioCoding;
    std::string videoCoding;
    std::string network;
    std::string platform;
    std::string sdkVersion;
    std::string uid;
    std::string uuid;
    std::string countryCode;
    // Filled from the device's get_os_bit, not from its version text.
    int32_t os = 0;
    int32_t denoiseLevel = 0;
    int64_t sessionId = 0;
    // Wall-clock milliseconds, like the end time; 0 until set.
    int64_t sessionStartTime = 0;
    int64_t sessionEndTime = 0;
    std::vector<std::string> relayList;
    std::vector<std::string> gpuList;
    std::string triggerUid;
    int32_t mediaType = 0;
    int32_t subType = 0;
    std::string screenSize;
    float screenRate = 0;
};

struct VRLNetworkImportantIndicators {
    VRLPublicIndicator outLostRate;
    VRLPublicIndicator inLostRate;
    VRLPublicIndicator outRtt;
    VRLPublicIndicator inRtt;
    VRLPublicIndicator outBandwidth;
    VRLPublicIndicator inBandwidth;
    VRLMinMaxAvgMedIndicator audioStallDuration;
    VRLMinMaxAvgMedIndicator videoStallDuration;
    VRLPublicIndicator audioOutputBitrate;
    VRLPublicIndicator mainOutputBitrate;
    VRLPublicIndicator mainOutputFrameRate;
    std::string mainLargestSize;
    std::string mainSmallestSize;
    VRLPublicIndicator thumbOutputBitrate;
    VRLPublicIndicator thumbOutputFrameRate;
    std::string thumbLargestSize;
    std::string thumbSmallestSize;
    double sendRedundantRate = 0;
    VRLMinMaxAvgMedIndicator jitterLength;
    VRLMinMaxAvgMedIndicator audioStallInterval;
    VRLMinMaxAvgMedIndicator videoStallInterval;
    VRLMinMaxAvgMedIndicator jitterBufferLossRate;
    VRLMinMaxAvgMedIndicator skippedFrameRate;
    VRLPublicIndicator mainEncodeCost;
    VRLPublicIndicator thumbEncodeCost;
    VRLMinMaxAvgMedIndicator decodeCost;
    VRLPublicIndicator totalCpu;
    VRLPublicIndicator selfCpu;
    // Goes up by one for each CPU sample in which the total or the own reading is above 80.
    int64_t secondsOver80 = 0;
    // Copying the struct copies only this pointer, so the copies share one CorP2PInfo, which does
    // its own locking. A newly built block gets a new one.
    std::shared_ptr<CorP2PInfo> p2pInfo = std::make_shared<CorP2PInfo>();
    std::map<int64_t, VRLOtherImportantIndicators> members;
};
