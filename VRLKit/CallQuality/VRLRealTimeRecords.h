/*
 * Declares plain data for the reports: a header, the identifiers that open each body, and a body
 * shape per kind, with GPU sharing the CPU shape. VRLRealTimeReport fills the records, and
 * converting one to JSON calls its to_json overload.
 */
#pragma once
// The records of the real-time quality report, one per report sent, and
// their JSON form.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Report types, the envelope's "type".
enum VRLRealTimeReportType : int32_t {
    VRLRealTimeReportXLA = 1,
    VRLRealTimeReportCallData = 2,
    VRLRealTimeReportCallStatus = 3,
    VRLRealTimeReportCPU = 4,
    // 5 is not used by any type here.
    VRLRealTimeReportGPU = 6,
};

// The envelope's header and the identifiers every body starts with.
struct VRLQRealTimeHeader {
    // Taken from a running counter when the record is built.
    uint64_t id = 0;
    int64_t ts = 0;
    int32_t type = 0;
};
struct VRLQRealTimeBodyIds {
    int64_t s = 0;
    std::string uu;
    std::string u;
    // Equal to ts, except in the XLA record, where it is rounded down to the minute.
    int64_t t = 0;
};

struct VRLQRealTimeXLAModel : VRLQRealTimeHeader {
    struct value {
        // Each rate is its tracker's last window value; it stays 0 when that tracker has no entry
        // for the member.
        float XR = 0;
        float Xa = 0;
        float Xv = 0;
        int64_t u = 0;
    };
    struct body : VRLQRealTimeBodyIds {
        std::vector<value> d;
    };
    body body;
};

struct VRLQRealTimeCallStatusModel : VRLQRealTimeHeader {
    struct value {
        int32_t min = 0;
        int32_t max = 0;
        int32_t average = 0;
    };
    struct detail {
        value score, ld, lu, jc, RTT, bwu, bwd, jlr;
        // Percentage of the samples with networkReachable equal to 1, or 0 without samples.
        int32_t nwr = 0;
        value local_rtt, local_loss;
    };
    struct body : VRLQRealTimeBodyIds {
        detail d;
    };
    body body;
};

struct VRLQRealTimeCallDataModel : VRLQRealTimeHeader {
    struct body : VRLQRealTimeBodyIds {
        bool r = false;
        int32_t c = 0;
    };
    body body;
};

struct VRLQRealTimeCPUDataModel : VRLQRealTimeHeader {
    struct value {
        float min = 0;
        float max = 0;
        float average = 0;
        float median = 0;
    };
    struct detail {
        value total, total_self, time_usage;
    };
    struct body : VRLQRealTimeBodyIds {
        detail d;
    };
    body body;
};

void to_json(nlohmann::json& j, const VRLQRealTimeXLAModel& m);
void to_json(nlohmann::json& j, const VRLQRealTimeCallStatusModel& m);
void to_json(nlohmann::json& j, const VRLQRealTimeCallDataModel& m);
void to_json(nlohmann::json& j, const VRLQRealTimeCPUDataModel& m);
