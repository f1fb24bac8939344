/*
 * Turns FFmpeg's log callbacks into lines of the kit's log and keeps the latest pieces for later
 * questions. A line first has to pass the level, the ignore switch and the module name of its
 * context. It is then formatted into fixed process-wide buffers and tested once more on its text
 * before it is logged as an error. The getters read what those buffers still hold, so their
 * answers outlast the call that filled them.
 */
#include "OXKit/base/FFmpegLogBridge.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

std::atomic<bool> g_ox_ignore_ff_log{false};

namespace {

constexpr size_t kPrefixCapacity = 100;
constexpr size_t kDescCapacity = 1024;
constexpr const char* kIgnoreModule = "mjpeg";
constexpr const char* kIgnoreContent = "APP fields";

// FFmpeg logs from decoder pool threads, encoder workers, capture and
// recording threads at once; one lock keeps the buffers whole.
vrl::Mutex g_bridgeMutex;
char g_prefixParent[kPrefixCapacity] VRL_GUARDED_BY(g_bridgeMutex) = {0};
char g_prefixItem[kPrefixCapacity] VRL_GUARDED_BY(g_bridgeMutex) = {0};
char g_descBuffer[kDescCapacity] VRL_GUARDED_BY(g_bridgeMutex) = {0};
char g_lastModule[kPrefixCapacity] VRL_GUARDED_BY(g_bridgeMutex) = {0};
std::atomic<bool> g_bridgeInstalled{false};

// A null name passes, and must be tested first because strcmp cannot take one.
bool toLog(const char* name) { return name == nullptr || std::strcmp(name, kIgnoreModule) != 0; }

const char* itemName(void* ctx, const AVClass* cls) {
    return cls->item_name ? cls->item_name(ctx) : "NULL";
}

}  // namespace

void set_ffmpeg_log_handle() {
    av_log_set_callback(&ffmpeg_log_handle);
    g_bridgeInstalled.store(true);
}

void reset_ffmpeg_log_handle() {
    // This sets FFmpeg's default callback, not whichever one was active before the bridge went in.
    av_log_set_callback(&av_log_default_callback);
    g_bridgeInstalled.store(false);
}

bool ffmpeg_log_handle_installed() { return g_bridgeInstalled.load(); }

void ffmpeg_log_handle(void* context, int level, const char* format, va_list args) {
    // FFmpeg's levels grow with verbosity: AV_LOG_FATAL (8) and AV_LOG_ERROR (16) go on,
    // AV_LOG_WARNING (24) returns here.
    if (level > AV_LOG_ERROR) return;
    if (g_ox_ignore_ff_log.load(std::memory_order_relaxed)) return;
    if (format == nullptr) return;

    vrl::LockGuard lk(g_bridgeMutex);
    // An FFmpeg context starts with a pointer to its AVClass, so the context is read as a pointer
    // to that pointer.
    const AVClass* cls = context ? *static_cast<const AVClass* const*>(context) : nullptr;
    if (cls) {
        // The offset is 0 for a class without a parent link; otherwise it is the byte distance
        // from the context to the field holding the parent's pointer.
        if (cls->parent_log_context_offset) {
            void* parent =
                *reinterpret_cast<void**>(static_cast<uint8_t*>(context) + cls->parent_log_context_offset);
            const AVClass* parentCls = parent ? *static_cast<const AVClass* const*>(parent) : nullptr;
            if (parentCls) {
                const char* name = itemName(parent, parentCls);
                if (toLog(name)) std::snprintf(g_prefixParent, kPrefixCapacity, "[%s @ %p] ", name, parent);
            }
        }
        const char* name = itemName(context, cls);
        if (!toLog(name)) return;
        std::snprintf(g_prefixItem, kPrefixCapacity, "[%s @ %p] ", name, context);
    }

    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and the caller's list stays usable.
    va_copy(copy, args);
    // The format is FFmpeg's own, passed through with its arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(g_descBuffer, kDescCapacity, format, copy);
#pragma GCC diagnostic pop
    va_end(copy);

    // The text is tested only after formatting because it may come from the arguments. A line
    // dropped here has already replaced the last message.
    if (std::strstr(g_descBuffer, kIgnoreContent) != nullptr) return;
    VRL_LOGE("%s%s[%d] %s", g_prefixParent, g_prefixItem, level, g_descBuffer);
}

const char* get_ffmpeg_last_error_module() {
    vrl::LockGuard lk(g_bridgeMutex);
    g_lastModule[0] = '\0';
    // With "[h264 @ 0x55] " the name starts after the bracket and ends at the first space, so n is
    // 4 and the result is "h264". A prefix never filled has no bracket and gives "".
    const char* open = std::strchr(g_prefixItem, '[');
    if (open) {
        const char* start = open + 1;
        const char* end = std::strchr(start, ' ');
        const size_t n = end ? static_cast<size_t>(end - start) : std::strlen(start);
        const size_t take = n < kPrefixCapacity - 1 ? n : kPrefixCapacity - 1;
        std::memcpy(g_lastModule, start, take);
        g_lastModule[take] = '\0';
    }
    return g_lastModule;
}

const char* get_ffmpeg_last_error_string() { return g_descBuffer; }
