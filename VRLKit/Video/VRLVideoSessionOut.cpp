/*
 * Turns the captured images of one local stream, main or thumb, into numbered encoded frames. For
 * each image processNewVideoCaptureData derives a frame rate from the suggested bitrate, lowers it
 * under load, decides whether the image is used, and brings bitrate and size up to date before
 * encoding. Frames return through encodeOutput, which feeds the metric and the key-frame history.
 * Once per tick onTick compares real output with the target and adjusts the multiplier and
 * half-size hint that the following images use. The encoder can be exchanged while images flow, so
 * it is read under the mutex through currentEncoder, and work is done on that copy.
 */
#include "VRLKit/Video/VRLVideoSessionOut.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUnits.h"

namespace {

constexpr int kSeqRange = 1000;
// The transport suggests this when nobody watches the stream.
constexpr int kNobodyWatchesBitrate = 12;
// These two replace a suggestion of 12, for the thumb and the main stream.
constexpr int kThumbNobodyWatchesBitrate = 24;
constexpr int kMainNobodyWatchesBitrate = 96;

// Rows are searched from the top and the first whose upTo is not below S wins, so they must stay
// in ascending order.
struct TierRow {
    int upTo;           // inclusive upper bound of S (kbit/s)
    int newBitrate;     // 0: unchanged
    int rateOverPermit;
    int rateNormal;
};
// S = 12 and S = 100..159 have their own rules, see applyTierRule.
constexpr TierRow kTiers[] = {
    {11, 24, 2, 2}, {24, 26, 3, 6}, {39, 40, 5, 10}, {59, 0, 7, 12}, {99, 0, 12, 15},
    {159, 0, 12, 15}, {239, 0, 15, 15}};
constexpr int kTopTierRate = 30;
constexpr int kGroupCallMode = 2;
constexpr int kMidTierLow = 100;
constexpr int kMidTierHigh = 159;
constexpr int kMidTierGroupRate = 15;

constexpr int kRepairHigh = 41;
constexpr int kRepairMid = 21;
constexpr int kRateCapRepairHigh = 10;
constexpr int kRateCapRepairMid = 15;
constexpr int kRateHalfSize = 12;
constexpr int kRateCapped = 15;
constexpr int kRateBehind = 10;
constexpr int kRateStep4From = 11;
constexpr int kRateStep3From = 16;
constexpr int kBehindMinIn = 6;

constexpr int kArea720p = 921600;
constexpr int kArea360p = 230400;
// Both sides must reach this, so 640*360 does not qualify.
constexpr int kSmallSideKeep = 361;

// The oldest time is dropped beyond this, so averages cover the latest 15 key frames.
constexpr size_t kMaxIFrameTimes = 15;
constexpr int64_t kIFrameMinGapMs = 500;
constexpr int64_t kIFrameAvgForce = 2500;
// With this many recorded key frames or fewer, a request is granted without looking at the times.
constexpr size_t kIFrameForceAtOnce = 2;
// Least time since the newest key frame, by how many key frames were recent
// and how far apart they came on average (first match).
struct IFrameGap {
    size_t minCount;
    int64_t avgBelow;
    int64_t leastMs;
};
// The order matters because the first match ends the search: the rows for 10 key frames must
// precede those for 6, and within a count the smaller average comes first. Ten key frames
// averaging 1300 ms need 2500 ms, seven with the same average need 2000 ms.
constexpr IFrameGap kIFrameGaps[] = {{10, 1200, 3000}, {10, 1400, 2500}, {6, 1700, 2000}, {6, 2000, 1500}};
constexpr int64_t kIFrameDefaultGapMs = 1100;

constexpr int kGopSeconds = 5;
constexpr int kGopMinCamera = 3;
constexpr int kGopFallbackRate = 10;

}  // namespace

// The encoder's delegate has to be a shared pointer to the stream, which does not exist inside the
// constructor; that is why encoder and tick are connected here.
std::shared_ptr<VRLVideoSessionOut> VRLVideoSessionOut::init(EncoderFactory factory) {
    auto stream = std::make_shared<VRLVideoSessionOut>();
    stream->encoderFactory = factory;
    {
        // Not shared yet; the lock only keeps the analysis' rule for the encoder.
        vrl::RecursiveLockGuard lk(stream->mutex);
        stream->encoder = factory ? VRLVideoEncoder::init(factory) : VRLVideoEncoder::init();
        stream->encoder->setDelegate(stream);
    }
    // The tick reaches the stream weakly: a stream that is going away is not
    // revived by its own metric.
    std::weak_ptr<VRLVideoSessionOut> weak = stream;
    stream->codecMetrix->onMeasured = [weak](MetrixSameTickBase*) {
        if (auto self = weak.lock()) self->onTick();
    };
    return stream;
}

// Numbering starts at a random value from 0 to 999.
VRLVideoSessionOut::VRLVideoSessionOut()
    : seq(static_cast<short>(vrl::Random::u32() % kSeqRange)), codecMetrix(std::make_shared<OXCodecMetrix>()) {}

VRLVideoSessionOut::~VRLVideoSessionOut() {
    // The callback goes first, so stopping the metric cannot lead to another tick.
    codecMetrix->onMeasured = nullptr;
    codecMetrix->stop();
    reportHistory();
    // A running switch thread holds this stream, so every thread here has
    // ended its work, except the one this destructor runs on (the switch
    // dropped the last reference), which join() hands to the reaper.
    joinSwitchThreads();
}

void VRLVideoSessionOut::joinSwitchThreads() {
    std::vector<VRLThread> threads;
    {
        vrl::RecursiveLockGuard lk(mutex);
        // Swapping empties the member list under the lock, so each thread is joined by one caller.
        threads.swap(switchThreads);
    }
    // Joined without the lock: a switch takes it at each look.
    for (auto& t : threads) t.join();
}

uint64_t VRLVideoSessionOut::encoderUid() const {
    auto enc = currentEncoder();
    return enc ? enc->uid.load() : 0;
}

// Returns a counted copy: the encoder stays alive for the caller even if a hand-over replaces it
// meanwhile. Fetch it again for each piece of work instead of keeping it.
std::shared_ptr<VRLVideoEncoder> VRLVideoSessionOut::currentEncoder() const {
    vrl::RecursiveLockGuard lk(mutex);
    return encoder;
}

std::shared_ptr<VRLVideoEncoder> VRLVideoSessionOut::currentSwitchingEncoderForTesting() const {
    vrl::RecursiveLockGuard lk(mutex);
    return switchingEncoder;
}

// ---- settings --------------------------------------------------------------

void VRLVideoSessionOut::setUid(uint64_t uid) {
    auto enc = currentEncoder();
    enc->uid.store(uid);
    // The encoder learns the thumb flag together with the uid, so isThumb must have its value
    // before this call.
    enc->isThumb.store(isThumb);
}

void VRLVideoSessionOut::setAverageBitrate(unsigned bps) { currentEncoder()->setAverageBitRate(bps); }
unsigned VRLVideoSessionOut::getAverageBitrate() const { return currentEncoder()->getAverageBitRate(); }
void VRLVideoSessionOut::setMaxBitRate(unsigned bps) { currentEncoder()->setMaxBitRate(bps); }

void VRLVideoSessionOut::setFramerate(unsigned fps) {
    // Kept here as well as in the encoder, since pacing, key-frame distance and output size are
    // calculated from it.
    expectedFrameRate.store(static_cast<int>(fps));
    currentEncoder()->setExpectedFrameRate(fps);
}

bool VRLVideoSessionOut::setVideoCodecCategory(VideoCodecCategory c) {
    // The encoder works with a concrete codec, so the choice of AUTO is remembered beside it.
    // getVideoCodecCategory reports AUTO back, getUsedVideoCodecCategory the codec in use, and
    // forceIFrame may change the codec only under AUTO.
    autoCodec.store(c == VIDEO_CODEC_AUTO);
    return currentEncoder()->setVideoCodecCategory(c);
}

VideoCodecCategory VRLVideoSessionOut::getVideoCodecCategory() const {
    return autoCodec.load() ? VIDEO_CODEC_AUTO : currentEncoder()->getVideoCodecCategory();
}

VideoCodecCategory VRLVideoSessionOut::getUsedVideoCodecCategory() const {
    return currentEncoder()->getVideoCodecCategory();
}

bool VRLVideoSessionOut::setVideoCodecMode(VideoCodecMode mode) { return currentEncoder()->setVideoCodecMode(mode); }
VideoCodecMode VRLVideoSessionOut::getVideoCodecMode() const { return currentEncoder()->getVideoCodecMode(); }
bool VRLVideoSessionOut::setVideoContentType(VideoContentType t) { return currentEncoder()->setVideoContentType(t); }
VideoContentType VRLVideoSessionOut::getVideoContentType() const { return currentEncoder()->getVideoContentType(); }

void VRLVideoSessionOut::onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) {
    vrl::RecursiveLockGuard lk(mutex);
    videoFormat = std::move(format);
}

int VRLVideoSessionOut::realBitrate() const { return codecMetrix->bitrate.lastValue(); }

// Real output divided by the encoder's target, so 300 against 200 gives 1.5. -1 means there is
// nothing to compare; it lies below all the ratio limits in adjustBitrateMultifier and so triggers
// none of them.
float VRLVideoSessionOut::bitrateOverflowRate() const {
    const int real = realBitrate();
    if (real <= 0) return -1.0f;
    const unsigned avg = currentEncoder()->getAverageBitRate();
    return avg == 0 ? -1.0f : static_cast<float>(real) / static_cast<float>(avg);
}

// Five seconds' worth of frames at the larger of the expected and measured rate: expected 15 with
// a camera at 20 gives 100. A camera figure below 3 is not used; then expected 15 gives 75, and an
// expected rate under 10 counts as 10.
int VRLVideoSessionOut::calculateGopSizeWhenCreate(int /*ignored*/) {
    const int camera = codecMetrix->camera.lastValue();
    const int expected = expectedFrameRate.load();
    if (camera >= kGopMinCamera) return kGopSeconds * std::max(expected, camera);
    return kGopSeconds * std::max(expected, kGopFallbackRate);
}

void VRLVideoSessionOut::prepareEncoder(OXPixelFormat format, const OXVideoSize& size) {
    auto enc = currentEncoder();
    if (!enc) return;
    OXVideoSize target = size;
    // A smaller size chosen earlier by the adjuster is kept: a 1280*720 image is prepared at
    // 640*360 if that was the last size. A larger last size no longer fits the image, so the
    // adjuster is moved to the image's size instead. Equal areas leave both alone.
    if (sizeAdjuster) {
        const OXVideoSize last = sizeAdjuster->getLastSize();
        if (!last.isEmpty()) {
            if (last.area() < size.area()) {
                target = last;
            } else if (last.area() > size.area()) {
                sizeAdjuster->setLastSize(size);
            }
        }
    }
    enc->prepareEncodeContext(format, target);
}

// ---- per captured image ----------------------------------------------------

void VRLVideoSessionOut::applyTierRule(int s) {
    // Nothing is stored here, so the rate and bitrate of the previous image stay in force.
    if (s <= 0) {
        VRL_LOGW("incorrect suggestedBitrate %d <= 0. uid:%lld", s, static_cast<long long>(encoderUid()));
        return;
    }
    const bool over = overPermit.load();
    // Has to come before the table, where the row up to 24 would otherwise take 12.
    if (s == kNobodyWatchesBitrate) {
        suggestedBitrate.store(isThumb ? kThumbNobodyWatchesBitrate : kMainNobodyWatchesBitrate);
        targetFrameRate.store(1);
        return;
    }
    // For S = 30 the row up to 39 applies: the bitrate becomes 40 and the rate 10, or 5 when over
    // permit. A newBitrate of 0 leaves the suggestion as it is.
    for (const TierRow& row : kTiers) {
        if (s > row.upTo) continue;
        if (row.newBitrate != 0) suggestedBitrate.store(row.newBitrate);
        int rate = over ? row.rateOverPermit : row.rateNormal;
        // In the range 100 to 159 this raises the over-permit rate from 12 to 15 when callMode is
        // 2.
        if (over && s >= kMidTierLow && s <= kMidTierHigh && callMode.load() == kGroupCallMode) rate = kMidTierGroupRate;
        targetFrameRate.store(rate);
        return;
    }
    targetFrameRate.store(kTopTierRate);
}

bool VRLVideoSessionOut::encoderBehind() const {
    const int in = codecMetrix->encodeIn.lastValue();
    // Integer division: with 7 images in, fewer than 3 out counts as behind. Below 6 in, the
    // figures are too small to judge.
    return in >= kBehindMinIn && codecMetrix->out.lastValue() < in / 2;
}

bool VRLVideoSessionOut::isLowEnd() const {
    // A supplied lowEndDevice function takes precedence over the device's own answer.
    return lowEndDevice ? lowEndDevice() : VRLDeviceInfo::sharedInst().isLowEndDevice();
}

void VRLVideoSessionOut::applyFrameRateCaps() {
    // Works on a local copy and stores once at the end, so other threads do not see the steps
    // between. The repair rate is looked at first; only without it do the half-size hint, device
    // and encoder speed act on rates from 16 up.
    int f = targetFrameRate.load();
    const int r = repairRateJump.load();
    const bool half = halfSizeHint.load();
    const bool behind = encoderBehind();
    // Keeps a rate set in the last branch from being lowered twice: a main stream at 30 whose
    // encoder is behind goes to 15, and without this flag the next block would take it on to 10.
    bool skipStep4 = false;
    if (r >= kRepairHigh) {
        f = std::min(f, kRateCapRepairHigh);
    } else if (r >= kRepairMid) {
        f = std::min(f, kRateCapRepairMid);
    } else if (f >= kRateStep3From) {
        skipStep4 = true;
        if (isThumb || isLowEnd()) {
            f = half ? kRateHalfSize : kRateCapped;
        } else if (half || behind) {
            f = kRateCapped;
        }
    }
    // Reached by rates that started at 11 to 15 or were capped by the middle repair range. With
    // repair 25 and the encoder behind, 30 first becomes 15 and then 10. The half-size hint takes
    // precedence over being behind.
    if (!skipStep4 && f >= kRateStep4From) {
        if (half) {
            if (isThumb || isLowEnd()) f = kRateHalfSize;
        } else if (behind) {
            f = kRateBehind;
        }
    }
    targetFrameRate.store(f);
}

// Each captured image earns target / expected of credit and is encoded once a whole image is saved
// up. With 10 of 15 the credit runs 0.67 (skipped), 1.33 (encoded, 0.33 left), 1.0 (encoded), so
// two of three images pass. The caller deducts the credit.
bool VRLVideoSessionOut::paceOut() {
    const int f = targetFrameRate.load();
    // Keeps the division below defined when no frame rate has been set.
    const int expected = std::max(1, expectedFrameRate.load());
    // While the encoder has had next to no input or given no output, in the last measurement and
    // the current one, images pass without credit, so that a stream starts at once even at a low
    // target.
    const bool forced = (codecMetrix->encodeIn.lastValue() <= 1 && codecMetrix->currentRate(codecMetrix->encodeIn) <= 0) ||
                        (codecMetrix->bitrate.lastValue() <= 0 && codecMetrix->currentRate(codecMetrix->bitrate) <= 0);
    frameCredit += static_cast<float>(f) / static_cast<float>(expected);
    // Rounding to tenths absorbs float error: credit that adds up to 0.9999 must not wait for
    // another image.
    const int t = static_cast<int>(std::nearbyint(frameCredit * 10.0f));
    if (t < 10 && !forced) return false;
    // Tells the caller whether the image was paid for (10 or more) or forced.
    frameCreditTenths_ = t;
    return true;
}

void VRLVideoSessionOut::applyBitrate(int s, int f) {
    // s is the suggestion as it was read before the tier rule; without a valid one the encoder
    // keeps its bitrate.
    if (s <= 0) return;
    const int suggested = suggestedBitrate.load();
    // Kept without the multiplier, because adjustBitrateMultifier judges the real output against
    // it.
    lastBitrate.store(suggested);
    const float kbps = static_cast<float>(suggested) * bitrateMultiplier.load();
    const auto target = static_cast<int64_t>(kbps * static_cast<float>(vrl::kBitsPerKbit));
    auto enc = currentEncoder();
    const int64_t current = enc->getAverageBitRate();
    // Small changes are not passed on, to spare the encoder constant reconfiguration. For a target
    // of 200000 a current value of 185000 stays, while 175000 is replaced.
    if (std::llabs(target - current) > target / 10) {
        enc->frameRate.store(static_cast<uint32_t>(f));
        enc->setAverageBitRate(static_cast<uint32_t>(target));
    }
}

void VRLVideoSessionOut::applyOutputSize(const std::shared_ptr<OXVideoImageBuffer>& image, int f) {
    if (!sizeAdjuster) return;
    const OXVideoSize last = sizeAdjuster->getLastSize();
    const OXVideoSize img = image->getImageSize();
    // As long as the stream itself has not asked for half size, a thumb's hint follows the
    // captured image: set from 1280*720 pixels upwards, cleared below.
    if (!halfSizeHint.load() && isThumb) sizeAdjuster->setHalfSizeHint(img.area() >= kArea720p);
    const OXVideoSize to =
        sizeAdjuster->calculateCurrSize(img, suggestedBitrate.load() * vrl::kBitsPerKbit, f, expectedFrameRate.load());
    if (to == last) {
        // The start time is cleared once both sides have reached 361; a smaller size leaves it
        // running.
        if (last.width >= kSmallSideKeep && last.height >= kSmallSideKeep) {
            vrl::RecursiveLockGuard lk(mutex);
            scaleInTryStart = 0;
        }
        return;
    }
    OXVideoSize reported = to;
    // With a switch to this size already under way, no second one is started and the new size is
    // reported.
    if (!isSwitchingOutputSizeTo(to)) {
        try {
            if (!startSwitchOutputSizeTo(last, to, image->getPixelFormatForEncoder())) {
                // The switch did not start, so the adjuster goes back to the former size and the
                // next image can try again. The report then names the former size too.
                sizeAdjuster->setLastSize(last);
                reported = last;
            }
        } catch (const std::system_error& e) {
            VRL_LOGE("SHOULD NOT throw system_error here. category:%s, error code:%d,message:%s.what:%s",
                     e.code().category().name(), e.code().value(), e.code().message().c_str(), e.what());
            sizeAdjuster->setLastSize(last);
            reported = last;
        }
    }
    if (callQuality) callQuality->setLocalVideoResolution(reported.width, reported.height, isThumb);
}

void VRLVideoSessionOut::processNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                                    std::shared_ptr<VRLVideoFrameContext> context) {
    if (!image) return;
    const OXPixelFormat pf = image->getPixelFormat();
    // An image without a format must not overwrite the last one known.
    if (pf != OX_PIX_FMT_NONE) lastPixelFormat.store(pf);
    // Counted before pacing, so the camera figure shows what was captured, not what was encoded.
    codecMetrix->camera.addValue(1);

    // Read before applyTierRule, which may store another value; applyBitrate needs the original
    // just to tell whether the suggestion was valid.
    const int s = suggestedBitrate.load();
    applyTierRule(s);
    applyFrameRateCaps();
    if (!paceOut()) return;
    const int f = targetFrameRate.load();
    applyBitrate(s, f);
    // An encoded image spends one image's worth of credit and the rest
    // carries over. Spending all of it would encode every second image
    // whenever the target lies between half the feed and the whole feed: 12
    // of 15 became 7.5, the rate a sender at 101 kbit/s kept once its load
    // control gave the camera its full rate back. A feed slower than the
    // target encodes every image and carries nothing.
    constexpr float kOneImage = 1.0f;
    const float rest = frameCredit - kOneImage;
    // A forced image with too little credit resets it to 0 instead of going into debt. A credit of
    // 0.96 passes by rounding and carries -0.04, so the rounding is paid back by the next image.
    frameCredit = frameCreditTenths_ >= 10 && rest < kOneImage ? rest : 0.0f;

    if (!context) context = std::make_shared<VRLVideoFrameContext>();
    if (audioEngine) context->audioSeq = audioEngine->getCurrentRecordingSeqid();
    codecMetrix->encodeIn.addValue(1);
    applyOutputSize(image, f);
    // The encoder is fetched here and not earlier, so a hand-over completed in the meantime takes
    // effect with this image.
    currentEncoder()->encode(image, context, 0, shared_const_buffer::EMPTY());
}

// ---- encoded frames and key frames -----------------------------------------

void VRLVideoSessionOut::encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context,
                                      long long /*pts*/, long long /*dts*/) {
    // Key frames of any origin are recorded, not just forced ones, and with the same wall clock
    // that the force check compares against.
    if (context && context->isIFrame()) {
        vrl::RecursiveLockGuard lk(mutex);
        if (iFrameTimes.size() >= kMaxIFrameTimes) iFrameTimes.pop_front();
        iFrameTimes.push_back(vrl::KitClock::wallMs());
    }
    codecMetrix->out.addValue(1);
    codecMetrix->bitrate.addValue(static_cast<int>(frame.size()));
    // Two encoders may deliver at once during a hand-over: one atomic step
    // gives each frame its own number (wrapping at 16 bits).
    const short next = static_cast<short>(static_cast<uint16_t>(seq.fetch_add(1)) + 1);
    if (auto d = delegate) d->outputVideoData(frame, context, next, isThumb);
}

bool VRLVideoSessionOut::shouldForceIFrameNow(int64_t now) const {
    vrl::RecursiveLockGuard lk(mutex);
    // Decides in order: few key frames so far, yes; the newest under 500 ms old, no; widely spaced
    // ones, yes; otherwise the gap table. Six key frames spanning 9000 ms average 9000 / 6 = 1500,
    // which matches the row below 1700, so the newest must be at least 2000 ms old. Without a
    // matching row 1100 ms are enough.
    const size_t n = iFrameTimes.size();
    if (n <= kIFrameForceAtOnce) return true;
    const int64_t last = iFrameTimes.back();
    if (now - last < kIFrameMinGapMs) return false;
    const int64_t avg = (last - iFrameTimes.front()) / static_cast<int64_t>(n);
    if (avg >= kIFrameAvgForce) return true;
    int64_t least = kIFrameDefaultGapMs;
    for (const IFrameGap& gap : kIFrameGaps) {
        if (n >= gap.minCount && avg < gap.avgBelow) {
            least = gap.leastMs;
            break;
        }
    }
    return now - last >= least;
}

bool VRLVideoSessionOut::isAllowForceIFrame() const { return shouldForceIFrameNow(vrl::KitClock::wallMs()); }

void VRLVideoSessionOut::forceIFrame(long long uid, VideoCodecCategory c) {
    auto enc = currentEncoder();
    const VideoCodecCategory cur = enc->getVideoCodecCategory();
    // The requesting user wants H264 while another codec is in use. Only an automatic choice may
    // be changed; a codec set explicitly stays, and the request is then treated as a normal
    // key-frame request. The codec switch takes the place of forcing a key frame on the current
    // encoder.
    if (c == VIDEO_CODEC_H264 && autoCodec.load() && cur != VIDEO_CODEC_H264) {
        VRL_LOGI("try downgrade encoder %lld %s for user %lld from %s to %s", static_cast<long long>(enc->uid.load()),
                 streamName(), uid, Corbalith::codecName(cur), "264");
        startSwitchCodecTo(VIDEO_CODEC_H264);
        return;
    }
    // Requests that come too soon are dropped, not postponed; the user has to ask again.
    if (shouldForceIFrameNow(vrl::KitClock::wallMs())) enc->forceIFrame();
}

// ---- bitrate multiplier and tick -------------------------------------------

bool VRLVideoSessionOut::adjustBitrateMultifier() {
    // Bitrates in kbit/s, ratios of real output to the encoder's target.
    constexpr int kMinAdjustedBitrate = 25;
    constexpr int kLowBitrateMax = 255;
    constexpr float kSmallOutputLow = 0.01f;
    constexpr float kSmallOutputHigh = 0.45f;
    constexpr int kSmallOutputMinFrames = 2;
    constexpr float kMultiplierMax = 1.4f;
    constexpr float kStep = 0.1f;
    constexpr float kLargeOutput = 1.4f;
    constexpr int kLargeBitrate = 160;
    constexpr int kMidBitrate = 141;
    constexpr float kMidLargeOutput = 1.6f;
    constexpr float kVeryLargeOutput = 2.0f;
    constexpr int kLowerBitrate = 101;
    constexpr float kLowerLargeOutput = 1.8f;
    constexpr int kMarginKbit = 40;
    constexpr double kOverShare = 1.1;
    constexpr double kUnderShare = 0.95;
    constexpr float kMultiplierMin = 0.2f;
    constexpr float kKeepBelow = 0.9f;
    constexpr float kRelaxLow = 0.99f;
    constexpr float kRelaxHigh = 1.01f;
    constexpr uint32_t kSmallLogOneIn = 6;
    constexpr uint32_t kLargeLogOneIn = 9;

    // The last suggestion without the multiplier; it is 0 until an image has passed applyBitrate,
    // and then there is nothing to correct.
    const int b = lastBitrate.load();
    float m = bitrateMultiplier.load();
    if (b <= 0) return false;
    if (b >= kMinAdjustedBitrate) {
        const float r = bitrateOverflowRate();
        // An encoder that stays far below a low target is asked for more. A multiplier under 1
        // first returns to 1.0, then rises by 0.1 per tick. Ratios near 0 and fewer than two
        // frames are left out, since they point to a stream that hardly runs.
        if (b <= kLowBitrateMax && r > kSmallOutputLow && r < kSmallOutputHigh &&
            codecMetrix->out.lastValue() >= kSmallOutputMinFrames) {
            if (m < kMultiplierMax) m = m < 1.0f ? 1.0f : m + kStep;
            bitrateMultiplier.store(m);
            if (vrl::Random::fastRandom() % kSmallLogOneIn == 0)
                VRL_LOGI("low bitrate %d and too small output:%f. try set multifier to %f", b, static_cast<double>(r),
                         static_cast<double>(m));
            return true;
        }
        // The lower the bitrate, the larger the overshoot must be: from 1.4 above 160 kbit/s, over
        // 1.6 from 141, from 1.8 from 101, and from 2.0 below that.
        if (r >= kLargeOutput && (b > kLargeBitrate || (b >= kMidBitrate && r > kMidLargeOutput) ||
                                  r >= kVeryLargeOutput || (b >= kLowerBitrate && r >= kLowerLargeOutput))) {
            // The ratio r refers to the encoder's target, which already contains the multiplier,
            // while k is compared with the plain suggestion. Both margins must be exceeded: for b
            // = 200, k counts as over from 241 and as under from 159.
            const int k = codecMetrix->bitrate.lastValue() / vrl::kBitsPerKbit;
            if (k > b + kMarginKbit && k > b * kOverShare) {
                m -= kStep;
            } else if (k < b - kMarginKbit && k < b * kUnderShare) {
                m += kStep;
            }
            if (m < kMultiplierMin) m = kMultiplierMin;
            if (m < kKeepBelow) {
                bitrateMultiplier.store(m);
                if (vrl::Random::fastRandom() % kLargeLogOneIn == 0)
                    VRL_LOGI("Too large output:%f for set bitrate %d. try set multifier to %f", static_cast<double>(r),
                             suggestedBitrate.load(), static_cast<double>(m));
                return true;
            }
            m = 1.0f;
        }
    }
    // Output within limits lets the multiplier return to 1 by halving the distance each tick: 1.4,
    // 1.2, 1.1, 1.05, 1.025, 1.0125, then 1.0. The snap near 1 ends a series that would otherwise
    // only approach it.
    if (m < kRelaxLow) {
        m = m + (1.0f - m) / 2.0f;
        if (m >= kRelaxLow) m = 1.0f;
    } else if (m > kRelaxHigh) {
        m = m - (m - 1.0f) / 2.0f;
        if (m <= kRelaxHigh) m = 1.0f;
    }
    bitrateMultiplier.store(m);
    return false;
}

void VRLVideoSessionOut::onTick() {
    // Kept so that the log line can show the multiplier before and after this tick's correction.
    const float m0 = bitrateMultiplier.load();
    adjustBitrateMultifier();
    std::shared_ptr<VRLVideoFormat> format;
    {
        vrl::RecursiveLockGuard lk(mutex);
        format = videoFormat;
    }
    auto enc = currentEncoder();
    const OXCodecMetrix& mx = *codecMetrix;
    VRL_LOGI("video from me %lld %s camera: %d, encode in: %d, out: %d, skip:%d, bitrate:%d. size:%d*%d in %d. %s "
             "Expected avg bitrate: %dk. Multifier:%.2f,%.2f\n",
             static_cast<long long>(enc ? enc->uid.load() : 0), streamName(), mx.camera.lastValue(),
             mx.encodeIn.lastValue(), mx.out.lastValue(), mx.skip.lastValue(), mx.bitrate.lastValue(),
             format ? format->size.width : -1, format ? format->size.height : -1,
             format ? static_cast<int>(format->codec) : -1, enc ? enc->detailTimeCost().c_str() : "", lastBitrate.load(),
             static_cast<double>(m0), static_cast<double>(bitrateMultiplier.load()));
    applyHalfSizeHintOnTick();
}

void VRLVideoSessionOut::applyHalfSizeHintOnTick() {
    // With no captured image in the last measurement, a low output says nothing about the encoder.
    if (!sizeAdjuster || codecMetrix->camera.lastValue() == 0) return;
    const int in = codecMetrix->encodeIn.lastValue();
    const int out = codecMetrix->out.lastValue();
    // The engine is held weakly by the adjuster; if it is gone, the GPU rules do not apply and a
    // set hint is not withdrawn.
    auto engine = sizeAdjuster->getVideoEngine().lock();
    const bool gpuHigh = engine && engine->m_gpuLoadHigh.load();
    const float ratio = in > 0 ? static_cast<float>(out) / static_cast<float>(in) : 0.0f;
    // The encoder counts as too slow from these figures of the last second.
    constexpr int kSlowMinIn = 5;
    constexpr float kSlowShare = 0.4f;
    constexpr int kSlowFullIn = 15;
    constexpr int kSlowFullOutBelow = 11;
    constexpr float kSlowShareGpuHigh = 0.85f;
    constexpr uint32_t kSlowOneIn = 5;
    constexpr float kWellShare = 0.8f;
    if (!halfSizeHint.load()) {
        // 3 of 10 images is slow by share alone. 10 of 15 is slow only through the rule for a full
        // feed, and 12 of 15 only while the GPU load is high.
        const bool slow = in >= kSlowMinIn && (ratio < kSlowShare || (in == kSlowFullIn && out < kSlowFullOutBelow) ||
                                               (engine && ratio < kSlowShareGpuHigh && gpuHigh));
        if (!slow) return;
        // Without a high GPU load just one slow tick in five, by chance, sets the hint, so a
        // single bad second seldom shrinks the picture.
        if (!(vrl::Random::u32() % kSlowOneIn == 0 || (engine && gpuHigh))) return;
        // Stored before the thumb test, so the frame rate caps react even when a thumb of 640*360
        // or less keeps its size.
        halfSizeHint.store(true);
        if (isThumb && sizeAdjuster->getLastSize().area() <= kArea360p) return;
        sizeAdjuster->setHalfSizeHint(true);
        VRL_LOGI("set half size hint to encoder %lld %s as encoder is too slow. gpuloadhigh:%d",
                 static_cast<long long>(encoderUid()), streamName(), gpuHigh ? 1 : 0);
        return;
    }
    // Withdrawing asks for more than 0.8 of the images, well above the 0.4 that sets the hint, so
    // it does not flip at each tick. In this method a thumb keeps its hint.
    if (!isThumb && in > 0 && ratio > kWellShare && engine && !gpuHigh && sizeAdjuster->getLastSize().area() <= kArea360p) {
        halfSizeHint.store(false);
        sizeAdjuster->setHalfSizeHint(false);
        VRL_LOGI("Set half size hint to false as encoder %lld %s works well", static_cast<long long>(encoderUid()),
                 streamName());
    }
}

void VRLVideoSessionOut::reportHistory() {
    const OXCodecMetrix& mx = *codecMetrix;
    // A stream that captured nothing since the last reset has no history worth a line.
    if (mx.camera.count() < 1) return;
    VRL_LOGI("video of me %lld %s encode history (min,max,avg,median): camera: %d,%d,%.1f,%.1f; in : %d,%d,%.1f,%.1f; "
             "out : %d,%d,%.1f,%.1f; bitrate: %d,%d,%.1f,%.1f;",
             static_cast<long long>(encoderUid()), streamName(), mx.camera.min(), mx.camera.max(), mx.camera.avg(),
             mx.camera.median(), mx.encodeIn.min(), mx.encodeIn.max(), mx.encodeIn.avg(), mx.encodeIn.median(),
             mx.out.min(), mx.out.max(), mx.out.avg(), mx.out.median(), mx.bitrate.min(), mx.bitrate.max(),
             mx.bitrate.avg(), mx.bitrate.median());
    // The quality report needs at least one output and one bitrate sample; the log line above does
    // not.
    if (!callQuality || mx.out.count() < 1 || mx.bitrate.count() < 1) return;
    constexpr double kKiB = 1024.0;
    VRLPublicIndicator rate;
    rate.median = mx.out.median();
    rate.average = mx.out.avg();
    rate.minimum = mx.out.min();
    rate.maximum = mx.out.max();
    rate.count = mx.out.count();
    VRLPublicIndicator bits;
    bits.median = mx.bitrate.median() / kKiB;
    bits.average = mx.bitrate.avg() / kKiB;
    bits.minimum = mx.bitrate.min() / kKiB;
    bits.maximum = mx.bitrate.max() / kKiB;
    bits.count = mx.bitrate.count();
    callQuality->setLocalVideoOutput(rate, bits, isThumb);
    if (auto enc = currentEncoder()) callQuality->setEncodeCostDuration(enc->getCodecCostTimeMetrix(), isThumb);
}

// ---- background and foreground ---------------------------------------------

void VRLVideoSessionOut::handleEnterBackground() {
    std::shared_ptr<VRLVideoEncoder> dropped;
    // A hand-over may slip in between reading the encoder and clearing the
    // replacement; then the new encoder is let go of too, or its go-between
    // would keep this stream alive. Encoders are never released under the
    // lock, since ending one waits for its worker, which may be waiting for
    // the lock in encodeOutput.
    for (;;) {
        // Declared before the lock guard, so it is destroyed after it: the reference to the
        // encoder is given up when the mutex is free again.
        auto enc = currentEncoder();
        enc->handleEnterBackground();
        codecMetrix->stop();
        // Starts the measurements afresh, so figures from before the background do not steer the
        // first images after it.
        codecMetrix->reset();
        enc->resetDelegate();
        vrl::RecursiveLockGuard lk(mutex);
        if (switchingEncoder) {
            switchingEncoder->resetDelegate();
            dropped = std::move(switchingEncoder);
            switchingEncoder.reset();
        }
        // With an empty history the first key-frame requests after the return are granted at once.
        iFrameTimes.clear();
        // Checked under the same lock that cleared the replacement. If the encoder is no longer
        // the one handled above, the round is repeated for the new one.
        if (encoder == enc) break;
    }
    VRL_LOGI("VideoSessionOut use cnt is: %d", static_cast<int>(shared_from_this().use_count() - 2));
}

void VRLVideoSessionOut::handleEnterForeground() {
    codecMetrix->stopped.store(false);
    auto enc = currentEncoder();
    // The delegate was removed on the way to the background and must be back before the encoder
    // resumes, or its first frames would have no receiver.
    enc->setDelegate(shared_from_this());
    enc->handleEnterForeground();
}
