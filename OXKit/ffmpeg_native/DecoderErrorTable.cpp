/*
 * Turns an FFmpeg error code into the decoder's next step, one function for refused packets and
 * one for failed pictures. Codes that are no failure are sorted out first, then those counted only
 * some of the time; what remains counts in full, with a first frame handled apart. No state is
 * kept here: the caller owns failCnt and hwIdx and has to carry them from call to call for the
 * limits to work.
 */
#include "OXKit/ffmpeg_native/DecoderErrorTable.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace vrl {
namespace decoder {

ErrorAction onSendError(int ret, bool firstFrame, bool carriesSps, bool hasHw, int& failCnt, int& hwIdx,
                        const Chance& chance) {
    if (ret == AVERROR_EOF) return ErrorAction::kNothing;
    if (ret == AVERROR(EAGAIN)) return ErrorAction::kWaitOutput;
    if (ret == AVERROR(EINVAL) || ret == AVERROR(ENOMEM)) {
        // Counted about every second time, so these codes alone reach the limit of 6 after around
        // 12 errors.
        if (chance(1, 2)) ++failCnt;
        return failCnt >= kSendFailLimit ? ErrorAction::kLimitAskKeyFrame : ErrorAction::kNothing;
    }
    ++failCnt;
    if (!firstFrame) return failCnt >= kSendFailLimit ? ErrorAction::kLimitAskKeyFrame : ErrorAction::kNothing;
    // A software decoder refuses the same bytes the same way in every new
    // context: only a hardware one is worth another try (on the next kind).
    if (carriesSps || !hasHw) return ErrorAction::kRestartAskKeyFrame;
    if (chance(1, 3)) ++hwIdx;
    return ErrorAction::kRetry;
}

ErrorAction onReceiveError(int ret, bool firstFrame, bool carriesSps, bool hasHw, int& failCnt, int& hwIdx,
                           const Chance& chance) {
    if (ret == AVERROR_INPUT_CHANGED || ret == AVERROR_EOF) return ErrorAction::kNothing;
    if (ret == AVERROR(EAGAIN)) return ErrorAction::kWaitOutput;
    if (ret == AVERROR(EINVAL)) {
        if (chance(1, 2)) ++failCnt;
        return failCnt >= kRecvFailLimit ? ErrorAction::kLimit : ErrorAction::kNothing;
    }
    ++failCnt;
    // Only later frames are held to the limit; a failing first frame raises the count too, but
    // leads straight to a restart or a retry.
    if (!firstFrame) return failCnt >= kRecvFailLimit ? ErrorAction::kLimit : ErrorAction::kNothing;
    if (carriesSps || !hasHw) return ErrorAction::kRestartAskKeyFrame;
    if (chance(1, 3)) ++hwIdx;
    return ErrorAction::kRetry;
}

}  // namespace decoder
}  // namespace vrl
