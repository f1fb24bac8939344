// The platform device over the scriptable hardware layer: device lists,
// set-up of both directions, and capture and playout on their own threads.

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/FakeAudioHal.h"
#include "tests/support/LogCapture.h"

namespace {

using vrl::hal::kScopeInput;
using vrl::hal::kScopeOutput;
using vrltest::FakeAudioHal;
using webrtc::AudioDeviceMac;

constexpr float kInputValue = 0.25f;
constexpr int16_t kInputAsPcm = 8192;  // 0.25 * 32768
// Shows up at the device as 1000 / 32768, about 0.0305, as a float sample.
constexpr int16_t kPlayValue = 1000;

// Notes what the worker threads bring and ask for. The mutex guards the vectors, the key count and
// the thread names; the atomic counters can be polled without it while the workers run.
struct RecordingTransport : webrtc::AudioTransport {
    std::mutex m;
    std::vector<int16_t> firstSamples;
    std::vector<size_t> frames;
    int keyBlocks = 0;
    std::string captureThread, renderThread;
    std::atomic<int> blocks{0};
    std::atomic<int> requests{0};
    // While set, the render worker spins inside NeedMorePlayData() and gets no block. A test has
    // to clear it before it stops playout.
    std::atomic<bool> holdPlayout{false};
    int32_t RecordedDataIsAvailable(const void* samples, size_t nSamples, size_t, size_t, uint32_t, uint32_t, int32_t,
                                    uint32_t, bool key, uint32_t&) override {
        std::lock_guard<std::mutex> l(m);
        firstSamples.push_back(static_cast<const int16_t*>(samples)[0]);
        frames.push_back(nSamples);
        if (key) ++keyBlocks;
        captureThread = VRLUtils::thread_name();
        // Raised after the block has been noted, so a test that sees the count can rely on the
        // entries behind it.
        ++blocks;
        return 0;
    }
    int32_t NeedMorePlayData(size_t nSamples, size_t, size_t nChannels, uint32_t, void* samples, size_t& out, int64_t*,
                             int64_t*) override {
        while (holdPlayout) std::this_thread::yield();
        auto* p = static_cast<int16_t*>(samples);
        for (size_t i = 0; i < nSamples * nChannels; ++i) p[i] = kPlayValue;
        // Samples over all channels, not frames: 480 stereo frames give 960.
        out = nSamples * nChannels;
        {
            // The lock covers just the name, and is not held while the worker spins or fills
            // samples.
            std::lock_guard<std::mutex> l(m);
            renderThread = VRLUtils::thread_name();
        }
        ++requests;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// A buffer whose playout answer is short by a scripted amount.
struct ShortPlayoutBuffer : webrtc::AudioDeviceBuffer {
    using webrtc::AudioDeviceBuffer::AudioDeviceBuffer;
    // The base class still copies its data out; the count returned is a fixed 441 in place of the
    // real one.
    int32_t GetPlayoutData(void* audioBuffer) override {
        webrtc::AudioDeviceBuffer::GetPlayoutData(audioBuffer);
        ++calls;
        return 441;
    }
    // Atomic, because the render worker raises it while the test polls it.
    std::atomic<int> calls{0};
};

class AudioDeviceMacTest : public ::testing::Test {
protected:
    // The fake goes in before makeDevice() builds a device, so that the device finds it from the
    // start.
    void SetUp() override { vrl::hal::SetAudioHal(hal_); }
    void TearDown() override {
        // The device goes first, while the fake is still installed, so that its teardown runs
        // against the fake.
        device_.reset();
        vrl::hal::SetAudioHal(nullptr);
    }
    // Builds the device under test in the order attach buffer, register transport, Init(). Tests
    // that script devices for start-up add them before this call. A buffer passed in must outlive
    // the device.
    void makeDevice(webrtc::AudioDeviceBuffer* buffer = nullptr) {
        device_ = std::make_unique<AudioDeviceMac>();
        buffer_ = buffer != nullptr ? buffer : &ownBuffer_;
        device_->AttachAudioBuffer(buffer_);
        buffer_->RegisterAudioCallback(&transport_);
        ASSERT_EQ(device_->Init(), webrtc::AudioDeviceGeneric::InitStatus::OK);
    }
    // Describes a device by its channels: zero input channels make a pure speaker, zero output
    // channels a pure microphone.
    static FakeAudioHal::DeviceSetup device(const char* name, uint32_t in, uint32_t out, double rate = 48000) {
        FakeAudioHal::DeviceSetup s;
        s.name = name;
        s.inputChannels = in;
        s.outputChannels = out;
        s.sampleRate = rate;
        return s;
    }
    // A separate microphone and stereo speaker, both defaults.
    void twoDevices() {
        mic_ = hal_->addDevice(device("Mic", 2, 0));
        speaker_ = hal_->addDevice(device("Speakers", 0, 2));
        hal_->setDefaultInput(mic_);
        hal_->setDefaultOutput(speaker_);
        // A constant on all input channels, so the mix to mono yields the same value and every
        // captured sample can be checked exactly.
        hal_->setInputValue(mic_, kInputValue);
    }
    // Polls through the fake and gives up after ms milliseconds, so a condition that is never met
    // fails the test instead of hanging it.
    bool waitFor(std::function<bool()> pred, int ms = 5000) { return hal_->waitUntil(pred, ms); }

    vrltest::LogCapture logs_;
    std::shared_ptr<FakeAudioHal> hal_ = std::make_shared<FakeAudioHal>();
    std::unique_ptr<webrtc::TaskQueueFactory> factory_ = webrtc::CreateDefaultTaskQueueFactory();
    // Declared ahead of device_, as is the transport, because the device uses both until it is
    // destroyed.
    webrtc::AudioDeviceBuffer ownBuffer_{factory_.get()};
    webrtc::AudioDeviceBuffer* buffer_ = nullptr;
    RecordingTransport transport_;
    std::unique_ptr<AudioDeviceMac> device_;
    vrl::hal::ObjectID mic_ = 0, speaker_ = 0;
};

TEST_F(AudioDeviceMacTest, ListsPutTheDefaultFirstAndRefuseIndexesOutOfRange) {
    makeDevice();
    // With no device at all there is no default entry either, so even index 0 is refused and the
    // logged range is the empty [0,-1].
    EXPECT_EQ(device_->PlayoutDevices(), 0);
    EXPECT_EQ(device_->SetPlayoutDevice(0), -1);
    EXPECT_TRUE(logs_.contains("device index is out of range [0,-1]"));

    speaker_ = hal_->addDevice(device("Speakers", 0, 2));
    hal_->setDefaultOutput(speaker_);
    // One piece of hardware counts twice, so the valid indexes are 0 and 1.
    ASSERT_EQ(device_->PlayoutDevices(), 2);  // the default, then the device at its own place
    EXPECT_EQ(device_->RecordingDevices(), 0);
    char name[128], guid[128];
    ASSERT_EQ(device_->PlayoutDeviceName(0, name, guid), 0);
    EXPECT_STREQ(name, "default (Speakers)");
    // The default entry has an empty guid, since it does not stand for one fixed device.
    EXPECT_STREQ(guid, "");
    // The guid argument is optional.
    ASSERT_EQ(device_->PlayoutDeviceName(1, name, nullptr), 0);
    EXPECT_STREQ(name, "Speakers");
    EXPECT_EQ(device_->PlayoutDeviceName(2, name, nullptr), -1);
    EXPECT_EQ(device_->SetPlayoutDevice(1), 0);
    EXPECT_EQ(device_->SetPlayoutDevice(2), -1);
    EXPECT_TRUE(logs_.contains("device index is out of range [0,1]"));
}

TEST_F(AudioDeviceMacTest, WithoutADefaultTheFirstDeviceOfTheDirectionStandsIn) {
    hal_->addDevice(device("Mic only", 1, 0));
    speaker_ = hal_->addDevice(device("Speakers", 0, 2));
    makeDevice();
    // No default means no extra entry: index 0 is the speaker itself.
    ASSERT_EQ(device_->PlayoutDevices(), 1);
    EXPECT_TRUE(logs_.contains("GetNumberDevices(): Default device unknown"));
    char name[128];
    ASSERT_EQ(device_->PlayoutDeviceName(0, name, nullptr), 0);
    EXPECT_STREQ(name, "Speakers");
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    // The device is chosen here, at set-up, and the missing default is replaced by the first
    // output.
    EXPECT_EQ(device_->InitSpeaker(), 0);
    EXPECT_TRUE(logs_.contains("No default device exists"));
    EXPECT_TRUE(logs_.contains("Output device: VRL Speakers"));
}

TEST_F(AudioDeviceMacTest, MonoOutputPlaysMonoWithTheLargerRingOffset) {
    speaker_ = hal_->addDevice(device("Mono", 0, 1));
    hal_->setDefaultOutput(speaker_);
    makeDevice();
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    EXPECT_EQ(device_->playChannels(), 1);
    // The buffer must be told the device's channel count, or the transport would be asked for
    // stereo data.
    EXPECT_EQ(buffer_->PlayoutChannels(), 1u);
    EXPECT_EQ(device_->renderDelayOffsetSamples(), 2656);
    EXPECT_EQ(device_->StopPlayout(), 0);
}

TEST_F(AudioDeviceMacTest, IoBufferIsTwentyMillisecondsOfDeviceSamplesClampedToItsRange) {
    auto s = device("CD", 0, 2, 44100);
    // Added with its range untouched; the narrow range below is for the second device.
    speaker_ = hal_->addDevice(s);
    s.bufferRange = {64, 4096};
    const auto clamped = hal_->addDevice(s);
    hal_->setDefaultOutput(speaker_);
    makeDevice();
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    // 20 ms at 44100 Hz are 882 frames, and 882 * 2 channels * 4 bytes = 7056.
    EXPECT_EQ(hal_->bufferSizeBytes(speaker_, kScopeOutput), 7056u);
    EXPECT_EQ(device_->StopPlayout(), 0);

    hal_->setDefaultOutput(clamped);
    // The device was not selected again: index 0 stands for the default and is resolved at each
    // InitPlayout(), so it now opens the second device.
    ASSERT_EQ(device_->InitPlayout(), 0);
    // The 7056 bytes wanted exceed the upper limit of this device, so the limit is used.
    EXPECT_EQ(hal_->bufferSizeBytes(clamped, kScopeOutput), 4096u);
    EXPECT_EQ(device_->StopPlayout(), 0);
}

TEST_F(AudioDeviceMacTest, InputLayoutsAndRatesAcceptedAndRefused) {
    struct Case {
        uint32_t channels;
        double rate;
        bool stereoAsked;
        int32_t result;
        uint8_t recChannels;
    };
    // The fit is judged on 20 ms blocks of the device rate, over all its channels: 96000 Hz gives
    // 1920 frames, times 64 channels 122880 samples, against a ring of 65536.
    const Case cases[] = {
        {8, 192000, false, 0, 1},    // 8 x 1920 x 2 = 30720 samples fit the ring
        {64, 96000, false, -1, 1},   // 122880 samples do not
        {2, 48000, true, 0, 2},      // stereo asked and available
        {1, 48000, true, 0, 1},      // stereo asked, mono microphone
        {65, 8000, false, -1, 1},    // more channels than a device may have
    };
    for (const Case& c : cases) {
        // Each row must find its own messages, not those of the row before.
        logs_.clear();
        const auto id = hal_->addDevice(device("In", c.channels, 0, c.rate));
        hal_->setDefaultInput(id);
        makeDevice();
        ASSERT_EQ(device_->SetRecordingDevice(0), 0);
        device_->SetStereoRecording(c.stereoAsked);
        EXPECT_EQ(device_->InitRecording(), c.result) << c.channels << "@" << c.rate;
        // A refused set-up leaves no channel count worth comparing.
        if (c.result == 0) {
            EXPECT_EQ(device_->recChannels(), c.recChannels);
            EXPECT_EQ(buffer_->RecordingChannels(), c.recChannels);
        }
        if (c.channels == 64) {
            EXPECT_TRUE(logs_.contains("Input IO block size (122880) is larger than ring buffer (65536)"));
        }
        if (c.channels == 65) {
            EXPECT_TRUE(logs_.contains("Too many channels on input device (mChannelsPerFrame = 65)"));
        }
        // Stopping is called for refused rows as well. The device is then destroyed before its
        // hardware is removed, so no removal handling gets into the result.
        device_->StopRecording();
        device_.reset();
        hal_->removeDevice(id);
    }
}

TEST_F(AudioDeviceMacTest, InitTwiceAndTerminateOnlyWhenStopped) {
    twoDevices();
    makeDevice();
    EXPECT_EQ(device_->Init(), webrtc::AudioDeviceGeneric::InitStatus::OK);
    // The second Init() reports success but must not register the device-list listener again.
    EXPECT_EQ(hal_->listenerCount(vrl::hal::kSystemObject, vrl::hal::kPropertyDevices), 1);
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    // Refused while recording runs, and the refusal must leave the device initialised and able to
    // stop normally.
    EXPECT_EQ(device_->Terminate(), -1);
    EXPECT_TRUE(logs_.contains("Recording must be stopped"));
    EXPECT_TRUE(device_->Initialized());
    EXPECT_EQ(device_->StopRecording(), 0);
    EXPECT_EQ(device_->Terminate(), 0);
    EXPECT_FALSE(device_->Initialized());
    // Terminate() takes its listener back; left behind, it would point at a device that is gone.
    EXPECT_EQ(hal_->listenerCount(vrl::hal::kSystemObject, vrl::hal::kPropertyDevices), 0);
}

TEST_F(AudioDeviceMacTest, CaptureAndPlayoutRunOnTheirOwnThreadsInTenMillisecondBlocks) {
    twoDevices();
    makeDevice();
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    ASSERT_EQ(device_->StartPlayout(), 0);
    EXPECT_TRUE(device_->Recording());
    EXPECT_TRUE(device_->Playing());

    // Five blocks in each direction show that both workers keep turning and do not merely start.
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= 5 && transport_.requests >= 5; }));
    // The transport being asked is not enough: this waits until its samples have come through the
    // ring to the speaker, which may play zeros first.
    ASSERT_TRUE(waitFor([&] {
        for (float v : hal_->played(speaker_))
            if (v != 0.0f) return true;
        return false;
    }));
    EXPECT_EQ(device_->StopPlayout(), 0);
    // Separate devices: the microphone goes on.
    EXPECT_TRUE(hal_->ioRunning(mic_));
    // A block count taken after the stop; three more blocks show that capture outlived playout.
    const int blocks = transport_.blocks;
    EXPECT_TRUE(waitFor([&] { return transport_.blocks >= blocks + 3; }));
    EXPECT_EQ(device_->StopRecording(), 0);
    EXPECT_TRUE(logs_.contains("Recording stopped (input device)"));
    EXPECT_TRUE(logs_.contains("Playout stopped"));
    EXPECT_FALSE(hal_->ioRunning(mic_));
    EXPECT_FALSE(hal_->ioRunning(speaker_));

    // The lists are read under the mutex that the workers write them with.
    std::lock_guard<std::mutex> l(transport_.m);
    // Every block is 10 ms at 48 kHz, whatever the size of the device's own IO buffer.
    for (size_t f : transport_.frames) EXPECT_EQ(f, 480u);
    // Stereo device input is mixed to the engine's mono.
    for (int16_t s : transport_.firstSamples) EXPECT_EQ(s, kInputAsPcm);
    // Each direction must arrive on its own named worker, not on the hardware callback.
    EXPECT_EQ(transport_.captureThread, "CaptureWorkerThread");
    EXPECT_EQ(transport_.renderThread, "RenderWorkerThread");
    bool sawValue = false;
    for (float v : hal_->played(speaker_)) {
        // Zeros are what the speaker plays while the ring is empty, so they say nothing about the
        // values.
        if (v == 0.0f) continue;
        EXPECT_NEAR(v, kPlayValue / 32768.0f, 1e-4);
        sawValue = true;
    }
    // Keeps the loop above from passing on silence alone.
    EXPECT_TRUE(sawValue);
}

TEST_F(AudioDeviceMacTest, AnEmptyRenderRingPlaysZeros) {
    twoDevices();
    makeDevice();
    transport_.holdPlayout = true;  // the render worker never gets a block
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    ASSERT_EQ(device_->StartPlayout(), 0);
    // Five IO cycles have asked the ring for data and found nothing in it.
    ASSERT_TRUE(waitFor([&] { return hal_->ioCycles(speaker_) >= 5; }));
    const auto played = hal_->played(speaker_);
    // An empty list would let the next loop pass without checking a sample.
    ASSERT_FALSE(played.empty());
    for (float v : played) ASSERT_EQ(v, 0.0f);
    // Starts above the limit, so a call that leaves it unset fails the check.
    uint16_t delay = 99;
    EXPECT_EQ(device_->PlayoutDelay(delay), 0);
    EXPECT_LE(delay, 20);  // only the IO look-ahead: nothing queued
    // Lets the worker out of NeedMorePlayData(), so that it can finish when playout stops.
    transport_.holdPlayout = false;
    EXPECT_EQ(device_->StopPlayout(), 0);
}

TEST_F(AudioDeviceMacTest, AShortPlayoutAnswerIsLoggedAndQueuedAsItIs) {
    twoDevices();
    ShortPlayoutBuffer shortBuffer(factory_.get());
    makeDevice(&shortBuffer);
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    ASSERT_EQ(device_->StartPlayout(), 0);
    // A second call shows that the worker carries on after the first short answer.
    ASSERT_TRUE(waitFor([&] { return shortBuffer.calls >= 2; }));
    EXPECT_EQ(device_->StopPlayout(), 0);
    // The buffer is a local of this test and would be gone by TearDown(), so the device that uses
    // it is destroyed here.
    device_.reset();
    EXPECT_TRUE(logs_.contains("invalid number of output samples(441)"));
}

TEST_F(AudioDeviceMacTest, UnpluggedMicrophoneEndsTheWorkerAndStopDoesNotWait) {
    twoDevices();
    makeDevice();
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= 2; }));

    hal_->removeDevice(mic_);
    // Checked without a wait: the removal has been handled by the time removeDevice() returns.
    EXPECT_TRUE(logs_.contains("Capture device is not alive (probably removed)"));
    // What is left in the ring drains, then the worker ends at its next
    // time-out: the blocks stop.
    bool stopped = false;
    // Each round waits up to 250 ms for a new block, and the first round without one counts as the
    // end. Twenty rounds bound this at about 5 s.
    for (int round = 0; round < 20 && !stopped; ++round) {
        const int before = transport_.blocks;
        stopped = !waitFor([&] { return transport_.blocks > before; }, 250);
    }
    EXPECT_TRUE(stopped);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_->StopRecording(), 0);
    // The worker is gone already, so stopping must not sit through a handshake with a device that
    // can no longer answer. The missing time-out message below confirms it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(logs_.contains("Timed out stopping"));
}

TEST_F(AudioDeviceMacTest, AStalledDeviceIsStoppedAfterTheHandshakeTimesOut) {
    twoDevices();
    makeDevice();
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= 1; }));
    // The device stays present but its IO stops turning, so the stop request is never picked up on
    // the hardware side.
    hal_->stallIo(mic_, true);
    EXPECT_EQ(device_->StopRecording(), 0);
    EXPECT_TRUE(logs_.contains(
        "Timed out stopping the capture IOProc.We may have failed to detect a device removal."));
    EXPECT_FALSE(hal_->ioRunning(mic_));
    // After the time-out the stop is forced, and the procedure must be unregistered as well, not
    // just halted.
    EXPECT_EQ(hal_->ioProcCount(mic_), 0);
}

TEST_F(AudioDeviceMacTest, SharedDeviceStopsOnlyWithTheLastDirection) {
    const auto both = hal_->addDevice(device("Headset", 1, 2));
    hal_->setDefaultInput(both);
    hal_->setDefaultOutput(both);
    hal_->setInputValue(both, kInputValue);
    makeDevice();
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    EXPECT_EQ(hal_->ioProcCount(both), 1);  // one procedure carries both directions
    ASSERT_EQ(device_->StartPlayout(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= 2 && transport_.requests >= 2; }));

    EXPECT_EQ(device_->StopPlayout(), 0);
    // Playout has ended, but the shared procedure still serves capture and must not be stopped.
    EXPECT_TRUE(hal_->ioRunning(both));
    const int blocks = transport_.blocks;
    EXPECT_TRUE(waitFor([&] { return transport_.blocks >= blocks + 3; }));  // capture goes on
    EXPECT_EQ(device_->StopRecording(), 0);
    EXPECT_TRUE(logs_.contains("Recording stopped (shared device)"));
    EXPECT_FALSE(hal_->ioRunning(both));
    // The last direction to stop also unregisters the procedure.
    EXPECT_EQ(hal_->ioProcCount(both), 0);
}

TEST_F(AudioDeviceMacTest, PlayoutDelayRoundsRenderDelayAndLatency) {
    makeDevice();
    // 8500 + 11000 us are 19.5 ms, rounded to 20; cutting off the fraction would give 19.
    device_->setRenderDelayUsForTest(8500);
    device_->setRenderLatencyUsForTest(11000);
    uint16_t delay = 0;
    EXPECT_EQ(device_->PlayoutDelay(delay), 0);
    EXPECT_EQ(delay, 20);
}

TEST_F(AudioDeviceMacTest, AHeldKeyMarksOneBlockOnly) {
    twoDevices();
    makeDevice();
    ASSERT_EQ(device_->SetRecordingDevice(0), 0);
    ASSERT_EQ(device_->InitRecording(), 0);
    ASSERT_EQ(device_->StartRecording(), 0);
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= 2; }));
    // The key stays down for the rest of the recording, so every later block sees it pressed.
    hal_->setKeyDown(12, true);
    const int held = transport_.blocks;
    // Ten further blocks give a held key ample chance to be reported twice.
    ASSERT_TRUE(waitFor([&] { return transport_.blocks >= held + 10; }));
    EXPECT_EQ(device_->StopRecording(), 0);
    std::lock_guard<std::mutex> l(transport_.m);
    // The press is what counts, not the state: one block is marked.
    EXPECT_EQ(transport_.keyBlocks, 1);
}

TEST_F(AudioDeviceMacTest, InternalSpeakersOfALaptopPanPlayoutRight) {
    hal_->setHardwareModel("MacBookPro16,1");
    auto s = device("Built-in Output", 0, 2);
    // Three things come together for panning: a laptop model, the internal speaker as data source,
    // and a stereo output.
    s.hasDataSource = true;
    s.dataSource = vrl::hal::kDataSourceInternalSpeaker;
    speaker_ = hal_->addDevice(s);
    hal_->setDefaultOutput(speaker_);
    makeDevice();
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    EXPECT_TRUE(device_->panRight());
    ASSERT_EQ(device_->StartPlayout(), 0);
    ASSERT_TRUE(waitFor([&] {
        for (float v : hal_->played(speaker_))
            if (v != 0.0f) return true;
        return false;
    }));
    const auto played = hal_->played(speaker_);
    // The samples are interleaved, left at even and right at odd places; the bound keeps i + 1
    // inside the list.
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
        ASSERT_EQ(played[i], 0.0f);  // left silent
        // A zero on the right is just an empty ring. Any other value is the mean of two equal
        // channels, (1000 + 1000) / 2 = 1000.
        if (played[i + 1] != 0.0f) {
            ASSERT_NEAR(played[i + 1], kPlayValue / 32768.0f, 1e-4);  // (l + r) / 2
        }
    }
    // Another data source on the same device must turn panning off at once, without a new
    // InitPlayout().
    hal_->setDataSource(speaker_, vrl::hal::FourCC("hdpn"));
    EXPECT_FALSE(device_->panRight());
    EXPECT_EQ(device_->StopPlayout(), 0);
}

TEST_F(AudioDeviceMacTest, OutputFormatChangeIsFollowedWhileTheChannelsStay) {
    speaker_ = hal_->addDevice(device("Speakers", 0, 2));
    hal_->setDefaultOutput(speaker_);
    makeDevice();
    ASSERT_EQ(device_->SetPlayoutDevice(0), 0);
    ASSERT_EQ(device_->InitPlayout(), 0);
    // Same two float channels at another rate: 2 * 4 = 8 bytes a frame.
    auto f = vrl::hal::StreamFormat{44100, vrl::hal::kFormatLinearPCM,
                                    vrl::hal::kFormatFlagIsFloat | vrl::hal::kFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
    hal_->setStreamFormat(speaker_, kScopeOutput, f);
    // 882 frames * 8 bytes.
    EXPECT_EQ(hal_->bufferSizeBytes(speaker_, kScopeOutput), 7056u);  // sized again for the new rate
    f.channelsPerFrame = 6;
    // Six channels of 4 bytes make 24, so the format is consistent in itself and the channel count
    // is the reason it is turned down.
    f.bytesPerFrame = f.bytesPerPacket = 24;
    hal_->setStreamFormat(speaker_, kScopeOutput, f);
    EXPECT_TRUE(logs_.contains("Changing channels not supported (mChannelsPerFrame = 6)"));
    // Playout that was set up but never started must still stop without an error after the refused
    // change.
    EXPECT_EQ(device_->StopPlayout(), 0);
}

}  // namespace
