/*
 * Wraps PulseAudio's blocking simple API as a mono 16-bit recorder. open connects to a named
 * source, read blocks until the buffer is full, and close, which the destructor also calls, frees
 * the connection.
 */
#include "OXKit/ScreenRecorder/platform/linux/PulseRecordStream.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace {
constexpr char kClientName[] = "OXKit";
constexpr char kStreamName[] = "system audio";
constexpr uint8_t kMono = 1;
}  // namespace

PulseRecordStream::~PulseRecordStream() { close(); }

bool PulseRecordStream::open(const std::string& source, int sample_rate, size_t fragment_bytes, std::string* why) {
    // Reopening drops the old connection first, which would otherwise leak.
    close();
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16LE;
    format.rate = static_cast<uint32_t>(sample_rate);
    format.channels = kMono;
    pa_buffer_attr attr{};
    // The value -1 leaves a setting to the server; only fragsize is chosen here. At 48000 Hz, 20
    // ms is 960 samples or 1920 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(fragment_bytes);
    int error = 0;
    stream_ = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, source.c_str(), kStreamName, &format, nullptr,
                            &attr, &error);
    if (!stream_ && why) *why = pa_strerror(error);
    return stream_ != nullptr;
}

bool PulseRecordStream::read(char* data, size_t bytes) {
    // A failed read keeps the stream, so isOpen stays true until close.
    if (!stream_) return false;
    int error = 0;
    return pa_simple_read(stream_, data, bytes, &error) == 0;
}

void PulseRecordStream::close() {
    if (stream_) pa_simple_free(stream_);
    stream_ = nullptr;
}
