/*
 * Asks the delegate once per request for its current buffers and adds them sample by sample in 32
 * bits, so clamping happens only after the last input is in.
 */
#include "VRLKit/Audio/VRLAudioMixer.h"

#include <cstdint>
#include <cstring>

namespace {

// Symmetric clamp: -32768 is never written.
constexpr int32_t kMixLimit = 32767;

}  // namespace

bool VRLAudioMixer::requestData(char* data, int bytes) {
    std::vector<shared_const_buffer> inputs;
    // The delegate is asked even when data is null or bytes is below 2.
    if (delegate_) inputs = delegate_->requestDataFromAudioInsOfSize(bytes);
    if (bytes < 2 || !data) return true;
    const int samples = bytes / 2;
    if (inputs.empty()) {
        std::memset(data, 0, static_cast<size_t>(samples) * 2);
        return true;
    }
    for (int i = 0; i < samples; ++i) {
        int32_t sum = 0;
        for (const auto& in : inputs) {
            // A short buffer contributes only the samples it holds.
            if (in.size() < static_cast<size_t>(i + 1) * 2) continue;
            int16_t v;
            std::memcpy(&v, in.data() + 2 * i, sizeof(v));
            sum += v;
        }
        // Two inputs of 20000 add up to 40000 and are written as 32767.
        if (sum >= kMixLimit) sum = kMixLimit;
        if (sum <= -kMixLimit) sum = -kMixLimit;
        const int16_t out = static_cast<int16_t>(sum);
        std::memcpy(data + 2 * i, &out, sizeof(out));
    }
    return true;
}
