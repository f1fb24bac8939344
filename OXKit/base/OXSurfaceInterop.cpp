/*
 * Keeps one builder pointer per kind of hardware surface and supplies the CV builder's default
 * behaviour. set_creator checks a builder's name against a table and stores it in an atomic slot;
 * get_creator reads the slot back, giving null for an empty slot or an unknown type. The slots
 * hold raw pointers and never delete them, so a registered builder must outlive its use. On the
 * builder, create yields a resource and build wraps one in a surface interop.
 */
#include "OXKit/base/OXSurfaceInterop.h"

#include <array>
#include <atomic>
#include <cstring>

#include "OXKit/base/SurfaceInteropCV.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Indexed by the Type value, so the order must follow the enum: INTEROP_CUDA = 3 selects
// CUDASurfaceInterOpBuilder.
constexpr const char* kBuilderNames[OXSurfaceInterop::kTypeCount] = {
    "CVSurfaceInterOpBuilder", "D3D11SurfaceInterOpBuilder", "D3D9SurfaceInterOpBuilder", "CUDASurfaceInterOpBuilder",
    "VAAPISurfaceInterOpBuilder"};
constexpr const char* kTypeNames[OXSurfaceInterop::kTypeCount] = {"INTEROP_CV", "INTEROP_D3D11", "INTEROP_D3D9",
                                                                  "INTEROP_CUDA", "INTEROP_VAAPI"};

// Written by the application at start-up and read by decoders and capture
// afterwards; atomics keep a late registration from tearing.
std::array<std::atomic<OXSurfaceInterop::SurfaceInterOpBuilder*>, OXSurfaceInterop::kTypeCount>& registry() {
    static std::array<std::atomic<OXSurfaceInterop::SurfaceInterOpBuilder*>, OXSurfaceInterop::kTypeCount> r{};
    return r;
}

// The enum can carry other integers; -1 or 5 is refused here before it could index past the
// tables.
bool known(OXSurfaceInterop::Type type) { return type >= 0 && type < OXSurfaceInterop::kTypeCount; }

}  // namespace

bool OXSurfaceInterop::set_creator(Type type, SurfaceInterOpBuilder* builder) {
    if (!known(type)) return false;
    // Null skips the name check and goes straight to the store, which empties the slot.
    if (builder) {
        const char* name = builder->name();
        if (!name || std::strcmp(name, kBuilderNames[type]) != 0) {
            VRL_LOGE("type %s builder should be %s", kTypeNames[type], kBuilderNames[type]);
            return false;
        }
    }
    registry()[static_cast<size_t>(type)].store(builder);
    return true;
}

OXSurfaceInterop::SurfaceInterOpBuilder* OXSurfaceInterop::get_creator(Type type) {
    return known(type) ? registry()[static_cast<size_t>(type)].load() : nullptr;
}

std::shared_ptr<cv::InteropResource> OXSurfaceInterop::CVSurfaceInterOpBuilder::create(cv::InteropType type) {
    switch (type) {
        case cv::InteropCVPixelBuffer: return cv::CreateInteropCVPixelbuffer();
        case cv::InteropBuilderSpecific:
        case cv::InteropBuilderSpecificAlias: return createBuilderSpecific();
        case cv::InteropCVOpenGL: VRL_LOGE("no openGL interop cv implemented."); return nullptr;
        default: return nullptr;
    }
}

std::shared_ptr<VideoSurfaceInterop> OXSurfaceInterop::CVSurfaceInterOpBuilder::build(
    const std::shared_ptr<cv::InteropResource>& resource) {
    // A null resource is accepted; the interop then answers texture requests with null.
    return std::make_shared<cv::SurfaceInteropCV>(resource);
}
