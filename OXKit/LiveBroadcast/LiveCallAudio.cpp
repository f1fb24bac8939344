/*
 * Mixes the call's microphone with playout or system audio and hands the result to a sink. Two
 * small observers forward the engine's flows to the owner, which repairs the microphone's timing
 * and queues each input in the mixer. A dedicated thread pops matching chunks, has them summed and
 * stamps the result with the wall clock. The running flag gates all inputs and the thread, so
 * start() sets it before data can arrive and stop() clears it before joining.
 */
#include "OXKit/LiveBroadcast/LiveCallAudio.h"

#include <chrono>
#include <thread>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kMsPerSecond = 1000;
constexpr int kBytesPerSample = 2;
constexpr double kUnsetTime = 1.0;
}  // namespace

// One engine flow into the owner; the engine holds it by a plain pointer,
// so it is left before the owner goes.
class LiveCallAudio::Flow final : public VRLAudioFlowNotify {
public:
    Flow(LiveCallAudio* owner, bool mic) : owner_(owner), mic_(mic) {}
    void onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) override {
        // Read once, so that the check and the call use the same pointer even if detach() clears
        // it in between.
        LiveCallAudio* owner = owner_.load();
        if (owner == nullptr) return;
        if (mic_) {
            owner->onMicAudioData(pcm, timestampMs);
        } else {
            owner->onSpkAudioData(pcm);
        }
    }
    void detach() { owner_ = nullptr; }

private:
    std::atomic<LiveCallAudio*> owner_;
    const bool mic_;
};

// The chunks of one mixing step, handed to the mixer's sum (mixing thread only).
class LiveCallAudio::Popped final : public VRLAudioMixerDelegate {
public:
    // The size is ignored because Pop has already put the chunks of this step in the list.
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int) override {
        return std::vector<shared_const_buffer>(chunks.begin(), chunks.end());
    }
    std::list<shared_const_buffer> chunks;
};

LiveCallAudio::LiveCallAudio(std::shared_ptr<RecorderAudioPort> engine, Sink sink)
    : engine_(std::move(engine)),
      sink_(std::move(sink)),
      mic_(std::make_shared<Flow>(this, true)),
      speaker_(std::make_shared<Flow>(this, false)),
      popped_(std::make_shared<Popped>()) {}

LiveCallAudio::~LiveCallAudio() {
    // Must come first: it leaves the engine's flows and joins the thread, both of which use this
    // object.
    stop();
    mic_->detach();
    speaker_->detach();
}

bool LiveCallAudio::start(bool withSystemAudio) {
    VRL_LOGI("Call...");
    if (!engine_) {
        VRL_LOGE("no kit register");
        return false;
    }
    // A second start keeps the running mix, including its earlier choice about system audio.
    if (running_.load()) return true;
    VRL_LOGI("Start...");
    // Bytes in 10 ms of mono 16-bit audio: 48000 * 2 / 100 = 960, which makes 96 bytes per
    // millisecond.
    const int chunk = engine_->getAudioSampleRate() * kBytesPerSample / (kMsPerSecond / kChunkMs);
    if (chunk <= 0) return false;
    bytesPerMs_.store(chunk / kChunkMs);
    needAudioTime_.store(0);
    withSystemAudio_.store(withSystemAudio);
    auto mixer = std::make_shared<RecorderAudioMixer>(chunk);
    mixer->setDelegate(popped_);
    // Stored atomically because the flow threads read the pointer through mixer(). It stays set
    // after stop() and is replaced at the next start.
    std::atomic_store(&mixer_, mixer);
    // Set before observing and before the thread starts: until then inputs are discarded, and
    // process() would leave its loop at once.
    running_.store(true);
    engine_->addRecordObserver(mic_.get());
    engine_->addPlayingObserver(speaker_.get());
    thread_ = VRLThread("processKitNativeAudio", [this] { process(); });
    VRL_LOGI("Finsh...");
    return true;
}

void LiveCallAudio::stop() {
    VRL_LOGI("Call...");
    if (!running_.load()) return;
    VRL_LOGI("Start...");
    engine_->delRecordObserver(mic_.get());
    engine_->delPlayingObserver(speaker_.get());
    // Must precede the join, since the thread loops for as long as this is set.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    // Drops what was queued but not mixed.
    if (auto m = mixer()) m->clear();
    needAudioTime_.store(0);
    VRL_LOGI("Finsh...");
}

void LiveCallAudio::process() {
    VRL_LOGI("start ");
    const std::shared_ptr<RecorderAudioMixer> mix = mixer();
    std::vector<char> chunk;
    while (running_.load()) {
        bool mixed = false;
        // Drains every complete set before sleeping, so a backlog goes out without delay. Pop
        // fills the list that requestData then fetches through the delegate.
        while (mix && mix->Pop(popped_->chunks)) {
            chunk.assign(static_cast<size_t>(mix->chunkBytes()), 0);
            mix->requestData(chunk.data(), static_cast<int>(chunk.size()));
            LivePcmChunk out;
            out.pcm.assign(chunk.begin(), chunk.end());
            // The time of mixing, not of capture; the microphone's own stamps serve only to repair
            // gaps.
            out.ms = vrl::KitClock::wallMs();
            sink_(std::move(out));
            mixed = true;
        }
        // The microphone paces the mix; wait for its next chunk.
        if (!mixed) std::this_thread::sleep_for(std::chrono::milliseconds(kChunkMs));
    }
    popped_->chunks.clear();
}

// Compares the stamp with the expected time, which the first buffer sets. A large lead is padded
// with silence, a late stamp drops the buffer, and anything between passes and advances the
// expected time by its length.
void LiveCallAudio::onMicAudioData(const shared_const_buffer& pcm, int64_t ts) {
    const std::shared_ptr<RecorderAudioMixer> mix = mixer();
    if (!mix || !running_.load() || pcm.size() == 0) return;
    const int bytesPerMs = bytesPerMs_.load();
    const double need = needAudioTime_.load();
    if (need <= kUnsetTime) {
        VRL_LOGI("Init needAudioTime,time %lld", static_cast<long long>(ts));
        needAudioTime_.store(static_cast<double>(ts));
        mix->addOut(pcm);
        return;
    }
    const int64_t diff = static_cast<int64_t>(static_cast<double>(ts) - need);
    const int64_t lengthMs = static_cast<int64_t>(pcm.size()) / bytesPerMs;
    if (diff >= kGapPadMs) {
        if (lengthMs < diff) {
            const int64_t gap = diff - lengthMs;
            if (gap > kMaxSilenceMs) {
                // A stalled device or a clock jump: start the expected time
                // again rather than allocate the whole gap.
                VRL_LOGE("audio capture error....");
                // No silence is added here. With 5000 expected, a 10 ms buffer stamped 9000 leaves
                // a gap of 3990 ms and sets the expected time to 9010.
                needAudioTime_.store(static_cast<double>(ts) + static_cast<double>(lengthMs));
            } else {
                // With 5000 expected, a 10 ms buffer stamped 5300 needs 290 ms, 27840 bytes at 96
                // per millisecond.
                const std::vector<char> silence(static_cast<size_t>(gap * bytesPerMs), 0);
                VRL_LOGW("output need patch audio frame,ts %lld,nt %f,duration %lld,slientsize %lld",
                         static_cast<long long>(ts), need, static_cast<long long>(diff),
                         static_cast<long long>(silence.size()));
                mix->addOut(shared_const_buffer(silence.data(), silence.size()));
                needAudioTime_.store(need + static_cast<double>(diff));
            }
        }
        // Queued after the silence, so the padding lands before the sound that followed the gap.
        mix->addOut(pcm);
        return;
    }
    if (diff <= kLateDropMs) {
        VRL_LOGW("output patch audio frame more,len %d,dura %d,need drop", static_cast<int>(pcm.size()),
                 static_cast<int>(diff));
        // The expected time is left as it was.
        return;
    }
    // Kept as a fraction, so lengths that are not whole milliseconds add up without rounding: 1000
    // bytes count as 10.42 ms, not 10.
    needAudioTime_.store(need + static_cast<double>(pcm.size()) / static_cast<double>(bytesPerMs));
    mix->addOut(pcm);
}

void LiveCallAudio::onSpkAudioData(const shared_const_buffer& pcm) {
    const std::shared_ptr<RecorderAudioMixer> mix = mixer();
    if (!mix || !running_.load()) return;
    // The mixer's addIn input has one source per run: playout here, or the system's output in
    // onSystemAudio, as start() chose.
    if (!withSystemAudio_.load()) {
        mix->addIn(pcm);
    } else if (engine_->getisSpeakerMuted()) {
        // Unmuted playout is part of the system's output already.
        mix->addThird(pcm);
    }
}

void LiveCallAudio::onSystemAudio(const char* pcm, int bytes) {
    const std::shared_ptr<RecorderAudioMixer> mix = mixer();
    if (!mix || !running_.load() || !withSystemAudio_.load() || pcm == nullptr || bytes <= 0) return;
    // Nothing is converted on the way, so the bytes must already have the engine's rate and sample
    // format.
    mix->addIn(shared_const_buffer(pcm, static_cast<size_t>(bytes)));
}
