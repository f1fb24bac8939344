// Camera choice, opening one input, and reading, converting and delivering
// one frame. The threads that drive these steps are in
// FFmpegVideoCaptureThreads.cpp.

#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/platform/linux/HWCaptureSurfaceHandleLinux.h"
#include "VRLKit/Video/OXPixelFormatAV.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// Process-wide and read when the factory creates a capture, so a later change does not reach
// captures that already exist. -1 means no forced format.
std::atomic<int> gForceOutputFmt{-1};
vrl::Mutex gCatalogMutex;
// Each capture holds its own reference, so replacing or clearing this one affects new captures,
// not running ones.
std::shared_ptr<FFmpegCameraCatalog> gCatalog VRL_GUARDED_BY(gCatalogMutex);
// Shared by the captures of the process, so they use up one logging allowance together.
std::atomic<int> gLogCnt{0};

constexpr int kFrameBufferCount = 3;
constexpr int kRoundTo = 16;
constexpr int kWidthAlign = 32;
constexpr int kPackedRows = 1;
constexpr int kBicubic = SWS_BICUBIC;
constexpr long kOpenSettleMs = 20;
constexpr int64_t kMaxRtBuffer = 1073741824;
constexpr int kRtBufferFactor = 9;
constexpr int kTimestampCheckEvery = 10;
// A stamp may be at most 70 ms ahead of the clock or 200 ms behind it before stampFrame puts it
// back.
constexpr int64_t kTsAheadMs = 70;
constexpr int64_t kTsBehindMs = 200;
constexpr int64_t kDeliveredTsWindowMs = 1000;
constexpr int kLatencyBaseMs = 2000;
constexpr int kLatencyExtraMs = 45;
constexpr int kLatencySumPerGap = 100;
constexpr int kLogThrottleMax = 1998;
constexpr int kLogThrottleRestart = -600;
constexpr int kRawVideoCodec = AV_CODEC_ID_RAWVIDEO;
constexpr int kReadErrorPauseBase = 1000;
constexpr float kReadErrorPauseShare = 0.25f;

// For values of zero and up: 1080 to a multiple of 16 gives 1088, and 1280 stays 1280.
int roundUp(int v, int to) { return (v + to - 1) / to * to; }

// The camera format the service asked for (kit command 100) replaces the
// kit's own forced format; -1 there leaves the kit's. A code this build's
// FFmpeg has no format for cannot be converted to: the camera's own format
// is delivered instead, and the capture says so once.
OXPixelFormat forcedOutputFormatForNewCapture() {
    const OXPixelFormat asked = VRLDeviceInfo::sharedInst().forceCameraPixFormat();
    if (asked == OX_PIX_FMT_NONE) return static_cast<OXPixelFormat>(gForceOutputFmt.load());
    if (vrl::toAVPixelFormat(asked) == AV_PIX_FMT_NONE)
        VRL_LOGW("camera pixel format %d has no FFmpeg format here: capture keeps the camera's own format",
                 static_cast<int>(asked));
    // A code without an FFmpeg format is passed on as it is; setForceOutputFixelFormat turns it
    // into -1, which means no conversion.
    return asked;
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

void FFmpegVideoCaptureSetForceOutputPixelFormat(int format) { gForceOutputFmt.store(format); }

int FFmpegVideoCaptureForceOutputPixelFormat() { return gForceOutputFmt.load(); }

void FFmpegVideoCaptureSetCameraCatalog(std::shared_ptr<FFmpegCameraCatalog> catalog) {
    vrl::LockGuard lk(gCatalogMutex);
    gCatalog = std::move(catalog);
}

// Clears the catalog when it is still the given one, so an owner that shuts down late cannot
// remove its successor's.
bool FFmpegVideoCaptureClearCameraCatalog(const FFmpegCameraCatalog* catalog) {
    vrl::LockGuard lk(gCatalogMutex);
    if (!catalog || gCatalog.get() != catalog) return false;
    gCatalog.reset();
    return true;
}

std::shared_ptr<FFmpegCameraCatalog> FFmpegVideoCaptureCameraCatalog() {
    vrl::LockGuard lk(gCatalogMutex);
    return gCatalog;
}

// Returns null when no catalog is installed, since a capture cannot list or open cameras without
// one. The new object belongs to the caller.
void* FFmpegVideoCaptureImplFactory(VRLVideoCapture* capture) {
    std::shared_ptr<FFmpegCameraCatalog> catalog;
    {
        vrl::LockGuard lk(gCatalogMutex);
        catalog = gCatalog;
    }
    if (!capture || !catalog) return nullptr;
    auto* impl = new FFmpegVideoCaptureNativeImpl(capture, catalog);
    impl->setForceOutputFixelFormat(forcedOutputFormatForNewCapture());
    // The pointer becomes void* from its base type, so the receiver must cast it back to
    // VRLVideoCaptureNativeImpl*. Casting to another type could give a wrong address.
    return static_cast<VRLVideoCaptureNativeImpl*>(impl);
}

// ---- construction and camera choice ---------------------------------------------------

int FFmpegVideoCaptureNativeImpl::interruptCallback(void* self) {
    // FFmpeg calls this while it blocks, and a non-zero answer makes it give up. The time-out
    // itself still passes; one millisecond more ends the call. guardFired_ stays set so that
    // findStreamInfo can tell a cut-short probe from a complete one.
    auto* c = static_cast<FFmpegVideoCaptureNativeImpl*>(self);
    const uint64_t elapsed = static_cast<uint64_t>(vrl::KitClock::steadyMs() - c->guardStartMs_.load());
    if (elapsed <= static_cast<uint64_t>(c->guardTimeoutMs_.load())) return 0;
    VRL_LOGW("ffmpeg camera device timeout!\n");
    c->guardFired_.store(true);
    return 1;
}

// One entry for each format, so a size offered at two frame rates appears twice.
std::vector<OXVideoSize> FFmpegVideoCaptureNativeImpl::getDeviceOutputSizeList() const {
    vrl::LockGuard lk(selectionMutex_);
    std::vector<OXVideoSize> out;
    if (!selectedCamera_) return out;
    for (const auto& f : selectedCamera_->formats) out.push_back({f.width, f.height});
    return out;
}

std::vector<int32_t> FFmpegVideoCaptureNativeImpl::getSupportedFrameRate() const {
    vrl::LockGuard lk(selectionMutex_);
    if (!selectedCamera_) {
        VRL_LOGW("no device seleted.\n");
        return {};
    }
    // The set removes duplicates and returns the rates in ascending order.
    std::set<int32_t> rates;
    for (const auto& f : selectedCamera_->formats) rates.insert(f.frameRate);
    return {rates.begin(), rates.end()};
}

VRLVideoCameraPosition FFmpegVideoCaptureNativeImpl::getCameraPosition() const {
    vrl::LockGuard lk(selectionMutex_);
    return selectedCamera_ ? selectedCamera_->position : 0;
}

OXVideoSize FFmpegVideoCaptureNativeImpl::autoSelectSizeForDevice(OXVideoSize size) {
    VRL_LOGI("desire size %d*%d", size.width, size.height);
    vrl::LockGuard lk(selectionMutex_);
    // Kept even when no camera is selected, because autoSelectParamForDevice and openSession use
    // it later. An empty size is returned when there is no camera or no match.
    desiredSize_ = size;
    if (!selectedCamera_) return {};
    const int i = selectedCamera_->autoSelectBySize(size.width, size.height);
    if (i < 0) return {};
    return {selectedCamera_->formats[i].width, selectedCamera_->formats[i].height};
}

void FFmpegVideoCaptureNativeImpl::updateCameraDeviceInfoList() {
    VRL_LOGI("update");
    // The catalog is asked before the lock is taken, so a slow device scan does not block readers
    // of the selection.
    auto list = catalog_->updateDeviceInfoList();
    vrl::LockGuard lk(selectionMutex_);
    cameras_ = std::move(list);
    if (selectedCamera_) {
        // The selection moves to the fresh entry with the same id. A camera missing from the new
        // list stays selected with its old data.
        for (const auto& c : cameras_) {
            if (c && c->uniqueId == selectedCamera_->uniqueId) {
                selectedCamera_ = c;
                break;
            }
        }
    }
}

// Catalog calls run outside the lock and the result is stored in one step at the end. When the
// catalog offers no camera, the selection becomes empty.
void FFmpegVideoCaptureNativeImpl::setSelectedDefaultDevice() {
    std::shared_ptr<FFmpegCameraInfo> chosen;
    {
        vrl::LockGuard lk(selectionMutex_);
        if (cameras_.empty()) return;
    }
    auto remembered = catalog_->getSelectedDevice();
    if (remembered && catalog_->cameraInuse(*remembered)) {
        VRL_LOGI("select_conf_camera::%s\n", remembered->deviceName.c_str());
        chosen = remembered;
    } else {
        chosen = catalog_->getFreeCamera();
        VRL_LOGI("select_default_camera.\n");
    }
    vrl::LockGuard lk(selectionMutex_);
    selectedCamera_ = chosen;
    // Cleared before the new format is set, so a camera that lists no formats does not inherit the
    // previous camera's.
    selectedFormat_.reset();
    if (chosen && !chosen->formats.empty()) {
        selectedFormat_ = std::make_shared<FFmpegCameraFormat>(chosen->formats.front());
        VRL_LOGI("select camera param : %d*%d @ %dfps", selectedFormat_->width, selectedFormat_->height,
                 selectedFormat_->frameRate);
    }
}

// Proposes a format without storing it. With no format selected the camera's first one is used;
// otherwise the desired size is matched, or the current size if none was asked for. It takes
// selectionMutex_, so the caller must not hold it.
std::shared_ptr<FFmpegCameraFormat> FFmpegVideoCaptureNativeImpl::autoSelectParamForDevice(
    const std::shared_ptr<FFmpegCameraInfo>& camera) {
    VRL_LOGD("begin_auto_select_param_for_device.\n");
    if (!camera) {
        VRL_LOGW("auto_select_param_for_device::no_param\n");
        return nullptr;
    }
    vrl::LockGuard lk(selectionMutex_);
    if (!selectedFormat_) {
        VRL_LOGD("auto_select_param_for_device::use_default_param\n");
        if (camera->formats.empty()) return nullptr;
        return std::make_shared<FFmpegCameraFormat>(camera->formats.front());
    }
    const OXVideoSize target = (desiredSize_.width != 0 || desiredSize_.height != 0)
                                   ? desiredSize_
                                   : OXVideoSize{selectedFormat_->width, selectedFormat_->height};
    const int k = camera->autoSelectBySize(target.width, target.height);
    if (k < 0) {
        VRL_LOGW("auto_select_param_for_device::no_param\n");
        return nullptr;
    }
    const auto& f = camera->formats[k];
    VRL_LOGD("auto_select_param_for_device::index: %d, width: %d, height %d, fps: %d\n", k, f.width, f.height,
             f.frameRate);
    return std::make_shared<FFmpegCameraFormat>(f);
}

// Works on a snapshot of the selection and compares the picks with it, then either stores the new
// choice or reopens the session around it. Without a change the result is true if a pick equals
// the current choice, and false if the picks found nothing.
bool FFmpegVideoCaptureNativeImpl::selectDevice(const CameraPick& pickCamera, const FormatPick& pickFormat) {
    std::shared_ptr<FFmpegCameraInfo> newCamera;
    std::shared_ptr<FFmpegCameraFormat> newFormat;
    bool same = false;
    std::shared_ptr<FFmpegCameraInfo> current;
    std::shared_ptr<FFmpegCameraFormat> currentFormat;
    size_t listLength = 0;
    std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras;
    {
        vrl::LockGuard lk(selectionMutex_);
        current = selectedCamera_;
        currentFormat = selectedFormat_;
        cameras = cameras_;
        listLength = cameras_.size();
    }
    if (pickCamera) {
        // Called without the lock, because the pickers take selectionMutex_ themselves. The index
        // is applied to the snapshot, and one outside its range counts as no pick.
        const int i = pickCamera();
        if (i >= 0 && static_cast<size_t>(i) < cameras.size()) {
            if (current && *current == *cameras[i]) {
                same = true;
            } else {
                newCamera = cameras[i];
            }
        }
        VRL_LOGI("device_index: %d, device_list: %d, result: %s.", i, static_cast<int>(listLength),
                 same ? "YES" : "NO");
    }
    // The format is picked from the new camera when there is one, so the index refers to that
    // camera's list.
    const auto camera = newCamera ? newCamera : current;
    if (pickFormat && camera) {
        const int j = pickFormat(*camera);
        if (j >= 0 && static_cast<size_t>(j) < camera->formats.size()) {
            const auto& f = camera->formats[j];
            if (currentFormat && currentFormat->compareSize(f) == 0 && currentFormat->frameRate == f.frameRate) {
                same = true;
            } else {
                newFormat = std::make_shared<FFmpegCameraFormat>(f);
            }
        }
        VRL_LOGI("device_param_index: %d. selected_param:%p, total size:%d,device:%p", j,
                 static_cast<void*>(currentFormat.get()), static_cast<int>(camera->formats.size()),
                 static_cast<void*>(camera.get()));
    } else if (!pickFormat && newCamera) {
        // A camera change without a format pick looks for a format that suits the size already in
        // use.
        auto candidate = autoSelectParamForDevice(newCamera);
        if (candidate && currentFormat && currentFormat->compareSize(*candidate) == 0) {
            same = true;
        } else {
            newFormat = candidate;
        }
    }
    if (!newCamera && !newFormat) {
        VRL_LOGI("select_device::no_change.\n");
        return same;
    }
    // releaseSession reports the camera in selectedCamera_ as closed, so with an open session the
    // new choice is stored after the old session is destroyed. Stored earlier, the wrong camera
    // could be reported.
    auto store = [&] {
        vrl::LockGuard lk(selectionMutex_);
        if (newCamera) {
            VRL_LOGI("select_device::set_selected_device.\n");
            selectedCamera_ = newCamera;
        }
        if (newFormat) {
            VRL_LOGI("select_device::set_selected_param.\n");
            selectedFormat_ = newFormat;
            VRL_LOGI("select camera param : %d*%d @ %dfps", newFormat->width, newFormat->height,
                     newFormat->frameRate);
        }
    };
    if (session()) {
        // Read before the session is destroyed, since a capture that was created but not started
        // must stay stopped.
        const bool wasRunning = isRunning();
        VRL_LOGI("select_device::destroy_capture_session.\n");
        internalDestroyCaptureSession();
        store();
        VRL_LOGI("select_device::create_capture_session.\n");
        createCaptureSession({});
        if (wasRunning) {
            VRL_LOGI("select_device::start_capture_session.\n");
            startCaptureSession();
        }
        // The answer tells whether the session exists again; the result of starting it is not
        // looked at.
        return isCaptureSessionCreated();
    }
    VRL_LOGI("select_device::no_session_created.\n");
    store();
    return true;
}

bool FFmpegVideoCaptureNativeImpl::selectDevice(VRLVideoCameraPosition position) {
    updateCameraDeviceInfoList();
    return selectDevice(
        [this, position] {
            // The first camera at the position wins, and -1 leaves the selection as it is.
            vrl::LockGuard lk(selectionMutex_);
            for (size_t i = 0; i < cameras_.size(); ++i)
                if (cameras_[i]->position == position) return static_cast<int>(i);
            return -1;
        },
        nullptr);
}

// Matches the id field alone, so a device whose name changed is still found.
bool FFmpegVideoCaptureNativeImpl::selectDevice(const VRLDeviceId& id) {
    updateCameraDeviceInfoList();
    return selectDevice(
        [this, id] {
            vrl::LockGuard lk(selectionMutex_);
            for (size_t i = 0; i < cameras_.size(); ++i)
                if (cameras_[i]->uniqueId == id.id) return static_cast<int>(i);
            return -1;
        },
        nullptr);
}

bool FFmpegVideoCaptureNativeImpl::setCaptureVideoSize(OXVideoSize size) {
    updateCameraDeviceInfoList();
    // The size is matched first, then an entry of that same size with the current frame rate is
    // preferred. If the match is 1280x720 at 15 fps and the current rate is 30, a 1280x720 entry
    // at 30 fps is chosen instead.
    const bool ok = selectDevice(nullptr, [this, size](const FFmpegCameraInfo& camera) {
        int i = camera.autoSelectBySize(size.width, size.height);
        if (i < 0) return -1;
        std::shared_ptr<FFmpegCameraFormat> current;
        {
            vrl::LockGuard lk(selectionMutex_);
            current = selectedFormat_;
        }
        const auto& found = camera.formats[i];
        if (current) {
            for (size_t k = 0; k < camera.formats.size(); ++k) {
                const auto& f = camera.formats[k];
                if (f.width == found.width && f.height == found.height && f.frameRate == current->frameRate) {
                    VRL_LOGI("select %d param for size %d*%d, %d*%d, match now curr rate", static_cast<int>(k),
                             size.width, size.height, f.width, f.height);
                    return static_cast<int>(k);
                }
            }
        }
        VRL_LOGI("select %d param for size %d*%d, %d*%d", i, size.width, size.height, found.width, found.height);
        return i;
    });
    OXVideoSize curr;
    {
        vrl::LockGuard lk(selectionMutex_);
        if (selectedFormat_) curr = {selectedFormat_->width, selectedFormat_->height};
    }
    VRL_LOGI("set size:%d*%d, curr size:%d*%d", size.width, size.height, curr.width, curr.height);
    return ok;
}

bool FFmpegVideoCaptureNativeImpl::setCaptureFrameRate(int rate) {
    // The picker prefers the rate at the current size and then takes it at another size, so
    // setting a rate can change the picture size. Its -1 covers both a rate already in use and one
    // the camera lacks, which is why the return value is ignored.
    selectDevice(nullptr, [this, rate](const FFmpegCameraInfo& camera) {
        std::shared_ptr<FFmpegCameraFormat> current;
        {
            vrl::LockGuard lk(selectionMutex_);
            current = selectedFormat_;
        }
        if (current && current->frameRate == rate) {
            VRL_LOGI("select no need framerate %d", rate);
            return -1;
        }
        if (current) {
            for (size_t k = 0; k < camera.formats.size(); ++k) {
                const auto& f = camera.formats[k];
                if (f.frameRate == rate && f.width == current->width && f.height == current->height) {
                    VRL_LOGI("select %d param for framerate %d match now curr size", static_cast<int>(k), rate);
                    return static_cast<int>(k);
                }
            }
        }
        for (size_t k = 0; k < camera.formats.size(); ++k) {
            if (camera.formats[k].frameRate == rate) {
                VRL_LOGI("select %d param for framerate %d", static_cast<int>(k), rate);
                return static_cast<int>(k);
            }
        }
        VRL_LOGI("select %d param for framerate %d", -1, rate);
        return -1;
    });
    // Judged by the format now selected, so asking for the rate already in use also succeeds.
    vrl::LockGuard lk(selectionMutex_);
    return selectedFormat_ && selectedFormat_->frameRate == rate;
}

// An open session's rate comes first, then the selected format's, then the default.
int FFmpegVideoCaptureNativeImpl::getCaptureFrameRate() {
    if (auto s = session(); s && s->frameRate > 0) return s->frameRate;
    vrl::LockGuard lk(selectionMutex_);
    if (selectedFormat_) return selectedFormat_->frameRate;
    return kDefaultFrameRate;
}

std::vector<VRLDeviceId> FFmpegVideoCaptureNativeImpl::getCameraList() { return catalog_->getCameraList(); }

VRLDeviceId FFmpegVideoCaptureNativeImpl::getSelectedCamera() {
    vrl::LockGuard lk(selectionMutex_);
    VRLDeviceId id;
    if (!selectedCamera_) return id;
    id.deviceName = selectedCamera_->name;
    id.name = selectedCamera_->deviceName;
    id.id = selectedCamera_->uniqueId;
    return id;
}

// A negative value means no format to report yet, and gives OX_PIX_FMT_NONE.
OXPixelFormat FFmpegVideoCaptureNativeImpl::getLastOutputPixelFormat() const {
    const int f = lastOutputPixelFormat_.load();
    return f < 0 ? OX_PIX_FMT_NONE : vrl::fromAVPixelFormat(static_cast<AVPixelFormat>(f));
}

// Needs a session, because the limit is the rate the camera runs at. A higher rate is refused and
// the previous wanted rate stays in force.
bool FFmpegVideoCaptureNativeImpl::setWanttedFrameRate(int rate) {
    auto s = session();
    if (!s) return false;
    if (rate > s->frameRate) {
        VRL_LOGW("set want frame rate %d larger than framerate:%d", rate, s->frameRate);
        return false;
    }
    wantedFrameRate_.store(rate);
    VRL_LOGI("set wantfrmrate %d", rate);
    return true;
}

bool FFmpegVideoCaptureNativeImpl::setForceOutputFixelFormat(OXPixelFormat format) {
    int av = -1;
    // The range is checked before the mapping. A code out of range and one without an FFmpeg
    // format both end as -1, which delivers the camera's own format.
    if (format >= 0 && format < kMaxPixelFormat) {
        const AVPixelFormat mapped = vrl::toAVPixelFormat(format);
        av = mapped == AV_PIX_FMT_NONE ? -1 : static_cast<int>(mapped);
    }
    forcedOutputFormat_.store(av);
    // An open session was converting to the old format: it reopens with a
    // scaler and buffers for the new one instead of labelling frames wrongly.
    if (auto s = session()) s->needReset.store(true);
    return true;
}

// ---- opening ------------------------------------------------------------------------

void FFmpegVideoCaptureNativeImpl::writeSessionRecord() {
    // An existing record is filled again, otherwise a new one is published atomically for readers
    // on other threads. A camera and a format must be selected first, as both are used without a
    // check.
    auto s = session();
    if (!s) {
        s = std::make_shared<FFmpegCaptureSession>();
        std::atomic_store(&session_, s);
    }
    vrl::LockGuard lk(selectionMutex_);
    s->name = selectedCamera_->name;
    s->uniqueId = selectedCamera_->uniqueId;
    s->position = selectedCamera_->position;
    s->width = selectedFormat_->width;
    s->height = selectedFormat_->height;
    s->frameRate = selectedFormat_->frameRate;
    s->codecId = selectedFormat_->codecId;
    // Provisional: openSession replaces it with the format the decoder reports.
    s->inputPixelFormat = selectedFormat_->pixelFormat;
    const int forced = forcedOutputFormat_.load();
    // Written for a forced format alone; otherwise the -1 of a fresh or released session stays and
    // means no conversion of format.
    if (forced != -1) s->outputPixelFormat = forced;
}

// Tries up to four option sets, from the exact request to looser ones, and returns 0 with the
// context and its input layer handed to the session. After describe has succeeded, each way out
// but success tells the input layer that it is closed. Failures are -1 for a blocked first open,
// -8 for a failed allocation and -2 for the rest.
int FFmpegVideoCaptureNativeImpl::openAttempts(FFmpegCaptureSession& s, const FFmpegCameraInfo& camera) {
    auto input = catalog_->input();
    if (!input) return -2;
    const std::string size = sizeText(s.width, s.height);
    const std::string rate = std::to_string(s.frameRate);
    // Multiplied in 64 bits and capped: 1280x720 gives 921600 * 9 = 8294400, and very large sizes
    // stop at 1073741824.
    const std::string rtbuf =
        std::to_string(std::min<int64_t>(static_cast<int64_t>(s.width) * s.height * kRtBufferFactor, kMaxRtBuffer));
    using Options = std::map<std::string, std::string>;
    // First the selected size and rate, then 29.97 fps with 1920x1080 lowered to 1280x720, then no
    // size at all at 15 and at 30 fps. The opened size can therefore differ from the selected one,
    // and openSession adjusts the session to it.
    const Options attempts[] = {
        {{"pixel_format", "nv12"}, {"video_size", size}, {"framerate", rate}, {"rw_timeout", "1000000"}},
        {{"rw_timeout", "1000000"},
         {"pixel_format", "nv12"},
         {"video_size", size == "1920x1080" ? "1280x720" : size},
         {"framerate", "29.97"}},
        {{"rtbufsize", rtbuf},
         {"rw_timeout", "1000000"},
         {"probesize", "102400"},
         {"analyzeduration", "100000"},
         {"pixel_format", "nv12"},
         {"framerate", "15"}},
        {{"rtbufsize", rtbuf},
         {"rw_timeout", "1000000"},
         {"probesize", "102400"},
         {"analyzeduration", "100000"},
         {"pixel_format", "nv12"},
         {"framerate", "30"}},
    };
    int ret = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt == 1) VRL_LOGI("try open by %s in %f fp", size == "1920x1080" ? "1280*720" : size.c_str(), 29.97);
        if (attempt == 2) VRL_LOGI("try open by %s in %d fp", "default-size", 15);
        if (attempt == 3) VRL_LOGI("try open by %s in %d fp", "default-size", 30);
        FFmpegInputPlan plan;
        if (!input->describe(camera, attempts[attempt], plan)) return -2;
        const AVInputFormat* fmt = av_find_input_format(plan.format.c_str());
        if (!fmt) {
            VRL_LOGE("no FFmpeg input format %s\n", plan.format.c_str());
            input->closed();
            return -2;
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) {
            VRL_LOGE("alloc m_output_context fail.\n");
            input->closed();
            return -8;
        }
        // Every attempt gets the guard, so none can hang past its time-out.
        ctx->interrupt_callback.callback = &FFmpegVideoCaptureNativeImpl::interruptCallback;
        // FFmpeg keeps this pointer for as long as the context is open, so the capture must
        // outlive the context.
        ctx->interrupt_callback.opaque = this;
        if (plan.nonBlocking) ctx->flags |= AVFMT_FLAG_NONBLOCK;
        AVDictionary* options = nullptr;
        for (const auto& kv : plan.options) av_dict_set(&options, kv.first.c_str(), kv.second.c_str(), 0);
        // Restarted for each attempt, so a slow failure does not shorten the time of the next one.
        guardStartMs_.store(vrl::KitClock::steadyMs());
        guardTimeoutMs_.store(kOpenGuardMs);
        if (attempt == 0) openBlocked_.store(false);
        // On failure FFmpeg frees the context and sets the pointer to null, so the paths below
        // need no free of their own.
        ret = avformat_open_input(&ctx, plan.url.c_str(), fmt, &options);
        av_dict_free(&options);
        if (attempt == 0) {
            // If the flag was raised while the first open ran, the result is dropped even if it
            // succeeded. Closing is harmless after a failed open, as the pointer is then null.
            if (openBlocked_.load()) {
                VRL_LOGE("avformat_open_input_block, return fail.\n");
                avformat_close_input(&ctx);
                input->closed();
                return -1;
            }
            firstOpenDone_.store(true);
        }
        // The first two attempts accept an input with a single stream that is video. The last two
        // take whatever opened, and openSession then looks for a video stream in it.
        const bool strict = attempt < 2;
        const bool oneVideo =
            ret == 0 && ctx->nb_streams == 1 && ctx->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (ret == 0 && (!strict || oneVideo)) {
            if (strict) VRL_LOGI("avformat_open_input : %s success\n", s.name.c_str());
            s.formatContext = ctx;
            s.input = input;
            return 0;
        }
        // An input that opened without exactly one video stream is closed
        // before the next attempt.
        if (ret == 0) avformat_close_input(&ctx);
        input->closed();
        if (attempt == 0) VRL_LOGW("can not open input stream. %s in %d fps ret: %d\n", size.c_str(), s.frameRate, ret);
        if (attempt == 1) VRL_LOGW("can not open input stream again.  ret: %d\n", ret);
        if (attempt == 2) VRL_LOGE("can not open input stream.default ret : %d\n", ret);
        if (attempt == 3) VRL_LOGE("can not open input stream. default again. ret : %d\n", ret);
    }
    return -2;
}

// Opens the input and gathers its stream information. A guard that fires
// while a picture is half read makes the demuxer flush that half as a packet
// and drop its parser, after which every read fails until a reset; so an
// input whose information was cut short is opened again while the capture
// is still starting. The last attempt's input is kept either way: the
// read watchdog resets a session that cannot deliver.
int FFmpegVideoCaptureNativeImpl::findStreamInfo(FFmpegCaptureSession& s, const FFmpegCameraInfo& camera) {
    for (int attempt = 0; attempt < kStreamInfoAttempts; ++attempt) {
        if (attempt > 0) {
            VRL_LOGW("stream info cut short by the device timeout: opening the input again.");
            // The device is closed before it is opened again, and the input layer is told after
            // the context is gone. openAttempts then starts from an empty session.
            avformat_close_input(&s.formatContext);
            if (s.input) s.input->closed();
            s.input.reset();
        }
        const int opened = openAttempts(s, camera);
        if (opened != 0) return opened;
        openedTimeMs_ = vrl::KitClock::wallMs();
        // Cleared after the open and armed again, so a time-out counts here if it happened while
        // the stream information was read, not during an earlier open attempt.
        guardFired_.store(false);
        guardTimeoutMs_.store(kOpenGuardMs);
        guardStartMs_.store(vrl::KitClock::steadyMs());
        if (avformat_find_stream_info(s.formatContext, nullptr) < 0) {
            std::printf("Couldn't find stream information.\n");
            // The open context stays in the session; release() closes it.
            return -1;
        }
        if (!guardFired_.load()) break;
    }
    return 0;
}

// Opens the input and decoder, works out the output size and prepares the scaler. A failure part
// way leaves what was opened in the session, to be closed by release(). Besides the codes of
// openAttempts, -7 means the session was in use, -6 no camera, -9 a decoder that would not open,
// and -1 the other failures.
int FFmpegVideoCaptureNativeImpl::openSession(FFmpegCaptureSession& s) {
    if (!s.isEmpty()) {
        VRL_LOGE("ffmpeg_capture_session not empty.\n");
        return -7;
    }
    VRLUtils::msleep(kOpenSettleMs);
    std::shared_ptr<FFmpegCameraInfo> camera;
    OXVideoSize desired;
    {
        vrl::LockGuard lk(selectionMutex_);
        // The copied pointer keeps the camera's data alive through the slow open without holding
        // the lock.
        camera = selectedCamera_;
        desired = desiredSize_;
    }
    if (!camera) return -6;
    VRL_LOGI("selected camera name: %s, open-name: %s", s.name.c_str(), camera->deviceName.c_str());
    VRL_LOGI("selected video size: %s", sizeText(s.width, s.height).c_str());
    VRL_LOGI("selected fps: %d", s.frameRate);
    avdevice_register_all();
    const int opened = findStreamInfo(s, *camera);
    if (opened != 0) return opened;
    if (s.dumpFormat) av_dump_format(s.formatContext, 0, s.name.c_str(), 0);
    // The first video stream is used; inputs accepted by the looser attempts may carry others.
    for (unsigned i = 0; i < s.formatContext->nb_streams; ++i) {
        if (s.formatContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            s.videoStreamIndex = static_cast<int>(i);
            s.videoStream = s.formatContext->streams[i];
            break;
        }
    }
    if (s.videoStreamIndex < 0) {
        VRL_LOGE("cant find a video stream.\n");
        return -1;
    }
    const AVCodec* codec = avcodec_find_decoder(s.videoStream->codecpar->codec_id);
    if (!codec) {
        VRL_LOGE("Codec not found.\n");
        return -1;
    }
    s.codecContext = avcodec_alloc_context3(codec);
    if (!s.codecContext) {
        VRL_LOGE("Could not allocate video codec context\n");
        return -1;
    }
    // The decoder needs the stream's size, format and extra data before it opens.
    if (avcodec_parameters_to_context(s.codecContext, s.videoStream->codecpar) < 0) {
        VRL_LOGE("avcodec_parameters_to_context m_oaudiocctext error\n");
        return -1;
    }
    if (avcodec_open2(s.codecContext, codec, nullptr) < 0) {
        VRL_LOGE("Could not open codec.\n");
        return -9;
    }
    AVCodecContext* cc = s.codecContext;
    const AVRational rfr = s.videoStream->r_frame_rate;
    VRL_LOGI("codec id: %d(%s), size: (%dx%d), time_base: (%d/%d), r_frame_rate: (%d/%d), format: %d, fps : %d",
             cc->codec_id, codec->name, cc->width, cc->height, cc->time_base.num, cc->time_base.den,
             cc->framerate.num, cc->framerate.den, cc->pix_fmt, rfr.den ? rfr.num / rfr.den : 0);
    if (cc->width == 0 || cc->height == 0) {
        VRL_LOGE("video size is zero\n");
        return -1;
    }
    if (cc->pix_fmt == AV_PIX_FMT_NONE) {
        VRL_LOGE("camera no get pix_fmt, now lazy set...");
        // NV12 is what each open attempt asks for, so it is assumed when the decoder names no
        // format.
        cc->pix_fmt = AV_PIX_FMT_NV12;
    }
    // The decoder's real size replaces the selected one, because the scaler, the output size and
    // the size check on each picture are built on it.
    if (cc->width != s.width) {
        VRL_LOGW("output video width diff with selected: %d vs %d (selected)\n", cc->width, s.width);
        s.width = cc->width;
    }
    if (cc->height != s.height) {
        VRL_LOGW("output video height diff with selected: %d vs %d (selected)\n", cc->height, s.height);
        s.height = cc->height;
    }
    if (s.frameRate <= 0) s.frameRate = kDefaultFrameRate;
    // Output size: fit the camera into the desired size, keeping its shape.
    const OXVideoSize C{s.width, s.height};
    const OXVideoSize D = desired;
    int ow = C.width;
    int oh = C.height;
    // Pictures are shrunk and not enlarged: the camera's size is kept unless its area exceeds the
    // desired one. 1920x1080 into 640x480 is the wider shape, so width becomes 640, height 1080 *
    // 640 / 1920 = 360, and rounding gives 640x368.
    if (!(D.isEmpty() || D == C || C.area() <= D.area() || D.width <= 0 || D.height <= 0)) {
        if (static_cast<float>(C.width) / C.height > static_cast<float>(D.width) / D.height) {
            ow = D.width;
            oh = roundUp(C.height * D.width / C.width, kRoundTo);
            // Rounding up may pass the desired side, and one step back brings it inside again.
            if (oh > D.height) oh -= kRoundTo;
        } else {
            oh = D.height;
            ow = roundUp(C.width * D.height / C.height, kRoundTo);
            if (ow > D.width) ow -= kRoundTo;
        }
    }
    // Applied to an unshrunk camera too: a width of 1366 becomes 1376, which makes
    // needsConversion() true and brings in the scaler. 1280x960 into 960x540 gives 720 wide before
    // this step and 736 after it.
    s.outputWidth = roundUp(ow, kWidthAlign);
    s.outputHeight = roundUp(oh, 2);
    s.inputPixelFormat = cc->pix_fmt;
    s.frameBufferSize = av_image_get_buffer_size(cc->pix_fmt, s.outputWidth, s.outputHeight, kPackedRows);
    VRL_LOGI("video option: width = %d, height = %d, pix_fmp = %d, frame_buff_size = %d\n", s.outputWidth,
             s.outputHeight, s.inputPixelFormat, s.frameBufferSize);
    s.outputFrame = av_frame_alloc();
    if (!s.outputFrame) {
        std::printf("Could not allocate video m_decoded_frame");
        return -1;
    }
    if (s.needsConversion()) {
        // Conversion may be needed for the size alone; the format then stays the camera's, and the
        // scaler still needs it named.
        if (s.outputPixelFormat == -1) s.outputPixelFormat = s.inputPixelFormat;
        // Computed again because a forced format can need another number of bytes than the
        // camera's.
        s.frameBufferSize = av_image_get_buffer_size(static_cast<AVPixelFormat>(s.outputPixelFormat), s.outputWidth,
                                                     s.outputHeight, kPackedRows);
        s.scaler = sws_getContext(s.width, s.height, static_cast<AVPixelFormat>(s.inputPixelFormat), s.outputWidth,
                                  s.outputHeight, static_cast<AVPixelFormat>(s.outputPixelFormat), kBicubic, nullptr,
                                  nullptr, nullptr);
        s.sourceFrame = av_frame_alloc();
        if (!s.scaler || !s.sourceFrame) return -1;
        VRL_LOGI("sws parameters - (%dx%d %d) (%dx%d %d)", s.width, s.height, s.inputPixelFormat, s.outputWidth,
                 s.outputHeight, s.outputPixelFormat);
    }
    if (s.frameBufferSize <= 0) return -1;
    // Zero makes stampFrame take a new offset from the first timed packet, as the reopened device
    // may count from another start.
    tsOffset_ = 0;
    // Reported last, so a failed open does not announce the camera as in use.
    catalog_->onCameraStateChanged(*camera, true);
    return 0;
}

// Closes the resources before dropping the pointer, so the camera is freed at once even if another
// thread still holds the session object. Without a session it does nothing.
void FFmpegVideoCaptureNativeImpl::releaseSession() {
    auto s = session();
    if (!s) return;
    std::shared_ptr<FFmpegCameraInfo> camera;
    {
        vrl::LockGuard lk(selectionMutex_);
        camera = selectedCamera_;
    }
    if (camera) catalog_->onCameraStateChanged(*camera, false);
    s->release();
    std::atomic_store(&session_, std::shared_ptr<FFmpegCaptureSession>());
}

// Must follow a successful openSession, which sets the frame size. Buffers that already have that
// size are kept, so reopening at the same size allocates nothing new.
void FFmpegVideoCaptureNativeImpl::provideFrameBuffers() {
    auto s = session();
    if (!s || s->frameBufferSize <= 0) return;
    const auto size = static_cast<size_t>(s->frameBufferSize);
    // A list that is still empty is filled too, whatever the pool's size.
    if (!pool_ || pool_->chunkSize() != size || frameBuffers_.size() != kFrameBufferCount) {
        if (!pool_ || pool_->chunkSize() != size) pool_ = std::make_shared<VRLMemPoolHelp>(size);
        frameBuffers_.assign(kFrameBufferCount, nullptr);
        // An allocation may fail and leave null here; readVideoFrame checks each buffer before
        // using it.
        for (auto& b : frameBuffers_) b = pool_->allocBuffer();
    }
    nextBuffer_ = 0;
}

// ---- reading and delivering ---------------------------------------------------------------

namespace {

// Gives a packet back, through the handle when it carries a surface.
void dispose(const std::shared_ptr<HWCaptureSurfaceHandle>& handle, AVPacket* packet) {
    // The handle goes first, because av_packet_unref wipes the packet fields it may need to find
    // the surface.
    if (handle) handle->unrefHardwareSurface(packet);
    av_packet_unref(packet);
}

}  // namespace

// One packet from the camera to the session's frame buffer, as a list of
// steps; a step that returns a value ends the read with it.
int FFmpegVideoCaptureNativeImpl::readPacket(FFmpegCaptureSession& s, AVPacket* packet) {
    armReadGuard();
    const auto handle = hwHandle();
    int readResult = 0;
    if (const auto end = pullPacket(s, packet, handle, readResult)) return *end;
    if (const auto end = dropResizedRawPacket(s, packet, handle)) return *end;
    const bool hwPacket = handle && handle->isHardwareSurfacePkt(packet);
    // Without a sink there is no destination. The packet is dropped, but the camera is still
    // drained and the read counts as good.
    if (!hwPacket && !s.destination) {
        dispose(handle, packet);
        return kReadFrame;
    }
    // Gaps and stalls are measured on the monotonic clock; the frame's
    // timestamp is wall time.
    const int64_t steadyNow = vrl::KitClock::steadyMs();
    const int64_t now = vrl::KitClock::wallMs();
    // Recorded before frames are dropped by rate, so thinning does not look like a stalled camera.
    noteFrameGap(steadyNow);
    if (const auto end = thinWhileNoDataIsNeeded(s, packet, handle)) return *end;
    // Stamping comes before the thinning to the wanted rate, so dropped packets still help to find
    // the clock offset.
    stampFrame(s, *packet, now);
    if (const auto end = thinToWantedRate(s, packet, handle, steadyNow)) return *end;
    // Surface packets leave here; decoding and copying below deal with memory packets.
    if (hwPacket) {
        handle->outputFrame(packet, &s.videoStream->time_base, s.width, s.height);
        dispose(handle, packet);
        return kReadHardware;
    }
    AVFrame* picture = nullptr;
    if (const auto end = decodePacket(s, packet, handle, readResult, picture)) return *end;
    if (const auto end = followPictureChanges(s, *picture)) return *end;
    return copyPicture(s, picture);
}

// The interrupt callback ends a read that blocks for longer than the guard.
void FFmpegVideoCaptureNativeImpl::armReadGuard() {
    guardStartMs_.store(vrl::KitClock::steadyMs());
    guardTimeoutMs_.store(kReadGuardMs);
    if (detailTrace_) VRL_LOGI("frame_detail_log_1");
}

// Reads one packet, asking for a hardware surface where one will do;
// `readResult` keeps what the read returned.
std::optional<int> FFmpegVideoCaptureNativeImpl::pullPacket(FFmpegCaptureSession& s, AVPacket* packet,
                                                            const std::shared_ptr<HWCaptureSurfaceHandle>& handle,
                                                            int& readResult) {
    // A surface is requested when hardware output is on and either no data is needed or the handle
    // can use surfaces. With hardware output off, it is requested for frames that are about to be
    // thinned: at 30 fps counter 0 is read as memory and 1 to 29 as surfaces.
    const bool hw = outputHW_.load();
    const bool need = needData_.load();
    if ((hw && (!need || (handle && handle->canUseHardwareCaptureSurface()))) ||
        (!hw && !need && s.frameRate > 0 && s.frameCounter % static_cast<uint64_t>(s.frameRate) != 0)) {
        packet->flags |= HWCaptureSurfaceHandle::kHardwareSurfaceRequestFlag;
    }
    const int r = s.input ? s.input->readPacket(s.formatContext, packet) : av_read_frame(s.formatContext, packet);
    readResult = r;
    // No packet ready yet is not an error, so the count of failed reads stays as it is.
    if (r == AVERROR(EAGAIN)) {
        dispose(handle, packet);
        return kReadTryAgain;
    }
    if (r < 0) {
        VRL_LOGE("av_read_frame error: %d", r);
        readFailures_.fetch_add(1);
        dispose(handle, packet);
        return kReadFailed;
    }
    // Makes readFailures_ a count of failures in a row; a single good read ends the run.
    readFailures_.store(0);
    if (detailTrace_) VRL_LOGI("frame_detail_log_2");
    return std::nullopt;
}

// A raw stream's packets all have one size; another size means another
// picture size. Compressed streams vary by nature and are left to the
// decoder's size check.
std::optional<int> FFmpegVideoCaptureNativeImpl::dropResizedRawPacket(
    FFmpegCaptureSession& s, AVPacket* packet, const std::shared_ptr<HWCaptureSurfaceHandle>& handle) {
    if (s.codecContext->codec_id != kRawVideoCodec) return std::nullopt;
    const int first = s.rawPacketSize.load();
    // Zero means no packet has been seen since the session opened, so this one sets the reference
    // size.
    if (first == 0) {
        s.rawPacketSize.store(packet->size);
        VRL_LOGI("read capture video raw size:%d", packet->size);
    } else if (packet->size != first) {
        VRL_LOGW("read capture size changed: %d to %d", first, packet->size);
        // Storing the new size keeps the next packets from repeating the warning; the reset
        // request stays in the session.
        s.rawPacketSize.store(packet->size);
        s.needReset.store(true);
        dispose(handle, packet);
        return kReadFailed;
    }
    return std::nullopt;
}

// The gap since the last frame feeds the latency check and the monitor's
// stall watch.
void FFmpegVideoCaptureNativeImpl::noteFrameGap(int64_t steadyNow) {
    const int64_t last = lastFrameTimeMs_.load();
    // Zero means the first frame since a start, which has no gap before it. After that the list
    // works as a ring, the oldest gap being replaced.
    if (last != 0 && !recentGaps_.empty()) {
        recentGaps_[gapIndex_] = static_cast<int>(steadyNow - last);
        gapIndex_ = (gapIndex_ + 1) % gapCount_;
    }
    lastFrameTimeMs_.store(steadyNow);
    detailTrace_ = checkFrameLatency();
}

// While the owner needs no data, one frame per second of the camera's rate
// goes on.
std::optional<int> FFmpegVideoCaptureNativeImpl::thinWhileNoDataIsNeeded(
    FFmpegCaptureSession& s, AVPacket* packet, const std::shared_ptr<HWCaptureSurfaceHandle>& handle) {
    if (needData_.load()) return std::nullopt;
    // Counts here while no data is needed; copyPicture counts otherwise, so a frame is not counted
    // twice. At 30 fps counters 0, 30 and 60 go on, and with an unknown rate every frame does.
    const uint64_t c = s.frameCounter++;
    if (s.frameRate > 0 && c % static_cast<uint64_t>(s.frameRate) != 0) {
        dispose(handle, packet);
        return kReadThinned;
    }
    return std::nullopt;
}

// Timestamps on the kit's clock: the device's decode time plus an
// offset, put back on the clock when it drifts out of its window. Kept
// in milliseconds, so a coarse stream time base loses nothing.
void FFmpegVideoCaptureNativeImpl::stampFrame(FFmpegCaptureSession& s, const AVPacket& packet, int64_t now) {
    const AVRational tb = s.videoStream->time_base;
    const int64_t dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    // Without a usable time the arrival time is the stamp, and the offset is left for later
    // packets.
    if (packet.pts == 0 || dts == AV_NOPTS_VALUE) {
        frameTsMs_ = now;
        return;
    }
    const int64_t dtsMs = av_rescale_q(dts, tb, AVRational{1, 1000});
    // A packet decoded at 1000 ms that arrives at 100000 sets the offset to 99000.
    if (tsOffset_ == 0) {
        frameTsMs_ = now;
        tsOffset_ = now - dtsMs;
        return;
    }
    // A packet that came sooner after its decode time than any before shows
    // the true offset: frames are never stamped ahead of their arrival.
    if (now - dtsMs < tsOffset_) tsOffset_ = now - dtsMs;
    // Continuing that example, decode time 1033 arriving at 100030 lowers the offset to 98997 and
    // gives the stamp 100030. A later packet at 1066 arriving at 100070 is stamped 100063.
    const int64_t v = tsOffset_ + dtsMs;
    frameTsMs_ = v;
    // Tested when the frame counter is a multiple of ten. A stamp of 100000 at clock time 100250
    // is 250 ms behind, so the offset is taken afresh and the frame gets 100250.
    if (s.frameCounter % kTimestampCheckEvery == 0 && (now < v - kTsAheadMs || now > v + kTsBehindMs)) {
        tsOffset_ = now - dtsMs;
        frameTsMs_ = now;
        VRL_LOGW("video capture frame timestamp may be incorrect:%lld, curr:%lld, diff:%lld. Adjust it. "
                 "from:%lld,to:%lld",
                 static_cast<long long>(v), static_cast<long long>(now), static_cast<long long>(now - v),
                 static_cast<long long>(v), static_cast<long long>(now));
    }
}

// Drops frames evenly down to the wanted rate.
std::optional<int> FFmpegVideoCaptureNativeImpl::thinToWantedRate(FFmpegCaptureSession& s, AVPacket* packet,
                                                                  const std::shared_ptr<HWCaptureSurfaceHandle>& handle,
                                                                  int64_t steadyNow) {
    // The monotonic time is passed, so a change of the wall clock does not disturb the spacing of
    // kept frames.
    if (thinner_.keep(wantedFrameRate_.load(), s.frameRate, steadyNow)) return std::nullopt;
    dispose(handle, packet);
    return kReadThinned;
}

// Decodes the packet into the frame the picture is taken from: the source
// frame when it must be converted, else the output frame.
std::optional<int> FFmpegVideoCaptureNativeImpl::decodePacket(FFmpegCaptureSession& s, AVPacket* packet,
                                                              const std::shared_ptr<HWCaptureSurfaceHandle>& handle,
                                                              int readResult, AVFrame*& picture) {
    // An input accepted by the looser open attempts can hold other streams, whose packets must not
    // reach this decoder.
    if (packet->stream_index != s.videoStreamIndex) {
        VRL_LOGE("videopacket_t.stream_index ( %d ) != video_index ( %d ) error: %d\n", packet->stream_index,
                 s.videoStreamIndex, readResult);
        dispose(handle, packet);
        return kReadFailed;
    }
    if (detailTrace_) VRL_LOGI("frame_detail_log_3");
    AVCodecContext* cc = s.codecContext;
    int sendRet = avcodec_send_packet(cc, packet);
    // The decoder holds its own reference by now. Surface packets do not get this far, so a plain
    // unref is enough.
    av_packet_unref(packet);
    if (sendRet < 0) {
        VRL_LOGE("Error submitting the packet to the decoder: %d\n", sendRet);
        return kReadFailed;
    }
    // copyPicture tells from this frame whether to convert, so the choice must be made here and
    // nowhere else.
    AVFrame* target = (s.needsConversion() && s.scaler) ? s.sourceFrame : s.outputFrame;
    const int got = avcodec_receive_frame(cc, target);
    // A decoder that asks for more input also ends up here: each packet is expected to give one
    // picture.
    if (got < 0) {
        VRL_LOGE("Error during decoding: %d\n", got);
        return kReadFailed;
    }
    picture = target;
    return std::nullopt;
}

// The decoded picture's own size and format are what count: a decoder
// context that does not follow mid-stream changes must not hide them.
std::optional<int> FFmpegVideoCaptureNativeImpl::followPictureChanges(FFmpegCaptureSession& s, const AVFrame& picture) {
    const AVFrame* target = &picture;
    if (target->format != s.inputPixelFormat) {
        VRL_LOGW("video capture session %p pixel fmt changed: %d to %d.", static_cast<void*>(&s), s.inputPixelFormat,
                 target->format);
        // A new format changes the scaler's input side alone. The output size and format stay, so
        // the frame buffers still fit and no reset is needed.
        if (s.scaler) {
            sws_freeContext(s.scaler);
            s.scaler = sws_getContext(s.width, s.height, static_cast<AVPixelFormat>(target->format), s.outputWidth,
                                      s.outputHeight, static_cast<AVPixelFormat>(s.outputPixelFormat), kBicubic,
                                      nullptr, nullptr, nullptr);
            VRL_LOGI("sws parameters reset - (%dx%d %d) (%dx%d %d)", s.width, s.height, target->format,
                     s.outputWidth, s.outputHeight, s.outputPixelFormat);
        }
        s.inputPixelFormat = target->format;
        if (!s.scaler) {
            // Without a scaler the copy would go out in a format whose
            // size the buffers were not made for.
            s.needReset.store(true);
            return kReadFailed;
        }
    }
    // A new size is not patched in place, because the output size and buffers were derived from
    // the old one. The session has to be reopened.
    if (target->width != s.width || target->height != s.height) {
        VRL_LOGW("video capture session %p output size changed: %d*%d to %d*%d.", static_cast<void*>(&s), s.width,
                 s.height, target->width, target->height);
        s.needReset.store(true);
        return kReadFailed;
    }
    return std::nullopt;
}

// Converts or copies the picture into the session's frame buffer.
int FFmpegVideoCaptureNativeImpl::copyPicture(FFmpegCaptureSession& s, const AVFrame* target) {
    if (target == s.sourceFrame) {
        uint8_t* planes[4];
        int strides[4];
        const int filled = av_image_fill_arrays(planes, strides, s.destination,
                                                static_cast<AVPixelFormat>(s.outputPixelFormat), s.outputWidth,
                                                s.outputHeight, kPackedRows);
        // Checked before the scaler writes, since a layout of another size could run past the end
        // of the buffer.
        if (filled != s.frameBufferSize) {
            VRL_LOGE("return size: %d, buffer size: %d", filled, s.frameBufferSize);
            VRL_LOGE("invalid size");
            return kReadFailed;
        }
        const int rows = sws_scale(s.scaler, s.sourceFrame->data, s.sourceFrame->linesize, 0, s.height, planes, strides);
        if (rows != s.outputHeight) VRL_LOGE("sws_scale failed: %d, %d", rows, s.outputHeight);
        // Carried over so that the warning in readVideoFrame prints the picture's own times after
        // a conversion as well.
        s.outputFrame->pts = s.sourceFrame->pts;
        s.outputFrame->pkt_dts = s.sourceFrame->pkt_dts;
    } else {
        // The picture already has the output size and format here, and rows are packed without
        // padding to match the buffer size from openSession.
        const int copied = av_image_copy_to_buffer(s.destination, s.frameBufferSize, s.outputFrame->data,
                                                   s.outputFrame->linesize, static_cast<AVPixelFormat>(s.inputPixelFormat),
                                                   s.width, s.height, kPackedRows);
        if (copied < 0) {
            VRL_LOGE("av_image_copy_to_buffer failed: %d", copied);
            return kReadFailed;
        }
    }
    if (detailTrace_) VRL_LOGI("frame_detail_log_4");
    // While no data is needed, thinWhileNoDataIsNeeded has already counted this frame.
    if (needData_.load()) s.frameCounter++;
    return kReadFrame;
}

// Points the session at the next buffer, reads one packet into it and hands the result to the
// sink. The return value tells the caller whether to carry on, reset the session or provide new
// buffers. Thinned frames count as delivered without error.
int FFmpegVideoCaptureNativeImpl::readVideoFrame() {
    stallThresholdMs_.store(kStallThresholdMs);
    if (detailTrace_) VRL_LOGI("frame_detail_log_0");
    auto s = session();
    if (!s) return kDeliverNoFrame;
    if (sink_) {
        if (frameBuffers_.empty()) {
            VRL_LOGE("mem buffer is nullptr!!!!!!!!!\n");
            return kDeliverNoFrame;
        }
        const auto buffer = frameBuffers_[nextBuffer_];
        // Moves on even if the read then fails. With three buffers, the one used now is written
        // again three reads later.
        nextBuffer_ = (nextBuffer_ + 1) % kFrameBufferCount;
        if (!buffer) {
            VRL_LOGE("mem buffer is nullptr!!!!!!!!!\n");
            return kDeliverNoFrame;
        }
        // The buffers belong to an earlier frame size until provideFrameBuffers has run again;
        // writing a larger frame into them would overrun.
        if (buffer->size() != static_cast<size_t>(s->frameBufferSize)) {
            VRL_LOGE("buffer check fail: %d - %d\n", static_cast<int>(buffer->size()), s->frameBufferSize);
            return kDeliverBufferMismatch;
        }
        s->destination = buffer->data();
    } else {
        // Tells readPacket to drop memory frames.
        s->destination = nullptr;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet) return kDeliverReadFailed;
    const int r = readPacket(*s, packet);
    av_packet_free(&packet);
    if (r < 0) {
        // The clamp avoids a division by zero. The pause is a quarter of a frame time: a clamped
        // rate of 10 waits 25 ms and a rate of 1 waits 250 ms, which keeps a failing camera from
        // spinning the thread.
        const int rate = std::max(1, std::min(s->frameRate, kDefaultFrameRate));
        VRLUtils::msleep(static_cast<long>(static_cast<float>(kReadErrorPauseBase) / rate * kReadErrorPauseShare));
        if (r != kReadTryAgain) VRL_LOGE("readVideoFrame fail: %d\n", r);
        return kDeliverReadFailed;
    }
    // Reached after a good read, for instance when the forced format was changed meanwhile. The
    // frame is discarded, as it may be in the old format.
    if (s->needReset.load()) {
        VRL_LOGW("readVideoFrame capture_need_reset.\n");
        return kDeliverNeedReset;
    }
    // Must follow the same rule as decodePacket, or the image would be labelled with a format its
    // bytes do not have.
    const int o = s->needsConversion() ? s->outputPixelFormat : s->inputPixelFormat;
    const auto handle = hwHandle();
    // A handle that cannot give surfaces never hands out a hardware image,
    // so the memory frames are the only ones whose format there is to report.
    if (r != kReadHardware && (!handle || !handle->canUseHardwareCaptureSurface())) lastOutputPixelFormat_.store(o);
    if (r == kReadThinned || !sink_) return kDeliverOk;
    if (detailTrace_) VRL_LOGI("frame_detail_log_6");
    if (r == kReadHardware && handle) {
        // Taking the image also clears it in the handle, so the same surface is not delivered
        // twice.
        auto image = handle->getAndClearLastFrame();
        if (!image) {
            VRL_LOGW("hardware capture surface frame is null at frame idx:%d", static_cast<int>(s->frameCounter));
            return kDeliverNoFrame;
        }
        sink_->onDidOutputSample(image, handle.get());
        return kDeliverOk;
    }
    // A frame without a destination was read just to drain the camera.
    if (r != kReadFrame || !s->destination) return kDeliverOk;
    shared_const_buffer bytes(s->destination, static_cast<size_t>(s->frameBufferSize));
    const OXPixelFormat format =
        o >= 0 && o < kMaxPixelFormat ? vrl::fromAVPixelFormat(static_cast<AVPixelFormat>(o)) : OX_PIX_FMT_NONE;
    auto image = std::make_shared<FFMpegVideoImageBuffer>(bytes, format, OXVideoSize{s->outputWidth, s->outputHeight},
                                                          kPackedRows);
    int64_t ts = frameTsMs_;
    const int64_t now = vrl::KitClock::wallMs();
    // Last check before delivery, in both directions: a stamp more than 1000 ms from the clock is
    // replaced by the current time.
    if (std::llabs(now - ts) > kDeliveredTsWindowMs) {
        VRL_LOGW("output frame pts incorrect:%lld, pts:%lld,pkt->pts:%lld, now:%lld", static_cast<long long>(ts),
                 static_cast<long long>(s->outputFrame->pts), static_cast<long long>(s->outputFrame->pkt_dts),
                 static_cast<long long>(now));
        ts = now;
    }
    // A re-synchronised clock may step back; delivered times never do.
    ts = std::max(ts, lastDeliveredTsMs_);
    lastDeliveredTsMs_ = ts;
    image->setTs(static_cast<uint64_t>(ts));
    if (detailTrace_) VRL_LOGI("frame_detail_log_6.5");
    sink_->onDidOutputSample(image, nullptr);
    if (detailTrace_) VRL_LOGI("frame_detail_log_7");
    return kDeliverOk;
}

// Tells whether to trace the next frames in detail. At 30 fps a gap is slow above 2000 / 30 + 45 =
// 111 ms. With N gaps in the ring, at least N - 1 must be slow and their sum above 100 * (N - 1),
// so a single hiccup does not count.
bool FFmpegVideoCaptureNativeImpl::checkFrameLatency() {
    auto s = session();
    if (!s || recentGaps_.empty()) return false;
    const int threshold = kLatencyBaseMs / std::max(1, s->frameRate) + kLatencyExtraMs;
    int n = 0;
    int sum = 0;
    for (int g : recentGaps_) {
        if (g > threshold) ++n;
        sum += g;
    }
    if (!(n >= gapCount_ - 1 && sum > kLatencySumPerGap * (gapCount_ - 1))) return false;
    int c = gLogCnt.load();
    // Limits the log during long trouble: reports up to 100 are logged, then about one in 3 up to
    // 300, one in 12 up to 600 and one in 30 up to 1999. The counter then drops to -600, which
    // keeps the next 600 reports silent.
    c = c <= kLogThrottleMax ? c + 1 : kLogThrottleRestart;
    gLogCnt.store(c);
    bool log = false;
    if (c < 0) {
        log = false;
    } else if (c <= 100) {
        log = true;
    } else if (c <= 300) {
        log = VRLUtils::fastRandom() % 3 == 0;
    } else if (c <= 600) {
        log = VRLUtils::fastRandom() % 12 == 0;
    } else {
        log = VRLUtils::fastRandom() % 30 == 0;
    }
    if (log) {
        for (size_t i = 0; i < recentGaps_.size(); ++i) VRL_LOGI("check_frame_latency[%d]: %d", static_cast<int>(i), recentGaps_[i]);
    }
    return log;
}

void FFmpegVideoCaptureNativeImpl::initRecentFrameLatencyList() {
    // Allocated once, so gaps from an earlier run remain until they are overwritten. Clearing the
    // last frame time keeps the pause between two runs from being recorded as a gap.
    if (recentGaps_.empty()) recentGaps_.assign(static_cast<size_t>(gapCount_), 0);
    gapIndex_ = 0;
    lastFrameTimeMs_.store(0);
}
