// The parameter-set splitter over any bytes: a key frame from an encoder or a
// peer, in either layout, truncated or with lengths that lie. The input must
// come back unchanged and every unit found must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"

namespace {

constexpr size_t kStartCodeBytes = 4;

void mustBeInside(const std::string& unit, const std::string& input) {
    if (unit.empty()) return;
    if (unit.size() <= kStartCodeBytes) abort();
    if (input.find(unit.substr(kStartCodeBytes)) == std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> copy(data, data + size);
    HEVC_CSD0_Info info;
    NALUnitUtil::splitInfoFromIFrame(copy.data(), copy.size(), info);
    if (!std::equal(copy.begin(), copy.end(), data)) abort();
    const std::string input(reinterpret_cast<const char*>(data), size);
    mustBeInside(info.vps, input);
    mustBeInside(info.sps, input);
    mustBeInside(info.pps, input);
    if (info.sliceOffset >= static_cast<int>(size)) abort();
    // The picture size the decoder reads from the SPS before it makes a context.
    NALUnitUtil::PictureSize picture;
    if (info.sps.size() > kStartCodeBytes)
        NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(info.sps.data()) + kStartCodeBytes,
                                    info.sps.size() - kStartCodeBytes, info.isH264, picture);
    // Every SPS of the frame, as the decoder checks it before FFmpeg gets it.
    NALUnitUtil::announcedPictures(copy.data(), copy.size(), info.isH264);
    std::vector<uint8_t> rewritten(copy);
    NALUnitUtil::lengthPrefixToAnnexB(rewritten.data(), rewritten.size());
    return 0;
}
