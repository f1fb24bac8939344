#pragma once
// Test stand-in for the stream's conversion: averages the channels to mono
// and picks the nearest input sample for each output sample. A script makes
// it fail or records what the stream asked of it.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/OXExternalAudioStreamImpl.h"

namespace vrltest {

struct ConverterScript {
    // resample answers -1 from this call on (counting from 1); 0: never.
    int failFromCall = 0;
    // Calls as text, in order: "size <n>", "init <out>/<ch> <in>/<ch>",
    // "resample <bytes>", "clean", "close", "volume <v>".
    std::vector<std::string> calls;
    std::mutex lock;

    void record(const std::string& s) {
        std::lock_guard<std::mutex> lk(lock);
        calls.push_back(s);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lk(lock);
        return calls;
    }
};

class ScriptedAudioConverter : public OXExternalAudioStreamImpl {
public:
    explicit ScriptedAudioConverter(ConverterScript& script) : script_(script) {}

    void make_sure_buffer_size(size_t bytes) override {
        script_.record("size " + std::to_string(bytes));
        if (out_.size() < bytes) out_.resize(bytes);
    }
    void init_resample(int outRate, int outChannels, int inRate, int inChannels) override {
        script_.record("init " + std::to_string(outRate) + "/" + std::to_string(outChannels) + " " +
                       std::to_string(inRate) + "/" + std::to_string(inChannels));
        outRate_ = outRate;
        inRate_ = inRate;
        inChannels_ = inChannels;
        inited_ = outRate > 0 && inRate > 0 && inChannels > 0 && outChannels == 1;
    }
    int resample(size_t outCapacity, const uint8_t* data, size_t bytes) override {
        script_.record("resample " + std::to_string(bytes));
        ++resampleCalls_;
        if (!inited_ || (script_.failFromCall > 0 && resampleCalls_ >= script_.failFromCall)) return -1;
        const size_t frames = bytes / 2 / inChannels_;
        const size_t outFrames = frames * outRate_ / inRate_;
        if (outFrames * 2 > out_.size()) return -1;
        for (size_t i = 0; i < outFrames; ++i) {
            const size_t src = i * inRate_ / outRate_;
            int sum = 0;
            for (int c = 0; c < inChannels_; ++c) {
                int16_t v;
                std::memcpy(&v, data + (src * inChannels_ + c) * 2, 2);
                sum += v;
            }
            const int16_t mono = static_cast<int16_t>(sum / inChannels_);
            std::memcpy(out_.data() + i * 2, &mono, 2);
        }
        return static_cast<int>(outFrames * 2);
    }
    bool resample_inited() override { return inited_; }
    void applyVolume() override {}
    bool setVolume(float v) override {
        script_.record("volume " + std::to_string(static_cast<int>(v * 100)));
        return true;
    }
    const uint8_t* getBufferPtr() const override { return out_.data(); }
    bool isValid() const override { return !closed_; }
    void clean() override { script_.record("clean"); }
    void close() override {
        script_.record("close");
        closed_ = true;
    }

private:
    ConverterScript& script_;
    std::vector<uint8_t> out_;
    int outRate_ = 0;
    int inRate_ = 0;
    int inChannels_ = 0;
    bool inited_ = false;
    bool closed_ = false;
    int resampleCalls_ = 0;
};

}  // namespace vrltest
