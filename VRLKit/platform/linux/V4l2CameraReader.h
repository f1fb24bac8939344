#pragma once
// Reads every video capture node through a V4l2Io into camera records: the
// card name, a stable id and one format record per distinct (size, frame-rate
// range). Discrete frame intervals give one record per rate; a stepwise or
// continuous range gives one record from its fastest to its slowest rate.
// Everything the driver answers is bounded before use.

#include <memory>
#include <vector>

#include "VRLKit/platform/linux/LinuxNativeDeviceManager.h"
#include "VRLKit/platform/linux/V4l2Io.h"

class V4l2CameraReader {
public:
    V4l2CameraReader(std::shared_ptr<V4l2Io> io, bool logDetail);
    std::vector<LinuxNativeCameraInfo> readAll();

private:
    bool readOne(const std::string& path, LinuxNativeCameraInfo& out);
    void addFormat(LinuxNativeCameraInfo& cam, int32_t w, int32_t h, int32_t maxFps, int32_t minFps);
    void readIntervals(int fd, uint32_t pixfmt, uint32_t w, uint32_t h, LinuxNativeCameraInfo& cam);

    std::shared_ptr<V4l2Io> io_;
    bool logDetail_;
};
