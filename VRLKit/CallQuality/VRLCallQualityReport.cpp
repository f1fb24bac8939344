// The call-data report document: the figures computed before each report
// and the four sections written from them.

#include <sstream>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using nlohmann::json;

namespace {

// Scales a quotient to percent: 0.025 becomes 2.5.
constexpr double kPercent = 100.0;

// Goes through reportMinMaxAvgMedData, so a median within kZeroMedian of zero shows up as the
// average here too.
json summaryOf(const VRLPublicIndicator& indicator) {
    json j = json::object();
    VRLCallQuality::reportMinMaxAvgMedData(j, indicator);
    return j;
}

// A group writes the summaries of the members' medians, maxima and averages.
json groupOf(const VRLMinMaxAvgMedIndicator& group) {
    // calHistoryData also fills group.minimum, but the report has no key for it.
    return {{"median", summaryOf(group.median)},
            {"max", summaryOf(group.maximum)},
            {"average", summaryOf(group.average)}};
}

json truncated(const std::vector<double>& values) {
    json a = json::array();
    // The cast drops the fraction instead of rounding: 349.9 is written as 349.
    for (const double v : values) a.push_back(static_cast<int64_t>(v));
    return a;
}

json intervals(const std::vector<double>& values) {
    // The array starts with -1, so it is not empty even without intervals: {1200.7, 300} gives
    // [-1, 1200, 300], and an empty list gives [-1].
    json a = json::array({-1});
    for (const double v : values) a.push_back(static_cast<int64_t>(v));
    return a;
}

// Summarises the raw list into `target` and returns the JSON of that summary. With an empty list
// calVRLPublicIndicator changes nothing, so the JSON shows whatever `target` already held, which
// is zeros for a fresh indicator.
json filledFrom(const std::vector<double>& values, VRLPublicIndicator& target) {
    OXMetrixItemHistoryAccumulator acc(false, false);
    for (const double v : values) acc.add_double(v);
    calVRLPublicIndicator(target, acc);
    return summaryOf(target);
}

}  // namespace

// ---- writers ---------------------------------------------------------------------------

void VRLCallQuality::reportMinMaxAvgMedData(json& object, const VRLPublicIndicator& indicator) {
    object["median"] = indicator.reportedMedian();
    object["average"] = indicator.average;
    object["min"] = indicator.minimum;
    object["max"] = indicator.maximum;
}

void VRLCallQuality::reportMinMaxAvgData(json& array, const VRLSubNetworkIndicator& indicator) {
    // The three pairs become one object appended to `array`, so entries stay in the order of the
    // calls.
    array.push_back({{"average", indicator.average}, {"min", indicator.minimum}, {"max", indicator.maximum}});
}

// The ratio is seconds over milliseconds, as the service has always received
// it; a session without a positive length has no ratio (integer 0).
void VRLCallQuality::reportCpuGreater80(json& object, int64_t secondsOver80) {
    int64_t start = 0, end = 0;
    {
        // Both times are copied under one lock so that they belong to the same description. The
        // lock is taken here, so a caller should not already hold figuresLock_.
        vrl::LockGuard lk(figuresLock_);
        start = description_.sessionStartTime;
        end = description_.sessionEndTime;
    }
    if (secondsOver80 != 0 && end > start) {
        // 30 seconds over 80 in a session of 60000 ms give 30 * 100 / 60000 = 0.05.
        object["ratio_80"] = static_cast<double>(secondsOver80) * kPercent / static_cast<double>(end - start);
    } else {
        object["ratio_80"] = 0;
    }
}

// ---- cross-member history ------------------------------------------------------------

void VRLCallQuality::addHistoryData(double min, double max, double median, double average) {
    // Takes figuresLock_ while calCallData may hold audioLock_, videoLock_ or importantLock_.
    // Those three are therefore the outer locks; taking one of them while holding figuresLock_
    // would invert the order and could deadlock.
    vrl::LockGuard lk(figuresLock_);
    historyMin_.add_double(min);
    historyMax_.add_double(max);
    historyAvg_.add_double(average);
    // Uses the same threshold as reportedMedian(): a median of 0 with an average of 12.5 enters
    // the median history as 12.5.
    const bool nearZero = median > -VRLPublicIndicator::kZeroMedian && median < VRLPublicIndicator::kZeroMedian;
    historyMedian_.add_double(nearZero ? average : median);
}

// The four history accumulators are shared by all groups that calCallData builds. They have to be
// emptied before each group, or the samples of the previous quantity would be mixed into the next
// one.
void VRLCallQuality::clearHistoryData() {
    vrl::LockGuard lk(figuresLock_);
    historyMin_.clean();
    historyMax_.clean();
    historyAvg_.clean();
    historyMedian_.clean();
}

// Last step of the sequence clearHistoryData, addHistoryData per record, calHistoryData. An
// accumulator without samples leaves its part of the group as it was. The history is not emptied
// here.
void VRLCallQuality::calHistoryData(VRLMinMaxAvgMedIndicator& group) {
    vrl::LockGuard lk(figuresLock_);
    calVRLPublicIndicator(group.median, historyMedian_);
    calVRLPublicIndicator(group.average, historyAvg_);
    calVRLPublicIndicator(group.minimum, historyMin_);
    calVRLPublicIndicator(group.maximum, historyMax_);
}

namespace {

// Adds one record's list to the history when it has samples.
template <class AddFn>
void addListHistory(const std::vector<double>& values, AddFn add) {
    // First of two stages: the list is reduced to four figures, which then count as one sample
    // each in the cross-member history. Lists {100, 300} and {50} add maxima 300 and 50 and
    // averages 200 and 50, so a member with many stalls weighs no more than one with few. An empty
    // list adds nothing, so it cannot pull the figures towards zero.
    OXMetrixItemHistoryAccumulator acc(false, false);
    for (const double v : values) acc.add_double(v);
    if (acc.count() > 0) add(acc.min_double(), acc.max_double(), acc.median(), acc.avg());
}

}  // namespace

// ---- calCallData --------------------------------------------------------------------------

void VRLCallQuality::fillCatonRates(bool audio) {
    // Rates are gathered here under the record lock and added to the accumulator later under
    // figuresLock_, so this method does not hold both locks at once.
    std::vector<double> rates;
    const auto fill = [&](std::map<int64_t, VRLCatonParam>& records) {
        for (auto& kv : records) {
            auto& r = kv.second;
            // Without session time there is nothing to divide by; such a record keeps its
            // stallRate and stays out of the overall figure.
            if (r.sessionTotal <= 0) continue;
            // 1500 ms of stalls in 60000 ms of session give 2.5. The rate is also stored in the
            // record, from where reportCalDetailData writes it for the member.
            const double rate = static_cast<double>(r.stallTotal) * kPercent / static_cast<double>(r.sessionTotal);
            r.stallRate = rate;
            rates.push_back(rate);
            // Both format texts take the same four arguments in the same order; a change to one
            // has to be made in the other.
            VRL_LOGI(audio ? "[audio] from:%lld, caton_total_duration:%lld, session_total_time:%lld, caton_rate:%f"
                           : "[video] from:%lld, caton_total_duration:%lld, session_total_time:%lld, caton_rate:%f",
                     static_cast<long long>(kv.first), static_cast<long long>(r.stallTotal),
                     static_cast<long long>(r.sessionTotal), rate);
        }
    };
    if (audio) {
        vrl::LockGuard lk(audioLock_);
        fill(audioRecords_);
    } else {
        vrl::LockGuard lk(videoLock_);
        fill(videoRecords_);
    }
    vrl::LockGuard lk(figuresLock_);
    auto& acc = audio ? audioStallRates_ : videoStallRates_;
    for (const double rate : rates) acc.add_double(rate);
    if (acc.count() > 0) calVRLPublicIndicator(audio ? audioStallRate_ : videoStallRate_, acc);
}

// Computes the derived figures that the report sections read, so it has to run before them. It
// moves from quantity to quantity through the shared history accumulators, which makes the order
// of clear, add and calculate within each group essential.
void VRLCallQuality::calCallData() {
    {
        vrl::LockGuard lk(figuresLock_);
        for (const auto& kv : firstVideo_) {
            firstVideoCost_ += kv.second.cost;
            firstVideoRequests_ += kv.second.requests;
            firstVideoSuccesses_ += kv.second.successes;
        }
        // Turns the summed cost into a mean per success: 300 and 500 with two successes give 400.
        // Without a success the division is skipped.
        if (firstVideoSuccesses_ > 0) firstVideoCost_ /= firstVideoSuccesses_;
    }
    fillCatonRates(true);
    fillCatonRates(false);
    {
        vrl::LockGuard lk(importantLock_);
        auto& imp = important_;
        const std::pair<VRLPublicIndicator*, OXMetrixItemHistoryAccumulator*> local[] = {
            {&imp.outBandwidth, &outBandwidthAcc_}, {&imp.inBandwidth, &inBandwidthAcc_},
            {&imp.outRtt, &outRttAcc_},             {&imp.inRtt, &inRttAcc_},
            {&imp.outLostRate, &outLossAcc_},       {&imp.inLostRate, &inLossAcc_}};
        for (const auto& p : local) {
            // Needs both a value stored by the owner (`unset` false) and samples in the
            // accumulator; otherwise the indicator stays as it is.
            if (!p.first->unset && p.second->count() > 0) calVRLPublicIndicator(*p.first, *p.second);
        }
    }

    // Wraps the member function so that the free template addListHistory can call it.
    const auto add = [this](double mn, double mx, double med, double avg) { addHistoryData(mn, mx, med, avg); };
    // Collects one list of every stall record into the history and fills the
    // group; `always` groups are filled even without records.
    const auto stallGroup = [&](bool audio, bool durations, VRLMinMaxAvgMedIndicator VRLNetworkImportantIndicators::*g,
                                bool always) {
        clearHistoryData();
        bool any = false;
        const auto collect = [&](const std::map<int64_t, VRLCatonParam>& records) {
            // Tells whether there are records, not whether their lists hold samples.
            any = !records.empty();
            for (const auto& kv : records) {
                const auto& r = kv.second;
                // The two flags choose one of the four lists of a record, so a single lambda
                // serves audio and video, durations and intervals.
                const auto& list = audio ? (durations ? r.audioStallDurations : r.audioStallIntervals)
                                         : (durations ? r.videoStallDurations : r.videoStallIntervals);
                addListHistory(list, add);
            }
        };
        if (audio) {
            vrl::LockGuard lk(audioLock_);
            collect(audioRecords_);
        } else {
            vrl::LockGuard lk(videoLock_);
            collect(videoRecords_);
        }
        // The record lock has been released by now. importantLock_ is taken first and
        // calHistoryData takes figuresLock_ inside it, the same nesting as in memberGroup below.
        if (always || any) {
            vrl::LockGuard lk(importantLock_);
            calHistoryData(important_.*g);
        }
    };
    stallGroup(true, true, &VRLNetworkImportantIndicators::audioStallDuration, true);
    stallGroup(false, true, &VRLNetworkImportantIndicators::videoStallDuration, true);
    stallGroup(true, false, &VRLNetworkImportantIndicators::audioStallInterval, false);
    stallGroup(false, false, &VRLNetworkImportantIndicators::videoStallInterval, false);

    // Copied out beforehand so that the block below can work on the important figures without
    // taking figuresLock_ for this value.
    int64_t outTotal = 0;
    {
        vrl::LockGuard lk(figuresLock_);
        outTotal = outTotal_;
    }
    {
        vrl::LockGuard lk(importantLock_);
        auto& imp = important_;
        // Count times average restores the sum of the samples, for audio, thumb and main output in
        // turn.
        const double d1 = imp.audioOutputBitrate.count * imp.audioOutputBitrate.average;
        const double d2 = imp.thumbOutputBitrate.count * imp.thumbOutputBitrate.average;
        const double d3 = imp.mainOutputBitrate.count * imp.mainOutputBitrate.average;
        const double total = d1 + d2 + d3;
        if (total > 0) {
            VRL_LOGI("total_output_data1:%lf, total_output_data2:%lf, total_output_data3:%lf, total_output_data:%lf, "
                     "total:%lld",
                     d1, d2, d3, total, static_cast<long long>(outTotal));
            // The counted outgoing total as a percentage of the summed output figures: 1200
            // against 1000 gives 120, so values above 100 are possible. With a sum of zero the
            // previous rate stays.
            imp.sendRedundantRate = static_cast<double>(outTotal) / total * kPercent;
        }

        using Member = VRLOtherImportantIndicators;
        // The block is passed in: the lambda runs while the caller holds its lock.
        const auto memberGroup = [&](const std::map<int64_t, Member>& members, std::vector<double> Member::*list,
                                     VRLMinMaxAvgMedIndicator& group) {
            // The member pointer `list` picks the quantity, so the three calls below share this
            // code. The history calls lock figuresLock_ themselves and must not try to take
            // importantLock_, which is already held.
            clearHistoryData();
            for (const auto& kv : members) addListHistory(kv.second.*list, add);
            if (!members.empty()) calHistoryData(group);
        };
        memberGroup(imp.members, &Member::jitterLengths, imp.jitterLength);
        memberGroup(imp.members, &Member::jitterBufferLossRates, imp.jitterBufferLossRate);
        memberGroup(imp.members, &Member::skippedFrameRates, imp.skippedFrameRate);
        // Decode cost arrives as a finished summary per member, not as a list, so its four figures
        // go straight into the history without the reduction addListHistory does.
        clearHistoryData();
        for (const auto& kv : imp.members) {
            const auto& c = kv.second.decodeCost;
            addHistoryData(c.minimum, c.maximum, c.median, c.average);
        }
        if (!imp.members.empty()) calHistoryData(imp.decodeCost);
    }
}

// ---- sections ------------------------------------------------------------------------------

void VRLCallQuality::reportCalDesData(json& doc, bool isStart) {
    // One clock reading serves both reportTime_ and the document's "report_time", so the two
    // agree.
    const int64_t now = vrl::KitClock::wallMs();
    VRLCallDescription d;
    {
        vrl::LockGuard lk(figuresLock_);
        // Working on a copy keeps the lock short; the JSON is built without it.
        d = description_;
        reportTime_ = now;
    }
    json c = json::object();
    c["uuid"] = d.uuid;
    c["appid"] = d.appId;
    c["sessionid"] = d.sessionId;
    c["session_start_time"] = d.sessionStartTime;
    c["session_end_time"] = d.sessionEndTime;
    c["phone_name"] = d.phoneName;
    c["app_version"] = d.appVersion;
    c["phone_version"] = d.phoneVersion;
    c["countrycode"] = d.countryCode;
    c["sdk_version"] = d.sdkVersion;
    c["network"] = d.network;
    c["audio_coding"] = d.audioCoding;
    c["video_coding"] = d.videoCoding;
    c["platform"] = d.platform;
    c["uid"] = d.uid;
    c["triggerUid"] = d.triggerUid;
    c["denoise_level"] = d.denoiseLevel;
    c["os"] = d.os;
    c["mediaType"] = d.mediaType;
    c["subType"] = d.subType;
    c["screen_size"] = d.screenSize;
    c["screen_rate"] = static_cast<double>(d.screenRate);
    // Keys count from 1: two entries give "gpu1" and "gpu2". Entries beyond kMaxGpus are left out,
    // and an empty list writes no key.
    for (size_t i = 0; i < d.gpuList.size() && i < VRLCallDescription::kMaxGpus; ++i) {
        c["gpu" + std::to_string(i + 1)] = d.gpuList[i];
    }
    if (!d.relayList.empty()) c["relay_list"] = d.relayList;
    doc["report_position"] = isStart ? "start" : "end";
    // The object is moved into the document, so nothing may be added to `c` after this.
    doc["condition"] = std::move(c);
    doc["report_time"] = static_cast<uint64_t>(now);
}

void VRLCallQuality::reportCalCoreData(json& doc) {
    // Held for the whole section because the members are read directly. The helpers called here,
    // summaryOf and reportMinMaxAvgData, take no lock; reportCpuGreater80 does, so it does not
    // belong in this section.
    vrl::LockGuard lk(figuresLock_);
    json core = json::object();
    core["join_session"] = {{"cost_time", joinCost_}, {"success", joinSuccess_}};
    core["first_request_video"] = {
        {"cost_time", firstVideoCost_}, {"success", firstVideoSuccesses_}, {"request", firstVideoRequests_}};
    core["audio_caton_rate"] = summaryOf(audioStallRate_);
    core["video_caton_rate"] = summaryOf(videoStallRate_);
    core["traffic"] = {{"in", {{"average", inAverage_}, {"total", inTotal_}, {"max", inMax_}}},
                       {"out", {{"average", outAverage_}, {"total", outTotal_}, {"max", outMax_}}},
                       {"p2pin", {{"total", p2pInTotal_}}},
                       {"p2pforwardout", {{"total", p2pForwardOutTotal_}}}};
    json quality = json::object();
    // "sub" exists only when the series has entries, while "total" is written in either case.
    if (!netQualitySeries_.empty()) {
        json sub = json::array();
        for (const auto& e : netQualitySeries_) reportMinMaxAvgData(sub, e);
        quality["sub"] = std::move(sub);
    }
    quality["total"] = summaryOf(netQuality_);
    core["network_quality"] = std::move(quality);
    doc["core"] = std::move(core);
}

void VRLCallQuality::reportCalImpData(json& doc) {
    // The section is written from its own copy of the block, so figures that arrive meanwhile
    // cannot mix into it and importantLock_ is not needed below.
    const VRLNetworkImportantIndicators imp = importantBlock();
    json i = json::object();
    i["network_quality"] = {{"in",
                             {{"lost_package_rate", summaryOf(imp.inLostRate)},
                              {"rtt", summaryOf(imp.inRtt)},
                              {"bandwidth", summaryOf(imp.inBandwidth)}}},
                            {"out",
                             {{"lost_package_rate", summaryOf(imp.outLostRate)},
                              {"rtt", summaryOf(imp.outRtt)},
                              {"bandwidth", summaryOf(imp.outBandwidth)}}}};
    i["audio_caton_duration"] = groupOf(imp.audioStallDuration);
    i["video_caton_duration"] = groupOf(imp.videoStallDuration);
    i["audio_output"] = {{"bit_rate", summaryOf(imp.audioOutputBitrate)}};
    i["video_output"] = {{"thumb",
                          {{"frame_rate", summaryOf(imp.thumbOutputFrameRate)},
                           {"bit_rate", summaryOf(imp.thumbOutputBitrate)},
                           {"size", {{"min", imp.thumbSmallestSize}, {"max", imp.thumbLargestSize}}}}},
                         {"main",
                          {{"frame_rate", summaryOf(imp.mainOutputFrameRate)},
                           {"bit_rate", summaryOf(imp.mainOutputBitrate)},
                           {"size", {{"min", imp.mainSmallestSize}, {"max", imp.mainLargestSize}}}}}};
    i["send_redundant_rate"] = imp.sendRedundantRate;
    i["jitter_state"] = groupOf(imp.jitterLength);
    i["audio_caton_interval"] = groupOf(imp.audioStallInterval);
    i["video_caton_interval"] = groupOf(imp.videoStallInterval);
    i["jitter_buffer_loss_rate"] = groupOf(imp.jitterBufferLossRate);
    i["video_skip_frame_rate"] = groupOf(imp.skippedFrameRate);
    i["video_encode_cost_time"] = {{"thumb", summaryOf(imp.thumbEncodeCost)}, {"main", summaryOf(imp.mainEncodeCost)}};
    i["video_decode_cost_time"] = groupOf(imp.decodeCost);
    json cpu = {{"total", summaryOf(imp.totalCpu)}, {"total_self", summaryOf(imp.selfCpu)}};
    // Adds "ratio_80" beside the two summaries, so it has to run before `cpu` is moved.
    reportCpuGreater80(cpu, imp.secondsOver80);
    i["cpu_usage"] = std::move(cpu);
    // A default-made json is null, so "p2pInfo" is present as null when there is no info.
    json p2p;
    if (imp.p2pInfo) to_json(p2p, *imp.p2pInfo);
    i["p2pInfo"] = std::move(p2p);
    doc["important"] = std::move(i);
}

void VRLCallQuality::reportCalDetailData(json& doc) {
    // The three models are stopped before any of their results is read in the loop below.
    rttModel.stop();
    audioCatonModel.stop();
    videoCatonModel.stop();

    // The loop runs over a copy, so detailLock_ is not held while the other per-member records are
    // fetched. The summaries computed on the copy are written back at the end of each pass.
    std::map<int64_t, VRLNetworkDetailParam> details;
    {
        vrl::LockGuard lk(detailLock_);
        details = details_;
    }
    std::ostringstream counts;
    json list = json::array();
    for (auto& kv : details) {
        const int64_t uid = kv.first;
        auto& d = kv.second;
        json entry = json::object();
        entry["uid"] = uid;
        entry["start_time"] = static_cast<uint64_t>(d.startTime);
        const auto rtt = rttModel.result(uid);
        const auto audio = audioCatonModel.result(uid);
        const auto video = videoCatonModel.result(uid);
        entry["XLA_RTT"] = rtt;
        entry["XLA_audio_caton"] = audio;
        entry["XLA_video_caton"] = video;
        // Counted before the check below, so the log line also covers members that do not get into
        // the list.
        counts << uid << " : " << rtt.size() << "," << audio.size() << "," << video.size() << ". ";

        VRLOtherImportantIndicators imp;
        VRLCatonParam a, v;
        // A member needs all three records; if one lookup fails, the entry built so far is
        // discarded.
        if (!importantParam(uid, imp) || !audioCatonParam(uid, a) || !videoCatonParam(uid, v)) continue;
        entry["audioCatonDuration"] = truncated(a.audioStallDurations);
        // Beside the raw list goes its summary. filledFrom also stores it in the copy `d`, from
        // which it is written back below.
        entry["audio_caton_duration"] = filledFrom(a.audioStallDurations, d.audioStallDuration);
        entry["audioCatonInterval"] = intervals(a.audioStallIntervals);
        entry["videoCatonDuration"] = truncated(v.videoStallDurations);
        entry["video_caton_duration"] = filledFrom(v.videoStallDurations, d.videoStallDuration);
        entry["videoCatonInterval"] = intervals(v.videoStallIntervals);
        entry["audio_in"] = {{"bit_rate", summaryOf(d.audioInBitrate)}};
        entry["video_in"] = {{"main",
                              {{"frame_rate", summaryOf(d.videoInFrameRate)},
                               {"bit_rate", summaryOf(d.videoInBitrate)},
                               {"size", {{"min", d.smallestSize}, {"max", d.largestSize}}}}}};
        // Both rates were set by fillCatonRates, hence calCallData has to come before this
        // section.
        entry["audio_caton_rate_float"] = a.stallRate;
        entry["video_caton_rate_float"] = v.stallRate;
        entry["jitter_state"] = filledFrom(imp.jitterLengths, d.jitterState);
        list.push_back(std::move(entry));
        vrl::LockGuard lk(detailLock_);
        // The record is looked up again because it may have been removed since the copy was made.
        // Only the three summaries computed here are stored, so other fields updated in the
        // meantime are not overwritten. The lock ends with the pass.
        const auto it = details_.find(uid);
        if (it != details_.end()) {
            it->second.audioStallDuration = d.audioStallDuration;
            it->second.videoStallDuration = d.videoStallDuration;
            it->second.jitterState = d.jitterState;
        }
    }
    // Without a complete member the document has no "detail" key at all, rather than an empty
    // array.
    if (!list.empty()) doc["detail"] = std::move(list);
    VRL_LOGI("user xla-info count: %s", counts.str().c_str());
}
