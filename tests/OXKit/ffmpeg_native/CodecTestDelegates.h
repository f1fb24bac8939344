/*
 * Records what a decoder and an encoder deliver, so that a test can wait on an atomic counter and
 * then inspect the pictures or packets. The callbacks append under a mutex, and the helper methods
 * copy the records out under the same one. Set the hook before the first frame, since it is read
 * outside the lock.
 */
#pragma once
// Delegates that record what the kit's encoder and decoder hand out.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "VRLKit/Video/VRLVideoDecoderDelegate.h"
#include "VRLKit/Video/VRLVideoEncoderDelegate.h"

namespace vrltest {

class RecordingDecoderDelegate : public VRLVideoDecoderDelegate {
public:
    void decodeOutput(std::shared_ptr<OXVideoImageBuffer> image,
                      std::shared_ptr<VRLVideoFrameContext> context) override {
        // Runs before the lock and before anything is recorded, so a hook that blocks holds up the
        // delivery while sums() still answers and outputs does not yet count this picture.
        if (onOutput) onOutput();
        std::lock_guard<std::mutex> lk(mutex);
        stamps.push_back(context ? context->timestamp : -1);
        if (image && image->getRawBuffer()) {
            md5s.push_back(md5Hex(image->getRawBuffer(), static_cast<size_t>(image->getRawBufferSize())));
        } else {
            // A picture without a buffer still adds an entry, which keeps md5s[i] and stamps[i] on
            // the same delivery.
            md5s.push_back(std::string());
        }
        if (keepImages) images.push_back(image);
        // As a render does: the picture on screen until the next one.
        if (keepLastImage) lastImage = image;
        // Raised last: once outputs reads n, at least n entries are in md5s and stamps.
        outputs.fetch_add(1);
    }
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) override {
        std::lock_guard<std::mutex> lk(mutex);
        formats.push_back(*format);
    }
    void decodeFailedNeedIFrame() override { needIFrame.fetch_add(1); }

    std::vector<std::string> sums() {
        std::lock_guard<std::mutex> lk(mutex);
        return md5s;
    }
    // The time stamps of the contexts delivered with the pictures (-1 for none).
    std::vector<int64_t> contextStamps() {
        std::lock_guard<std::mutex> lk(mutex);
        return stamps;
    }

    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<int64_t> stamps;
    std::vector<VRLVideoFormat> formats;
    std::vector<std::shared_ptr<OXVideoImageBuffer>> images;
    bool keepImages = false;
    bool keepLastImage = false;
    // Replacing it drops this delegate's hold on the previous picture, whereas images keeps them
    // all.
    std::shared_ptr<OXVideoImageBuffer> lastImage;
    std::function<void()> onOutput;
    std::atomic<int> outputs{0};
    std::atomic<int> needIFrame{0};
};

struct EncodedPacket {
    std::string bytes;
    bool key = false;
    long long pts = 0;
};

class RecordingEncoderDelegate : public VRLVideoEncoderDelegate {
public:
    void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                      long long) override {
        if (onOutput) onOutput();
        std::lock_guard<std::mutex> lk(mutex);
        // A packet that comes without a context is recorded as not being a key frame.
        packets.push_back({frame.toString(), context && context->isIFrame(), pts});
        count.fetch_add(1);
    }
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) override {
        std::lock_guard<std::mutex> lk(mutex);
        formats.push_back(*format);
    }
    std::vector<EncodedPacket> snapshot() {
        std::lock_guard<std::mutex> lk(mutex);
        return packets;
    }
    std::string stream() {
        std::lock_guard<std::mutex> lk(mutex);
        std::string s;
        // Joined in delivery order with nothing in between, so packet boundaries are lost here;
        // snapshot() keeps them.
        for (const auto& p : packets) s += p.bytes;
        return s;
    }

    std::mutex mutex;
    std::vector<EncodedPacket> packets;
    std::vector<VRLVideoFormat> formats;
    std::function<void()> onOutput;
    std::atomic<int> count{0};
};

}  // namespace vrltest
