#pragma once
// What the decoder does after FFmpeg refuses a packet or a picture. Kept
// apart from the decoder so every row can be checked on its own.

#include <functional>

namespace vrl {
namespace decoder {

enum class ErrorAction {
    kNothing,             // wait for the next frame
    kWaitOutput,          // FFmpeg wants more input first
    kLimit,               // close the context
    kLimitAskKeyFrame,    // close the context and ask the sender for a key frame
    kRetry,               // recreate the context and decode the same frame again
    kRestartAskKeyFrame,  // first frame keeps failing: restart and ask for a key frame
};

constexpr int kSendFailLimit = 6;
constexpr int kRecvFailLimit = 11;

// `chance(one, n)` answers true with probability one/n. `failCnt` and
// `hwIdx` are updated as the row says. A first frame that fails is retried
// on a new context only where a hardware decoder is in use (`hasHw`) and the
// frame brings no SPS of its own (`carriesSps`, read by the decoder before
// FFmpeg got it or not): a software decoder, or any decoder reading the same
// SPS, refuses the same bytes again in every new context (FFmpeg may be
// refusing the size itself). The sender is asked for a new key frame, which
// gets a fresh attempt.
using Chance = std::function<bool(unsigned, unsigned)>;
ErrorAction onSendError(int ret, bool firstFrame, bool carriesSps, bool hasHw, int& failCnt, int& hwIdx,
                        const Chance& chance);
ErrorAction onReceiveError(int ret, bool firstFrame, bool carriesSps, bool hasHw, int& failCnt, int& hwIdx,
                           const Chance& chance);

}  // namespace decoder
}  // namespace vrl
