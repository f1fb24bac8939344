#pragma once
// The process-wide registry of surface-interop builders, one per kind of
// hardware surface. The application registers its builders at start-up;
// without one, hardware-surface paths are simply not offered.

#include <cstdint>
#include <memory>

#include "OXKit/base/InteropResource.h"
#include "OXKit/base/VideoSurfaceInterop.h"

class OXSurfaceInterop {
public:
    enum Type : int32_t { INTEROP_CV = 0, INTEROP_D3D11 = 1, INTEROP_D3D9 = 2, INTEROP_CUDA = 3, INTEROP_VAAPI = 4 };
    static constexpr int kTypeCount = 5;

    class SurfaceInterOpBuilder {
    public:
        virtual std::shared_ptr<VideoSurfaceInterop> build() { return nullptr; }
        // Must be the name of the type it is registered for.
        virtual const char* name() const = 0;
        virtual ~SurfaceInterOpBuilder() = default;
        virtual std::shared_ptr<cv::InteropResource> create(cv::InteropType type) = 0;
        virtual std::shared_ptr<cv::InteropResource> createBuilderSpecific() = 0;
        virtual std::shared_ptr<VideoSurfaceInterop> build(const std::shared_ptr<cv::InteropResource>& resource) = 0;
    };

    // The library's only builder; the application subclasses it for its
    // texture mapping (the builder-specific resource).
    class CVSurfaceInterOpBuilder : public SurfaceInterOpBuilder {
    public:
        using SurfaceInterOpBuilder::build;
        const char* name() const override { return kName; }
        std::shared_ptr<cv::InteropResource> create(cv::InteropType type) override;
        std::shared_ptr<VideoSurfaceInterop> build(const std::shared_ptr<cv::InteropResource>& resource) override;

        static constexpr const char* kName = "CVSurfaceInterOpBuilder";
    };

    // Stores `builder` (null unregisters) when its name is its type's;
    // false, with nothing stored, otherwise.
    static bool set_creator(Type type, SurfaceInterOpBuilder* builder);
    static SurfaceInterOpBuilder* get_creator(Type type);
};
