#pragma once
// The part of the video engine that the output-size policy and the streams
// read: whether the GPU is under high load.

#include <atomic>

class VRLVideoEngineLoad {
public:
    std::atomic<bool> m_gpuLoadHigh{false};
    virtual ~VRLVideoEngineLoad() = default;
};
