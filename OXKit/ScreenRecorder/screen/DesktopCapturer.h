#pragma once
// The interface of the display and window capturers. CaptureFrame answers
// through the callback before it returns, with a result code and, on
// success, a frame.

#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"

class ScreenSource;

class DesktopCapturer {
public:
    enum class Result : int { SUCCESS = 0, ERROR_TEMPORARY = 1, ERROR_PERMANENT = 2, NO_CHANGE = 3 };

    class Callback {
    public:
        virtual void OnCaptureResult(Result result, std::unique_ptr<DesktopFrame> frame) = 0;

    protected:
        virtual ~Callback() = default;
    };

    virtual ~DesktopCapturer() = default;
    virtual void Start(Callback* callback) = 0;
    virtual void CaptureFrame(std::shared_ptr<ScreenSource>& source) = 0;
    virtual bool SetExcludedWindows(const std::vector<long>& /*windows*/) { return false; }
    virtual bool GetSourceList(std::vector<Source>* /*sources*/) { return true; }
    virtual bool SelectSource(long /*id*/) { return false; }
    virtual bool FocusOnSelectedSource() { return false; }
    virtual bool IsOccluded(const DesktopVector& /*position*/) { return false; }
    // False once the display server it captures is gone, or the process
    // names another display: such a capturer can never serve a new session.
    virtual bool ServesNamedDisplay() { return true; }

    // The platform's capturers; the options are not consulted.
    static std::unique_ptr<DesktopCapturer> CreateScreenCapturer(const DesktopCaptureOptions& options);
    static std::unique_ptr<DesktopCapturer> CreateWindowCapturer(const DesktopCaptureOptions& options);
};
