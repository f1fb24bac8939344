#pragma once
// The native screen capturer's interface: what the screen capture wrapper,
// the one-shot grab and the snapshot handler rely on, and which kind of
// client owns each native capturer. A process-wide table counts the live
// native capturers per client type, so a leaked capturer shows in the log
// under the client that made it; every change is logged with the table.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"

using ScreenShareMode = int;

class VRLScreenCaptureImpl : public VRLVideoCaptureNativeImpl {
public:
    // Client types: 0 until the owner sets its own.
    enum ClientType : int32_t {
        kTransient = 0,
        kScreenShare = 1,
        kRecording = 2,
        kLivePush = 3,
        kSnapshots = 4,
        kGrabOnce = 5
    };
    static constexpr int kClientTypes = 6;

    // Counted under type 0 until SetClientType.
    explicit VRLScreenCaptureImpl(VRLVideoCapture* owner);
    ~VRLScreenCaptureImpl() override;

    // Moves this capturer's count to `type` (a type outside the table is
    // refused with an error line) and logs the table.
    void SetClientType(int type);
    int client_type() const { return client_type_.load(); }

    static void IncRef(int type);
    static void DecRef(int type);
    // Whether any capturer of `type` is alive.
    static bool HasOneRef(int type);
    // Live capturers of one type; 0 for a type outside the table.
    static int RefCountOf(int type);
    // "type: (N, count), " for each type in order.
    static std::string RefCount();

    int getCaptureFrameRate() override = 0;
    virtual bool setWindowTitle(const std::string& title) = 0;
    virtual bool SelectWindow(long window) = 0;
    virtual bool SelectScreen(long screen) = 0;
    virtual bool GetMode(bool& is_window) = 0;
    virtual bool IsEnableExcludeWindow() const = 0;
    virtual void SetEnableExcludeWindow(bool enable) = 0;
    virtual bool SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& flags) = 0;
    virtual bool AddExcludeWindow(long window, bool flag) = 0;
    virtual bool RemoveExcludeWindow(long window) = 0;
    virtual bool ClearExcludeWindows() = 0;
    virtual void BeginFullScreenExclude(long window) = 0;
    virtual void EndFullScreenExclude(long window) = 0;
    virtual bool SetScreenShareMode(ScreenShareMode mode) = 0;
    virtual ScreenShareMode GetScreenShareMode() const = 0;
    virtual bool setCapturePixelFormat(const OXPixelFormat& format) = 0;
    virtual OXVideoSize getCaptureVideoSize() = 0;
    virtual bool Grab(std::shared_ptr<OXVideoImageBuffer>& out) = 0;

    // Exported so that diagnostics can read it; changed only through
    // IncRef and DecRef.
    static std::array<std::atomic<int32_t>, kClientTypes> ref_count_;

protected:
    // Tells the implementation its new type (for its thread names and logs).
    virtual void OnClientTypeChanged(int) {}

private:
    std::atomic<int> client_type_{kTransient};
};
