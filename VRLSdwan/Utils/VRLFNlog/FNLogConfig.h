#pragma once
// Configuration of the logger engine: its channels and their devices, as read
// from a configuration text by FNLog::ParseLogger (FNLogParser.h).

#include <cstdint>

namespace FNLog {

constexpr int kMaxChannels = 2;
constexpr int kMaxDevices = 20;
constexpr int kMaxFileTemplate = 48;
constexpr int kMaxDirectory = 198;

enum ChannelType : int { CHANNEL_ASYNC = 0, CHANNEL_SYNC = 1 };
enum DeviceOutType : int { DEVICE_OUT_NULL = 0, DEVICE_OUT_SCREEN = 1, DEVICE_OUT_FILE = 2, DEVICE_OUT_UDP = 3 };

enum Priority : int {
    PRIORITY_TRACE = 0,
    PRIORITY_DEBUG = 1,
    PRIORITY_INFO = 2,
    PRIORITY_WARN = 3,
    PRIORITY_ERROR = 4,
    PRIORITY_ALARM = 5,
    PRIORITY_FATAL = 6,
    PRIORITY_MAX = 7,
};

struct DeviceConfig {
    int device_id = 0;
    int out_type = DEVICE_OUT_NULL;
    bool enabled = false;
    long long priority = 0;
    long long category = 0;
    long long category_extend = 0;
    char file_template[kMaxFileTemplate + 1] = {};
    char directory[kMaxDirectory + 1] = {};
    long long limit_size = 0;
    long long rollback = 0;
    // IPv4 address and port, both in network byte order.
    long long udp_addr = 0;
    long long udp_port = 0;
};

struct ChannelConfig {
    int channel_id = 0;
    int channel_type = CHANNEL_ASYNC;
    long long priority = 0;
    long long category = 0;
    long long category_extend = 0;
    int device_size = 0;
    DeviceConfig devices[kMaxDevices];
};

struct LoggerConfig {
    bool hot_update = false;
    int channel_size = 0;
    ChannelConfig channels[kMaxChannels];
};

}  // namespace FNLog
