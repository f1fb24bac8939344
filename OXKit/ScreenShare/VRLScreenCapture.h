#pragma once
// A video capture whose native part is a screen capturer: owners (screen
// share, recorder, live push) drive it through the ordinary capture
// operations and receive images through the capture's delegate; the
// screen-only operations are forwarded to the native capturer, which the
// process-wide table counts under the wrapper's client type.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLKit/Video/VRLVideoCapture.h"

class VRLScreenCapture : public VRLVideoCapture {
public:
    static constexpr int kClientTypes = VRLScreenCaptureImpl::kClientTypes;
    using NativeFactory = std::unique_ptr<ScreenCaptureImpl> (*)(VRLScreenCapture* owner, int client_type);

    // Without a factory, or when it makes nothing, the wrapper lives
    // without native part and every forward fails.
    static std::shared_ptr<VRLScreenCapture> init(NativeFactory factory, int client_type);
    explicit VRLScreenCapture(int client_type);
    ~VRLScreenCapture() override;

    void setCaptureVideoSize(OXVideoSize size) override;
    bool setCameraPosition(VRLVideoCameraPosition) override { return true; }
    bool setCaptureFrameRate(int rate) override;
    OXVideoSize getCaptureVideoSize() const override;
    int getCaptureFrameRate() const override;
    void setActualNeedCaptureData(bool need) override;
    void setOutputHWSurface(bool on) override;
    bool CaptureSessionCreate() override;
    bool CaptureSessionStart() override;
    void CaptureSessionStop() override;
    void CaptureSessionDestroy() override;
    void destoryNativeSelf() override;

    bool setWindowTitle(const std::string& title);
    bool SelectWindow(int64_t window);
    bool SelectScreen(int64_t screen);
    bool GetMode(bool& is_window);
    bool IsEnableExcludeWindow();
    void SetEnableExcludeWindow(bool enable);
    bool SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags);
    bool AddExcludeWindow(int64_t window, bool alpha_flag);
    bool RemoveExcludeWindow(int64_t window);
    bool ClearExcludeWindows();
    void BeginFullScreenExclude(int64_t window);
    void EndFullScreenExclude(int64_t window);
    bool SetScreenShareMode(int mode);
    int GetScreenShareMode();
    bool setCapturePixelFormat(const OXPixelFormat& format);

    int clientTypeForTesting() const { return client_type_; }
    // Applies the wrapper's client type to its native capturer again.
    void SetClientType();
    // Live native capturers of one client type, wrapped or not.
    static int LiveCountForTesting(int client_type);
    // "type: (N, count), " for each client type in order.
    static std::string RefCount();

private:
    bool hasNative(bool log_exclusion) const;

    const int client_type_;
    std::unique_ptr<ScreenCaptureImpl> native_;
};

// The factory owners pass to init: the native screen capturer, counted
// under type 0 until init sets the owner's type.
std::unique_ptr<ScreenCaptureImpl> FFMpegScreenCaptureImplFactory(VRLScreenCapture* owner, int client_type);
