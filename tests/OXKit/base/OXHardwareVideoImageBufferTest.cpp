/*
 * Tests hardware images, the interop objects that map them, the registry and builder that supply
 * those, and the stride and GL tables of the pixel buffer resource. A map, unmap or
 * createInteropHandle call goes from the image to its SurfaceInteropCV and on to an
 * InteropResource, where RecordingResource notes what arrives. Ownership runs from image to
 * interop to pixel buffer through shared pointers. The builder registry and the GL hook are global
 * state, so the tests that set them put null back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "OXKit/base/OXHardwareVideoImageBuffer.h"
#include "OXKit/base/OXSurfaceInterop.h"
#include "OXKit/base/SurfaceInteropCV.h"
#include "tests/support/LogCapture.h"

namespace {

// An application-side resource: textures are numbered from 100 and every
// call is recorded.
class RecordingResource : public cv::InteropResource {
public:
    // The texture number tells which plane was asked for: plane 0 gives 100, plane 1 gives 101.
    // The buffer is noted as a plain pointer, which identifies it without prolonging its life.
    bool map(const cvstub::PixelBufferRef& buffer, unsigned int* texture, int width, int height, int plane) override {
        mapped = buffer.get();
        mapSize = {width, height};
        *texture = 100 + static_cast<unsigned>(plane);
        return true;
    }
    bool unmap(const cvstub::PixelBufferRef&, unsigned int texture) override {
        unmapped = texture;
        return true;
    }
    // Succeeds for plane 0 only and answers 0 for other planes, so one resource serves both the
    // success and the failure case. The size is recorded either way.
    unsigned int createTexture(const cvstub::PixelBufferRef&, const OXPixelFormatEx&, int width, int height,
                               int plane) override {
        created = {width, height};
        return plane == 0 ? 7u : 0u;
    }
    // The library's own resource leads to false here, so true shows that the interop passes the
    // question on to its resource.
    bool is_need_release_in_uithread() override { return true; }

    cvstub::PixelBuffer* mapped = nullptr;
    OXVideoSize mapSize{0, 0};
    OXVideoSize created{0, 0};
    unsigned int unmapped = 0;
};

class AppBuilder : public OXSurfaceInterop::CVSurfaceInterOpBuilder {
public:
    // Keeps the inherited name(), which the registry accepts for INTEROP_CV, and hands out a new
    // resource on each call.
    std::shared_ptr<cv::InteropResource> createBuilderSpecific() override { return std::make_shared<RecordingResource>(); }
};

class MisnamedBuilder : public AppBuilder {
public:
    // Nothing but the name differs from AppBuilder, so a refusal by the registry can only come
    // from the name check.
    const char* name() const override { return "D3D11SurfaceInterOpBuilder"; }
};

// Builds a hardware image the way a decoder or a capture surface does.
std::shared_ptr<OXHardwareVideoImageBuffer> makeImage(OXSurfaceInterop::SurfaceInterOpBuilder& builder,
                                                      const std::shared_ptr<cv::InteropResource>& resource,
                                                      const cvstub::PixelBufferRef& buffer) {
    auto img = std::make_shared<OXHardwareVideoImageBuffer>(OXVideoSize{buffer->width, buffer->height},
                                                            OXPixelFormatEx(cv::format_from_cv(buffer->formatType)));
    img->setBytesPerLine(buffer->bytesPerRow);
    // setSurface belongs to the concrete class, hence the cast. The buffer is handed over before
    // the image gets the interop, so the image is never left with an interop that has no surface.
    auto interop = std::static_pointer_cast<cv::SurfaceInteropCV>(builder.build(resource));
    interop->setSurface(buffer, buffer->width, buffer->height);
    img->setInterop(interop);
    // The image stores the negative, so the resource's answer is inverted.
    img->setNot2DMappableForTesting(!resource->mapToTexture2D());
    return img;
}

cvstub::PixelBufferRef nv12Buffer(int w, int h) {
    auto b = std::make_shared<cvstub::PixelBuffer>();
    b->formatType = cvstub::kFormat420BiPlanarVideo;
    b->width = w;
    b->height = h;
    // Both planes have the same pitch: a chroma row holds w / 2 pairs of two bytes, which is w
    // bytes again.
    b->bytesPerRow = {w, w};
    return b;
}

TEST(OXHardwareVideoImageBuffer, LayoutPlanesAndCounters) {
    const int64_t hw = OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefHw].load();
    const int64_t total = OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefTotal].load();
    vrltest::LogCapture log;
    {
        OXHardwareVideoImageBuffer img({1280, 720}, OXPixelFormatEx(OXPixelFormatEx::Format_NV12));
        EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefHw].load(), hw + 1);
        EXPECT_TRUE(img.isValid());
        EXPECT_TRUE(img.isDMA());
        EXPECT_TRUE(img.isHardwareOwnedBuffer());
        // The plain pixel format is none and there are no raw bytes, as the pixels are not in host
        // memory. An encoder asks through the separate getter.
        EXPECT_EQ(img.getPixelFormat(), OX_PIX_FMT_NONE);
        EXPECT_EQ(img.getPixelFormatForEncoder(), OX_PIX_FMT_VIDEOTOOLBOX);
        EXPECT_EQ(img.getRawBuffer(), nullptr);
        // Two planes carry three channels, because U and V are interleaved in the second.
        EXPECT_EQ(img.planeCount(), 2);
        EXPECT_EQ(img.channelCount(), 3);
        EXPECT_EQ(img.bytesPerLine(2), 0);
        EXPECT_TRUE(log.contains("Invalid plane! Valid range is [0, 2)"));
        EXPECT_EQ(img.bits(-1), nullptr);
        int handle = 0;
        EXPECT_EQ(img.map(SURFACE_GL_TEXTURE, &handle, 2), nullptr);
        EXPECT_EQ(img.map(SURFACE_GL_TEXTURE, &handle, 0), nullptr);  // no interop yet
        // The third entry has no plane to go to in a two-plane format and leaves plane 1 at 1280.
        img.setBytesPerLine(std::vector<int>{1280, 1280, 99});
        EXPECT_EQ(img.bytesPerLine(1), 1280);
        // A shorter list replaces the old one as a whole: plane 1 drops to 0 instead of keeping
        // 1280. The effective pitch is then worked out from the format, 640 chroma pairs of 2
        // bytes = 1280, and does not follow the 1344 of plane 0.
        img.setBytesPerLine(std::vector<int>{1344});
        EXPECT_EQ(img.bytesPerLine(1), 0);
        EXPECT_EQ(img.effectiveBytesPerLine(1), 1280);
        EXPECT_EQ(img.planeWidth(1), 640);
        EXPECT_EQ(img.planeHeight(1), 360);
        img.setTs(1500);
        EXPECT_EQ(img.getTs(), 1500u);
        // A timestamp may go backwards; the last value set wins.
        img.setTs(1001);
        EXPECT_EQ(img.getTs(), 1001u);
        // Until a ratio is set, it follows from the image size.
        EXPECT_FLOAT_EQ(img.displayAspectRatio(), 1280.0f / 720.0f);
        img.setDisplayAspectRatio(4.0f / 3.0f);
        EXPECT_FLOAT_EQ(img.displayAspectRatio(), 4.0f / 3.0f);
        // With no interop and null destinations, the copy reports false.
        uint8_t* planes[2] = {nullptr, nullptr};
        int pitches[2] = {0, 0};
        EXPECT_FALSE(img.CopyTo(planes, pitches));
    }
    EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefHw].load(), hw);
    EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefTotal].load(), total);
    // One zero dimension is enough to make the image invalid.
    OXHardwareVideoImageBuffer invalid({0, 720}, OXPixelFormatEx(OXPixelFormatEx::Format_NV12));
    EXPECT_FALSE(invalid.isValid());
}

TEST(OXHardwareVideoImageBuffer, CopiedToHostLaysPlanesOverItsBytes) {
    OXHardwareVideoImageBufferCopiedToHost img({4, 2}, OXPixelFormatEx(OXPixelFormatEx::Format_NV12));
    EXPECT_EQ(img.getRawBuffer(), nullptr);
    img.setBytesPerLine(std::vector<int>{4, 4});
    // 4x2 NV12 takes 8 bytes of luma and one chroma row of 4, so 12 bytes are an exact fit and
    // plane 1 starts at 8.
    std::vector<uint8_t> bytes(12, 1);
    img.setHostBytes(shared_const_buffer(bytes.data(), bytes.size()));
    EXPECT_EQ(img.getRawBufferSize(), 12u);
    EXPECT_EQ(img.constBits(0), img.getRawBuffer());
    EXPECT_EQ(img.constBits(1), img.getRawBuffer() + 8);
    // Planes reaching past the bytes are never laid out.
    img.setHostBytes(shared_const_buffer(bytes.data(), 10));
    // Luma needs bytes 0 to 7 and still fits in 10; chroma would need 8 to 11. Each plane is
    // judged by itself, so a reader must check every plane for null and not just the first.
    EXPECT_NE(img.constBits(0), nullptr);
    EXPECT_EQ(img.constBits(1), nullptr);
}

TEST(OXSurfaceInterop, RegistryAcceptsOnlyBuildersOfTheirTypeName) {
    vrltest::LogCapture log;
    AppBuilder good;
    MisnamedBuilder bad;
    EXPECT_FALSE(OXSurfaceInterop::set_creator(OXSurfaceInterop::INTEROP_CV, &bad));
    EXPECT_TRUE(log.contains("type INTEROP_CV builder should be CVSurfaceInterOpBuilder"));
    // A refused builder leaves the slot unchanged, here still null.
    EXPECT_EQ(OXSurfaceInterop::get_creator(OXSurfaceInterop::INTEROP_CV), nullptr);
    // The name is tied to the type: a builder that suits INTEROP_CV is refused for INTEROP_VAAPI.
    // The numbers 5 and -1 get false and null.
    EXPECT_FALSE(OXSurfaceInterop::set_creator(OXSurfaceInterop::INTEROP_VAAPI, &good));
    EXPECT_FALSE(OXSurfaceInterop::set_creator(static_cast<OXSurfaceInterop::Type>(5), &good));
    EXPECT_EQ(OXSurfaceInterop::get_creator(static_cast<OXSurfaceInterop::Type>(-1)), nullptr);
    EXPECT_TRUE(OXSurfaceInterop::set_creator(OXSurfaceInterop::INTEROP_CV, &good));
    EXPECT_EQ(OXSurfaceInterop::get_creator(OXSurfaceInterop::INTEROP_CV), &good);
    // The registry gives back the address of the local builder itself, so the slot is cleared
    // before good goes out of scope. Passing null is the accepted way to do that.
    EXPECT_TRUE(OXSurfaceInterop::set_creator(OXSurfaceInterop::INTEROP_CV, nullptr));
    EXPECT_EQ(OXSurfaceInterop::get_creator(OXSurfaceInterop::INTEROP_CV), nullptr);
}

TEST(OXSurfaceInterop, BuilderMakesResourcesByType) {
    vrltest::LogCapture log;
    AppBuilder builder;
    EXPECT_EQ(builder.build(), nullptr);
    // The dynamic casts show which path create took: the library's resource for the first type,
    // createBuilderSpecific for the next two.
    EXPECT_NE(std::dynamic_pointer_cast<cv::InteropResourceCVPixelBuffer>(builder.create(cv::InteropCVPixelBuffer)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RecordingResource>(builder.create(cv::InteropBuilderSpecific)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RecordingResource>(builder.create(cv::InteropBuilderSpecificAlias)), nullptr);
    EXPECT_EQ(builder.create(cv::InteropCVOpenGL), nullptr);
    EXPECT_TRUE(log.contains("no openGL interop cv implemented."));
    EXPECT_EQ(builder.create(static_cast<cv::InteropType>(3)), nullptr);
}

TEST(SurfaceInteropCV, MapsThroughTheResourceByType) {
    vrltest::LogCapture log;
    AppBuilder builder;
    // The static cast holds because this type goes to createBuilderSpecific, which AppBuilder
    // overrides.
    auto resource = std::static_pointer_cast<RecordingResource>(builder.create(cv::InteropBuilderSpecific));
    const cvstub::PixelBufferRef buffer = nv12Buffer(640, 360);
    auto img = makeImage(builder, resource, buffer);
    EXPECT_EQ(img->format().pixelFormat(), OXPixelFormatEx::Format_NV12);
    EXPECT_EQ(img->bytesPerLine(1), 640);
    EXPECT_FALSE(img->isNot2DMappableForTesting());

    unsigned int texture = 0;
    // On success map returns the very pointer it was given, with the texture number written
    // through it; null means failure.
    EXPECT_EQ(img->map(SURFACE_GL_TEXTURE, &texture, 1), &texture);
    EXPECT_EQ(texture, 101u);
    EXPECT_EQ(resource->mapped, buffer.get());
    // The resource is given the full image width even for plane 1, not the chroma width of 320.
    EXPECT_EQ(resource->mapSize.width, 640);
    img->unmap(&texture);
    EXPECT_EQ(resource->unmapped, 101u);

    // The native handle is a plain pointer to the buffer and does not keep it alive.
    cvstub::PixelBuffer* native = nullptr;
    EXPECT_EQ(img->map(SURFACE_NATIVE, &native, 0), &native);
    EXPECT_EQ(native, buffer.get());
    int host = 0;
    EXPECT_EQ(img->map(SURFACE_HOST_MEMORY, &host, 0), nullptr);
    EXPECT_TRUE(log.contains("mapToHost not supported."));
    EXPECT_EQ(img->map(SURFACE_GL_TEXTURE, nullptr, 0), nullptr);

    unsigned int made = 0;
    EXPECT_EQ(img->createInteropHandle(&made, SURFACE_GL_TEXTURE, 0), &made);
    EXPECT_EQ(made, 7u);
    EXPECT_EQ(img->createInteropHandle(&made, SURFACE_GL_TEXTURE, 1), nullptr);  // resource answered 0
    // Here the plane's own size is passed, 640x360 halved both ways, unlike in map above. The
    // values come from the second call, which overwrote those of plane 0.
    EXPECT_EQ(resource->created.width, 320);
    EXPECT_EQ(resource->created.height, 180);
    EXPECT_EQ(img->createInteropHandle(&made, SURFACE_NATIVE, 0), nullptr);
    EXPECT_TRUE(img->interop()->is_need_release_in_uithread());

    // The image holds the interop, the interop the buffer: the last holder
    // frees them all.
    std::weak_ptr<cvstub::PixelBuffer> weakBuffer = buffer;
    // Weak pointers watch without owning; a shared copy of the interop would keep it alive past
    // the reset.
    std::weak_ptr<VideoSurfaceInterop> weakInterop = img->interop();
    img.reset();
    EXPECT_TRUE(weakInterop.expired());
    EXPECT_FALSE(weakBuffer.expired());  // the test still holds it
}

TEST(SurfaceInteropCV, LibraryResourceCannotMap) {
    vrltest::LogCapture log;
    AppBuilder builder;
    auto resource = builder.create(cv::InteropCVPixelBuffer);
    auto img = makeImage(builder, resource, nv12Buffer(64, 32));
    unsigned int texture = 0;
    EXPECT_EQ(img->map(SURFACE_GL_TEXTURE, &texture, 0), nullptr);
    EXPECT_TRUE(log.contains("InteropResourceCVPixelBuffer not supported."));
    EXPECT_FALSE(img->interop()->is_need_release_in_uithread());
    // The failed map above does not set this mark; it takes the explicit call below.
    EXPECT_FALSE(img->interop()->is_hardware_surface_share_failed());
    img->interop()->set_hardware_surface_share_failed();
    EXPECT_TRUE(img->interop()->is_hardware_surface_share_failed());
}

TEST(InteropResource, StridesForWidthTable) {
    struct Case {
        uint32_t cv;
        int width;
        // Pitches before the call. A positive one is kept, as 700 is; 0 or -1 asks for a value
        // derived from the width, such as 640 * 2 = 1280 for UYVY.
        int in[3];
        bool ok;
        // Pitches after the call, unchanged where it fails. Planar chroma rounds down: 641 / 2 =
        // 320.
        int out[3];
        // Own format number, reported even for known formats whose strides are refused; -1 for an
        // unknown code.
        int own;
    } cases[] = {
        {cvstub::kFormat422Uyvy, 640, {0, 0, 0}, true, {1280, 0, 0}, 19},
        {cvstub::kFormat422Yuyv, -2, {0, 0, 0}, true, {-2, 0, 0}, 21},
        {cvstub::kFormat422Uyvy, 640, {700, 0, 0}, true, {700, 0, 0}, 19},
        {cvstub::kFormat420BiPlanarFull, 640, {0, -1, 0}, true, {640, 640, 0}, 23},
        {cvstub::kFormat420Planar, 641, {0, 0, 0}, true, {641, 320, 320}, 15},
        {cvstub::kFormat32Bgra, 640, {0, 0, 0}, false, {0, 0, 0}, 1},
        {cvstub::kFormat24Rgb, 640, {5, 0, 0}, false, {5, 0, 0}, 6},
        {cvstub::fourcc('a', 'b', 'c', 'd'), 640, {0, 0, 0}, false, {0, 0, 0}, -1},
    };
    cv::InteropResourceCVPixelBuffer r;
    for (const auto& c : cases) {
        // The call edits the pitches in place, so it works on a copy of the row's input.
        int p[3] = {c.in[0], c.in[1], c.in[2]};
        // No row expects Format_Last, so a call that failed to write the format would show up.
        OXPixelFormatEx::PixelFormat own = OXPixelFormatEx::Format_Last;
        EXPECT_EQ(r.stridesForWidth(c.cv, c.width, p, &own), c.ok) << c.cv;
        EXPECT_EQ(own, c.own) << c.cv;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i], c.out[i]) << c.cv << " pitch " << i;
    }
}

// The hook is a plain function pointer and cannot capture, so its call count lives outside the
// test.
int gHookCalls = 0;
// Answers for NV12 only, and fills just plane 1, the plane the test asks for.
bool fillGl(const OXPixelFormatEx& f, int32_t internal[cv::kMaxGLPlanes], int32_t format[cv::kMaxGLPlanes],
            int32_t type[cv::kMaxGLPlanes]) {
    ++gHookCalls;
    if (f.pixelFormat() != OXPixelFormatEx::Format_NV12) return false;
    internal[1] = 11;
    format[1] = 12;
    type[1] = 13;
    return true;
}

TEST(InteropResource, GlParametersAskTheHookOncePerFormat) {
    vrltest::LogCapture log;
    cv::InteropResourceCVPixelBuffer r;
    int internal = -1;
    unsigned format = 1, type = 1;
    r.getParametersGL(cvstub::kFormat420BiPlanarVideo, &internal, &format, &type, 1);
    EXPECT_TRUE(log.contains("getParametersGL not supported because g_OXPixelFormatExToGL is null."));
    // Without a hook the output is reset to 0, not left at the -1 it came in with.
    EXPECT_EQ(internal, 0);
    cv::g_OXPixelFormatExToGL.store(&fillGl);
    gHookCalls = 0;
    // The second call with the same format code is answered from what the first one stored, so the
    // hook runs once.
    r.getParametersGL(cvstub::kFormat420BiPlanarFull, &internal, &format, &type, 1);
    r.getParametersGL(cvstub::kFormat420BiPlanarFull, &internal, &format, &type, 1);
    EXPECT_EQ(gHookCalls, 1);
    EXPECT_EQ(internal, 11);
    EXPECT_EQ(format, 12u);
    EXPECT_EQ(type, 13u);
    // fillGl returns false for this format, which leads to the error line.
    r.getParametersGL(cvstub::kFormat32Bgra, &internal, &format, &type, 0);
    EXPECT_TRUE(log.contains("SHOULD NOT HAPPEN: failed to get iformat, format, dtype from fmt:"));
    // The hook is global, and the first check of this test itself needs it to be null.
    cv::g_OXPixelFormatExToGL.store(nullptr);
}

}  // namespace
