#pragma once
// What the camera capture needs of the device management: the camera list
// with each camera's formats, which camera is free, the remembered choice,
// the open and close notices, the device-change observers, and how a camera
// is opened as an FFmpeg input. The device management implements it over its
// camera manager; tests script it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"
#include "VRLKit/Audio/Device/VRLDeviceNotify.h"

// One format of a camera: one whole frame rate of one size.
struct FFmpegCameraFormat {
    int frameRate = 0;
    int width = 0;
    int height = 0;
    int pixelFormat = -1;  // FFmpeg pixel format, -1 unknown (the decoder tells)
    int codecId = 0;

    // 0 for the same size, else the sign of the area difference (width
    // first when the areas are equal).
    int compareSize(const FFmpegCameraFormat& o) const;
};

struct FFmpegCameraInfo {
    int index = 0;
    std::string name;        // shown to the user
    std::string deviceName;  // what the FFmpeg input opens (a device node for v4l2)
    std::string uniqueId;
    int position = 0;
    std::vector<FFmpegCameraFormat> formats;

    // Index of the format closest to width x height: the exact size, else the
    // smallest format covering it, else the largest; -1 without formats.
    int autoSelectBySize(int width, int height) const;
    bool operator==(const FFmpegCameraInfo& o) const;
};

// How one open attempt reaches FFmpeg: the input format, the URL and the
// options. The generic option keys are "video_size", "framerate" and
// "pixel_format"; an input layer translates them for its device.
struct FFmpegInputPlan {
    std::string format;
    std::string url;
    std::map<std::string, std::string> options;
    // Ask the demuxer for non-blocking reads (a read without data answers
    // "try again" instead of waiting).
    bool nonBlocking = true;
};

struct AVFormatContext;
struct AVPacket;

class FFmpegCameraInput {
public:
    virtual ~FFmpegCameraInput() = default;
    // Fills `plan` for opening `camera` with the attempt's generic options;
    // false when the camera cannot be opened this way.
    virtual bool describe(const FFmpegCameraInfo& camera, const std::map<std::string, std::string>& attempt,
                          FFmpegInputPlan& plan) = 0;
    // Called after the input closed (an input may hold descriptors).
    virtual void closed() {}
    // Reads the next packet of an input this layer opened (av_read_frame).
    virtual int readPacket(AVFormatContext* context, AVPacket* packet);
};

class FFmpegCameraCatalog {
public:
    static constexpr int kCameraPermissionGranted = 3;

    virtual ~FFmpegCameraCatalog() = default;
    // Re-enumerates and answers the cameras.
    virtual std::vector<std::shared_ptr<FFmpegCameraInfo>> updateDeviceInfoList() = 0;
    // A camera no other process holds; empty when none.
    virtual std::shared_ptr<FFmpegCameraInfo> getFreeCamera() = 0;
    // True when the camera is free for this process to open.
    virtual bool cameraInuse(const FFmpegCameraInfo&) { return true; }
    virtual int hasCameraPermission(bool /*request*/) { return kCameraPermissionGranted; }
    // The camera manager remembers the opened camera; answers it while it
    // is in the current list.
    virtual void selectDevice(const FFmpegCameraInfo&) {}
    virtual std::shared_ptr<FFmpegCameraInfo> getSelectedDevice() { return nullptr; }
    virtual void onCameraStateChanged(const FFmpegCameraInfo&, bool /*opened*/) {}
    virtual void virtualCameraChanged() {}
    virtual std::vector<VRLDeviceId> getCameraList() { return {}; }
    virtual void addDelegate(std::shared_ptr<VRLDeviceNotify>) {}
    virtual void removeDelegate(std::shared_ptr<VRLDeviceNotify>) {}
    // The input layer that opens this catalog's cameras.
    virtual std::shared_ptr<FFmpegCameraInput> input() = 0;
};
