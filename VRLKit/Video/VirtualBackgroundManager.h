#pragma once
// The virtual-background stage captured images pass through before sending.
// An outside filter library may supply a real manager; without one the engine
// uses OXNoopVirtualBgrMgr, which takes no frame, so the engine passes every
// frame on unchanged.

#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"

using VirtualBackgroundAlgorithm = int32_t;

class VirtualBackgroundManagerDelete {
public:
    virtual ~VirtualBackgroundManagerDelete() = default;
    virtual void OnVirtualBackgroundVideoData(std::shared_ptr<OXVideoImageBuffer> image,
                                              std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual void OnVirtualBackgroundError(int code, const std::string& message) = 0;
};

class VirtualBackgroundManager {
public:
    virtual ~VirtualBackgroundManager() = default;
    virtual void GetHSVRange(std::vector<double>& low, std::vector<double>& high) = 0;
    virtual bool SetHSVRange(std::vector<double>& low, std::vector<double>& high) = 0;
    virtual std::string GetBackground() = 0;
    virtual bool SetBackground(const std::string& path) = 0;
    virtual VirtualBackgroundAlgorithm GetAlgorithm() = 0;
    virtual bool SetAlgorithm(VirtualBackgroundAlgorithm a) = 0;
    virtual bool IsEnableThread() = 0;
    virtual void SetEnableThread(bool on) = 0;
    virtual bool IsStarted() = 0;
    virtual bool Start(VirtualBackgroundManagerDelete* receiver) = 0;
    virtual void Stop() = 0;
    // True: the manager owns the frame and delivers it later; false: the
    // caller passes it on unchanged.
    virtual bool Process(std::shared_ptr<OXVideoImageBuffer>& image, std::shared_ptr<VRLVideoFrameContext>& context) = 0;
};

class OXNoopVirtualBgrMgr : public VirtualBackgroundManager {
public:
    void GetHSVRange(std::vector<double>&, std::vector<double>&) override {}
    bool SetHSVRange(std::vector<double>&, std::vector<double>&) override { return false; }
    std::string GetBackground() override { return {}; }
    bool SetBackground(const std::string&) override { return false; }
    VirtualBackgroundAlgorithm GetAlgorithm() override { return 0; }
    bool SetAlgorithm(VirtualBackgroundAlgorithm) override { return false; }
    bool IsEnableThread() override { return false; }
    void SetEnableThread(bool) override {}
    bool IsStarted() override { return false; }
    bool Start(VirtualBackgroundManagerDelete*) override { return false; }
    void Stop() override {}
    bool Process(std::shared_ptr<OXVideoImageBuffer>&, std::shared_ptr<VRLVideoFrameContext>&) override { return false; }
};

std::shared_ptr<VirtualBackgroundManager> createOXNoopVirtualBgrMgr();
