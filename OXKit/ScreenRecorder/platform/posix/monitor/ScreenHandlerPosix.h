#pragma once
// A snapshot grabber over the shared FFmpeg screen reader: each call reads
// the screen as it is now and writes a full-size and a thumbnail file.

#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureManagerPosix.h"
#include "OXKit/ScreenRecorder/screen/ScreenHandler.h"

class ScreenHandlerPosix : public ScreenHandler {
public:
    static std::shared_ptr<ScreenHandler> init(const std::string& name, int width, int height);
    ScreenHandlerPosix();
    ~ScreenHandlerPosix() override;

    bool Init(const std::string& name, int width, int height);
    bool SelectWindow(int64_t window) override;
    bool SelectScreen(int64_t screen) override;
    bool grapScreen(const std::string& path, const std::string& thumb_path) override;
    void destroy() override;

private:
    std::unique_ptr<ScreenSourcePosix> source_;
    std::shared_ptr<ScreenCaptureFFmpeg> capturer_;
    OXVideoSize thumb_size_;
};
