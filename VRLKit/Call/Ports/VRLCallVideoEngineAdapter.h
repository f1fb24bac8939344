/*
 * Passes the call manager's video requests to one video engine and carries the engine's reports
 * back the other way. Requests go straight to the engine on the caller's thread, without a lock,
 * queue or range check here. Reports travel from the engine's delegate slot through a small
 * forwarding object to the call manager's receiver, which is needed because the two sides declare
 * different callback types. The adapter keeps no call state of its own, so every getter answers
 * with what the engine holds at that moment.
 */
#pragma once
// The call manager's video port over the kit's video engine: calls go
// straight through, and the engine's reports reach the call manager's
// receiver. The composition root makes one per engine.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Video/VRLVideoEngine.h"

class VRLCallVideoEngineAdapter : public VRLCallVideoPort {
public:
    // The engine must not be empty: the methods below dereference it without a check.
    explicit VRLCallVideoEngineAdapter(std::shared_ptr<VRLVideoEngine> engine) : engine_(std::move(engine)) {}

    // Lip sync needs the audio engine's sequences; an audio port that can
    // give them (it also implements the video side's audio port) is linked.
    void setAudioEngine(std::shared_ptr<VRLCallAudioPort> audio) override {
        // The cast goes across to another interface of the same object. For an empty port, or one
        // without that interface, it gives an empty pointer, which is still passed on and so takes
        // the place of an earlier link.
        engine_->setAudioPort(std::dynamic_pointer_cast<VRLVideoAudioPort>(audio));
    }
    void setNetQuality(std::shared_ptr<VRLCallQuality> quality) override { engine_->setNetQuality(std::move(quality)); }
    void setTransportSession(std::shared_ptr<VRLTransportSession> session) override {
        engine_->setTransportSession(std::move(session));
    }
    void Start() override { engine_->Start(); }
    void Stop() override { engine_->Stop(); }
    void setDelegate(std::shared_ptr<VRLCallVideoEvents> delegate) override {
        // Stays empty when the caller clears the receiver. Wrapping an empty receiver instead
        // would give the engine a delegate that dereferences null on its first report.
        std::shared_ptr<VRLVideoEngineDelegate> forward;
        if (delegate) forward = std::make_shared<Forward>(std::move(delegate));
        // The swap is atomic because the engine's threads may read the slot while call control
        // replaces it; code that reads m_delegate has to use the matching atomic load. A report
        // already under way can still reach the previous receiver after this returns.
        std::atomic_store(&engine_->m_delegate, std::move(forward));
    }
    bool StartPreview() override { return engine_->StartPreview(); }
    bool isCameraOn() override { return engine_->isCameraOn(); }
    bool isCameraValid() override { return engine_->isCameraValid(); }
    void preCheckVideoAbilities(bool force) override { engine_->preCheckVideoAbilities(force); }
    void cancelPreCheck() override { engine_->cancelPreCheck(); }
    VideoCodecCategory getVideoCodecCategory() override { return engine_->getVideoCodecCategory(); }
    int32_t getVideoPreset() override { return engine_->getVideoPreset(); }
    // Written straight into the engine's own field, not through a setter.
    void setCallMode(int32_t mode) override { engine_->m_callMode.store(mode); }
    void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> members) override {
        engine_->setActiveParticipants(std::move(members));
    }

    int32_t getCameraPosition() override { return engine_->getCameraPosition(); }
    void setCameraPosition(int32_t position) override { engine_->setCameraPosition(position); }
    unsigned int getVideoAverageBitrate() override { return engine_->getVideoAverageBitrate(); }
    void setVideoAverageBitrate(unsigned int bps) override { engine_->setVideoAverageBitrate(bps); }
    int getVideoFramerate() override { return engine_->getVideoFramerate(); }
    void setVideoFramerate(int fps) override { engine_->setVideoFramerate(fps); }
    void setVideoPreset(int32_t preset) override { engine_->setVideoPreset(preset); }
    OXVideoSize getMaxVideoSize() override { return engine_->getMaxVideoSize(); }
    void SetMaxVideoSize(const OXVideoSize& size) override { engine_->SetMaxVideoSize(size); }
    void setVideoCodecCategory(VideoCodecCategory c) override { engine_->setVideoCodecCategory(c); }
    VideoCodecMode getVideoEnCodecMode() override { return engine_->getVideoEnCodecMode(); }
    void setVideoEnCodecMode(VideoCodecMode mode) override { engine_->setVideoEnCodecMode(mode); }
    VideoCodecMode getVideoDeCodecMode() override { return engine_->getVideoDeCodecMode(); }
    void setVideoDeCodecMode(VideoCodecMode mode) override { engine_->setVideoDeCodecMode(mode); }
    unsigned int getVideoMaxAvergeBitrate() override { return engine_->getVideoMaxAvergeBitrate(); }
    // Going by the parameter names, this limit is in kbps while the average bitrate above is in
    // bps. Nothing is converted here, so 1.5 Mbit/s is 1500 for this call and 1500000 for that
    // one.
    void setVideoMaxAvergeBitrate(unsigned int kbps) override { engine_->setVideoMaxAvergeBitrate(kbps); }
    void setCameraOn(bool on) override { engine_->setCameraOn(on); }
    void setVideoPreferredMode(int32_t mode) override { engine_->setVideoPreferredMode(mode); }
    void SetVirtualBackgroundAlgorithm(int32_t a) override { engine_->SetVirtualBackgroundAlgorithm(a); }
    int32_t GetVirtualBackgroundAlgorithm() override { return engine_->GetVirtualBackgroundAlgorithm(); }
    void SetVirtualBackgroundBackground(const std::string& path) override {
        engine_->SetVirtualBackgroundBackground(path);
    }
    std::string GetVirtualBackgroundBackground() override { return engine_->GetVirtualBackgroundBackground(); }
    int32_t getCameraOrientation() override { return engine_->getCameraOrientation(); }
    void forceSetCameraOrientation(int32_t o) override { engine_->forceSetCameraOrientation(o); }
    void addExcludeEncoder(const std::string& name) override { engine_->addExcludeEncoder(name); }
    void clearExcludeEncoders() override { engine_->clearExcludeEncoders(); }
    void setVideoTransformMetaCommandHandler(
        std::shared_ptr<OXDataSendRecvHandler<OXVideoTransformMetaCommand>> handler) override {
        engine_->setVideoTransformMetaCommandHandler(std::move(handler));
    }

    // The reference is to the adapter's own member; copy the pointer if it has to outlive the
    // adapter.
    const std::shared_ptr<VRLVideoEngine>& engine() const { return engine_; }

private:
    // Turns engine reports into call control events on whichever thread the engine calls from. It
    // holds no reference to the adapter, so reports go on for as long as the engine keeps this
    // object, even if the adapter is gone.
    class Forward : public VRLVideoEngineDelegate {
    public:
        explicit Forward(std::shared_ptr<VRLCallVideoEvents> to) : to_(std::move(to)) {}
        void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                     std::shared_ptr<VRLVideoFrameContext> context, long long uid) override {
            // No null check is needed, since setDelegate builds a Forward only around a receiver
            // that is set.
            to_->onRemoteVideoFrameReady(std::move(image), std::move(context), uid);
        }
        void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                    std::shared_ptr<VRLVideoFrameContext> context) override {
            to_->onLocalVideoFrameReady(std::move(image), std::move(context));
        }
        void onStopAcceptVideo(bool stop) override { to_->onStopAcceptVideo(stop); }

    private:
        // A strong reference keeps the receiver alive while the engine can still report. If the
        // receiver in turn owns the engine, the two hold each other until setDelegate is called
        // with an empty pointer.
        std::shared_ptr<VRLCallVideoEvents> to_;
    };

    // Shared with whoever else holds the engine, so destroying the adapter need not end it.
    std::shared_ptr<VRLVideoEngine> engine_;
};
