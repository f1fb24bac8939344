#pragma once
// One blocking record stream of the sound server: 16-bit mono PCM from a
// named source (a microphone, or a sink's monitor) at a chosen rate.

#include <cstddef>
#include <string>

struct pa_simple;

class PulseRecordStream {
public:
    PulseRecordStream() = default;
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // `fragment_bytes` is the piece the server sends at once (latency).
    bool open(const std::string& source, int sample_rate, size_t fragment_bytes, std::string* why = nullptr);
    // Waits until `bytes` bytes were read; false when the stream broke.
    bool read(char* data, size_t bytes);
    void close();
    bool isOpen() const { return stream_ != nullptr; }

private:
    pa_simple* stream_ = nullptr;
};
