/*
 * Scales frames on the GPU into an off-screen texture and reads the result back. Initialize makes
 * the context, target, program and output frame; after that Clear paints the target black,
 * CopyFrame or CopyRect draw pixels given in source coordinates, and GetFrame copies the target
 * into output_. The target keeps its contents between calls, so CopyRect can update just the
 * patches that changed. The drawing and reading calls pass through CheckCurrentContext, which ties
 * them to the thread that ran Initialize.
 */
#include "OXKit/ScreenRecorder/platform/linux/ImageCompositorGLES.h"

#include <atomic>
#include <mutex>
#include <string>

#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// BGRA bytes are uploaded and read back under the name GL_RGBA. The shader treats all channels
// alike, so the byte order comes out unchanged and no swizzle is needed.
constexpr int kBgraBytes = 4;
constexpr int kVertexCount = 4;
constexpr int kFloatsPerVertex = 4;  // x, y, s, t
constexpr GLsizei kVertexStride = kFloatsPerVertex * sizeof(float);
// Two triangles sharing the diagonal from corner 0 to corner 2, in the corner order
// GenerateVertices writes.
constexpr GLushort kIndices[] = {0, 1, 2, 0, 2, 3};
constexpr GLsizei kIndexCount = 6;
// Info logs shorter than this hold nothing worth printing.
constexpr GLint kMinInfoLog = 2;

// Texture coordinates need more precision than mediump gives a
// frame-wide texture.
const char kVertexShader[] =
    "attribute vec2 a_position;\n"
    "attribute vec2 a_texCoord;\n"
    "uniform vec2 a_texScale;\n"
    "varying highp vec2 v_texCoord;\n"
    "void main() {\n"
    "  v_texCoord = a_texCoord * a_texScale;\n"
    "  gl_Position = vec4(a_position, 0.0, 1.0);\n"
    "}\n";
// Averages four taps around the pixel's centre, each held inside u_bounds. With u_step at 0 the
// four coincide and the result is one ordinary bilinear sample.
const char kFragmentShader[] =
    "precision highp float;\n"
    "uniform sampler2D s_texture;\n"
    "uniform vec2 u_step;\n"
    "uniform vec4 u_bounds;\n"
    "varying highp vec2 v_texCoord;\n"
    "vec4 tap(vec2 d) {\n"
    "  return texture2D(s_texture, clamp(v_texCoord + d, u_bounds.xy, u_bounds.zw));\n"
    "}\n"
    "void main() {\n"
    "  gl_FragColor = 0.25 * (tap(vec2(-u_step.x, -u_step.y)) + tap(vec2(u_step.x, -u_step.y)) +\n"
    "                         tap(vec2(-u_step.x, u_step.y)) + tap(vec2(u_step.x, u_step.y)));\n"
    "}\n";
// The taps sit a quarter of the footprint from the centre, so each
// bilinear tap covers its quarter.
constexpr double kTapOffset = 0.25;
// From a texel's edge to its centre, where linear filtering returns that texel unmixed.
constexpr double kHalfTexel = 0.5;

// Shaders and programs have separate queries for their logs, so the flag picks the pair. GL's
// length counts the terminating NUL, so an empty log may report 0 or 1.
std::string InfoLog(GLuint object, bool program) {
    GLint length = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length < kMinInfoLog) return std::string();
    std::string log(static_cast<size_t>(length), '\0');
    if (program)
        glGetProgramInfoLog(object, length, nullptr, &log[0]);
    else
        glGetShaderInfoLog(object, length, nullptr, &log[0]);
    return log;
}

// Returns 0 on any failure with the shader already deleted, so a caller has nothing to clean up
// for a zero.
GLuint CompileShader(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    if (!shader) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = 0;
    // glCompileShader returns nothing; a bad source shows up just in this status.
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (!status) {
        VRL_LOGE("CompileShader failed - type: %d, status: %d, info: %s", static_cast<int>(type), status,
                 InfoLog(shader, false).c_str());
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Keeps running figures in milliseconds; the destructor works out the averages from them.
void UpdateStat(int64_t ms, int64_t& total, int64_t& max, int64_t& count) {
    total += ms;
    if (ms > max) max = ms;
    ++count;
}

}  // namespace

// Binds the general interface to this GLES version. The new object holds no GL resources until
// Initialize.
std::unique_ptr<ImageCompositor> ImageCompositor::Create() { return std::make_unique<ImageCompositorGLES>(); }

ImageCompositorGLES::ImageCompositorGLES() { VRL_LOGI("this: %p", static_cast<void*>(this)); }

ImageCompositorGLES::~ImageCompositorGLES() {
    // Needs the thread that ran Initialize, since the GL objects are deleted with their context
    // current.
    UnInitialize();
    VRL_LOGI("[StatInfo] this: %p, total render time: %lld, max render time: %lld, render count: %lld, avg render "
             "time: %lld",
             static_cast<void*>(this), static_cast<long long>(render_total_), static_cast<long long>(render_max_),
             static_cast<long long>(render_count_), static_cast<long long>(render_total_ / render_count_));
    VRL_LOGI("[StatInfo] this: %p, total flush time: %lld, max flush time: %lld, flush count: %lld, avg flush "
             "time: %lld",
             static_cast<void*>(this), static_cast<long long>(flush_total_), static_cast<long long>(flush_max_),
             static_cast<long long>(flush_count_), static_cast<long long>(flush_total_ / flush_count_));
}

// Gate for the GL work: it passes once Initialize has completed, and it rebinds the context if the
// owner thread has switched to another one.
bool ImageCompositorGLES::CheckCurrentContext() {
    if (!initialized_) {
        VRL_LOGE("this: %p, initialized: false", static_cast<const void*>(this));
        return false;
    }
    // Another compositor of the same thread may have made its context
    // current; ours comes back. Other threads are refused.
    if (!context_ || !context_->MakeCurrent()) {
        VRL_LOGE("invalid context - this: %p, context: %p, current context: %p", static_cast<const void*>(this),
                 context_ ? static_cast<void*>(context_->context()) : nullptr,
                 static_cast<void*>(eglGetCurrentContext()));
        return false;
    }
    return true;
}

bool ImageCompositorGLES::Initialize(const DesktopSize& src_size, const DesktopSize& dst_size) {
    // Repeating the call with the same sizes costs nothing and keeps the picture drawn so far. Any
    // other size rebuilds everything.
    if (initialized_ && src_size.equals(src_size_) && dst_size.equals(dst_size_)) return true;
    if (initialized_) UnInitialize();
    if (src_size.width() <= 0 || src_size.height() <= 0 || dst_size.width() <= 0 || dst_size.height() <= 0) {
        VRL_LOGE("invalid param - src: %s, dest: %s", src_size.to_string().c_str(), dst_size.to_string().c_str());
        return false;
    }
    // Create leaves the new context current on this thread, and the GL calls below rely on it.
    context_ = EglContext::Create();
    if (!context_) {
        VRL_LOGE("CreateContext failed - this: %p", static_cast<void*>(this));
        return false;
    }
    static std::once_flag logged;
    // The driver strings are the same for each compositor, so they are logged once per process.
    std::call_once(logged, [] {
        VRL_LOGI("GL_VERSION: %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        VRL_LOGI("GL_VENDOR: %s", reinterpret_cast<const char*>(glGetString(GL_VENDOR)));
        VRL_LOGI("GL_RENDERER: %s", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
        VRL_LOGI("GL_SHADING_LANGUAGE_VERSION: %s",
                 reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
    });
    // Limits the output size here and the size of each frame in CopyRect.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);
    src_size_ = src_size;
    dst_size_ = dst_size;
    // The sizes have to be stored before this point, as CreateTarget reads dst_size_. A failed
    // step leaves the later handles at 0, which lets Release clean up a half-built state.
    if (dst_size.width() > max_texture_size_ || dst_size.height() > max_texture_size_ || !CreateTarget() ||
        !CreateProgram()) {
        Release();
        return false;
    }
    // The part of the output the source is mapped onto. GenerateVertices and the tap spacing are
    // both worked out from it.
    ImageUtils::CalcScaleRectangle(OXVideoSize{src_size.width(), src_size.height()},
                                   OXVideoSize{dst_size.width(), dst_size.height()}, &scale_rect_);
    // Allocated once and refilled by each GetFrame.
    output_ = std::make_shared<BasicDesktopFrame>(dst_size);
    // Set last, so CheckCurrentContext refuses an object whose setup did not finish.
    initialized_ = true;
    VRL_LOGI("this: %p, src: %s, dest: %s, rect: %s", static_cast<void*>(this), src_size.to_string().c_str(),
             dst_size.to_string().c_str(), scale_rect_.to_string().c_str());
    return true;
}

// Builds the texture that is drawn into, the framebuffer around it and the vertex buffer. On
// failure it leaves what it made for Release to delete.
bool ImageCompositorGLES::CreateTarget() {
    glGenFramebuffers(1, &frame_buffer_);
    glGenTextures(1, &target_texture_);
    if (!frame_buffer_ || !target_texture_) {
        VRL_LOGE("CreateFrameBuffer failed - this: %p", static_cast<void*>(this));
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, target_texture_);
    // A null pointer reserves storage without filling it, so the pixels are undefined until Clear
    // or a draw covers them.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, dst_size_.width(), dst_size_.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    // The default minifying filter expects mipmaps, and this texture has a single level.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture_, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Unbinding does not detach the texture from the framebuffer.
    glBindTexture(GL_TEXTURE_2D, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        VRL_LOGE("glCheckFramebufferStatus failed - status: %x", status);
        return false;
    }
    // Just the name is made here; CopyRect uploads fresh corners for each draw.
    glGenBuffers(1, &vertex_buffer_);
    if (!vertex_buffer_) {
        VRL_LOGE("CreateVertexBuffer failed - this: %p", static_cast<void*>(this));
        return false;
    }
    return true;
}

bool ImageCompositorGLES::CreateProgram() {
    const GLuint vs = CompileShader(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fs = CompileShader(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!vs || !fs) {
        // One of the two may have compiled, and it would leak here.
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        VRL_LOGE("CreateProgram failed - this: %p", static_cast<void*>(this));
        return false;
    }
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    // An attached shader is only marked by this and goes away with the program, so no handle has
    // to be kept.
    glDeleteShader(vs);
    glDeleteShader(fs);
    glLinkProgram(program_);
    GLint status = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    if (!status) {
        // The log is read before the program that holds it is deleted.
        VRL_LOGE("CompileProgram failed - status: %d, info: %s", status, InfoLog(program_, true).c_str());
        glDeleteProgram(program_);
        program_ = 0;
        VRL_LOGE("CreateProgram failed - this: %p", static_cast<void*>(this));
        return false;
    }
    // Locations exist only after linking, and a name the program does not use gives -1.
    position_ = glGetAttribLocation(program_, "a_position");
    tex_coord_ = glGetAttribLocation(program_, "a_texCoord");
    tex_scale_ = glGetUniformLocation(program_, "a_texScale");
    sampler_ = glGetUniformLocation(program_, "s_texture");
    step_ = glGetUniformLocation(program_, "u_step");
    bounds_ = glGetUniformLocation(program_, "u_bounds");
    VRL_LOGI("program 2d - this: %p, position: %d, size: %d, tex coord: %d, sampler: %d", static_cast<void*>(this),
             position_, tex_scale_, tex_coord_, sampler_);
    // GL ignores a uniform set at location -1, but an attribute index has to be real, so only the
    // two attributes are required.
    return position_ >= 0 && tex_coord_ >= 0;
}

// Returns the object to its empty state from any stage of setup. The GL names are deleted while
// the context is current, so this has to come before context_ is reset; if it is not current the
// names are just dropped.
void ImageCompositorGLES::Release() {
    if (context_ && context_->IsCurrent()) {
        if (program_) glDeleteProgram(program_);
        if (vertex_buffer_) glDeleteBuffers(1, &vertex_buffer_);
        if (frame_buffer_) glDeleteFramebuffers(1, &frame_buffer_);
        if (target_texture_) glDeleteTextures(1, &target_texture_);
    }
    program_ = vertex_buffer_ = frame_buffer_ = target_texture_ = 0;
    position_ = tex_coord_ = tex_scale_ = sampler_ = -1;
    context_.reset();
    // Gives up this object's share; a frame a caller got from GetFrame lives on.
    output_.reset();
    initialized_ = false;
    src_size_ = dst_size_ = DesktopSize();
    scale_rect_ = DesktopRect();
}

void ImageCompositorGLES::UnInitialize() {
    if (!initialized_) return;
    // From a thread other than the owner nothing is released and the object stays initialised.
    if (!CheckCurrentContext()) {
        VRL_LOGE("invalid context - this: %p", static_cast<void*>(this));
        return;
    }
    Release();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

// Fills the whole target with opaque black, including any margin outside the scale rectangle that
// no copy reaches. It is needed before the first picture, and again when old pixels must not show
// through.
bool ImageCompositorGLES::Clear() {
    if (!CheckCurrentContext()) {
        VRL_LOGE("invalid context - this: %p", static_cast<void*>(this));
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    glViewport(0, 0, dst_size_.width(), dst_size_.height());
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    return true;
}

// Uses the frame's full area on both sides, so CopyRect refuses a frame larger than the source
// size. A smaller one is drawn at the top left of the source area: 960x540 in a 1920x1080 source
// covers a quarter of it.
bool ImageCompositorGLES::CopyFrame(const DesktopFrame* frame) {
    if (!frame) {
        VRL_LOGE("invalid frame - this: %p", static_cast<void*>(this));
        return false;
    }
    const DesktopRect whole = DesktopRect::MakeSize(frame->size());
    return CopyRect(frame, whole, whole);
}

void ImageCompositorGLES::GenerateVertices(const DesktopRect& src, const DesktopRect& dst, int tex_w, int tex_h,
                                           float* v) const {
    // Source-area coordinates to the output through the scale rectangle,
    // then to clip space; row 0 of the target is the first row read back.
    const double kx = static_cast<double>(scale_rect_.width()) / src_size_.width();
    const double ky = static_cast<double>(scale_rect_.height()) / src_size_.height();
    // Clip space runs from -1 to 1. With a 1920-wide source and a scale rectangle filling an
    // output 1280 wide, X 960 goes to pixel 640 and then to 640 / 1280 * 2 - 1 = 0, the middle.
    auto x = [&](int X) {
        return static_cast<float>((scale_rect_.left() + X * kx) / dst_size_.width() * 2.0 - 1.0);
    };
    auto y = [&](int Y) {
        return static_cast<float>((scale_rect_.top() + Y * ky) / dst_size_.height() * 2.0 - 1.0);
    };
    // Divides by the texture's width, which is the stride in pixels and not the frame's width. A
    // 1920-wide frame with a stride of 7936 bytes makes tex_w 1984, so its right edge is at s =
    // 0.968 and the padding stays outside.
    auto s = [&](int X) { return static_cast<float>(static_cast<double>(X) / tex_w); };
    auto t = [&](int Y) { return static_cast<float>(static_cast<double>(Y) / tex_h); };
    // Goes from bottom left through top left and top right to bottom right; kIndices depends on
    // this order.
    const float corners[kVertexCount][kFloatsPerVertex] = {
        {x(dst.left()), y(dst.bottom()), s(src.left()), t(src.bottom())},
        {x(dst.left()), y(dst.top()), s(src.left()), t(src.top())},
        {x(dst.right()), y(dst.top()), s(src.right()), t(src.top())},
        {x(dst.right()), y(dst.bottom()), s(src.right()), t(src.bottom())},
    };
    for (int i = 0; i < kVertexCount; ++i)
        for (int j = 0; j < kFloatsPerVertex; ++j) v[i * kFloatsPerVertex + j] = corners[i][j];
}

// Takes one pending GL error off and logs it with its place. The callers go on and still report
// success.
void ImageCompositorGLES::LogGlError(const char* where, int step) const {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) VRL_LOGE("info: [%s, %d], error: %x", where, step, error);
}

// Draws src_rect of the frame at dst_rect of the source area. Both are unscaled and of equal size;
// the scaling to the output comes from scale_rect_ alone. The checks run before any GL object is
// made, so a refusal leaves the target as it was.
bool ImageCompositorGLES::CopyRect(const DesktopFrame* frame, const DesktopRect& src_rect,
                                   const DesktopRect& dst_rect) {
    if (!frame) {
        VRL_LOGE("invalid frame - this: %p", static_cast<void*>(this));
        return false;
    }
    if (!CheckCurrentContext()) {
        VRL_LOGE("invalid context - this: %p", static_cast<void*>(this));
        return false;
    }
    if (src_rect.is_empty() || !DesktopRect::MakeSize(frame->size()).ContainsRect(src_rect)) {
        VRL_LOGE("invalid source - this: %p, frame: %s, src: %s", static_cast<void*>(this),
                 frame->size().to_string().c_str(), src_rect.to_string().c_str());
        return false;
    }
    // dst_rect is in source coordinates, not output pixels: with a 1920x1080 source and a 1280x720
    // output, the full area is still 1920x1080.
    if (!DesktopRect::MakeSize(src_size_).ContainsRect(dst_rect)) {
        VRL_LOGE("invalid dst - this: %p, source: %s, dst: %s", static_cast<void*>(this),
                 src_size_.to_string().c_str(), dst_rect.to_string().c_str());
        return false;
    }
    if (src_rect.width() != dst_rect.width() || src_rect.height() != dst_rect.height()) {
        VRL_LOGE("invalid param - this: %p, src: %s, dst: %s", static_cast<void*>(this), src_rect.to_string().c_str(),
                 dst_rect.to_string().c_str());
        return false;
    }
    // The texture is the frame's memory as it lies: a row of stride / 4
    // pixels, so the stride needs to hold whole pixels and the rows.
    const int tex_w = frame->stride() / kBgraBytes;
    const int tex_h = frame->size().height();
    // The upload reads stride * height bytes straight from the frame, so the texture limit applies
    // to the padded width and not to the visible one.
    if (!frame->data() || frame->stride() % kBgraBytes != 0 || tex_w < frame->size().width() ||
        tex_w > max_texture_size_ || tex_h > max_texture_size_) {
        VRL_LOGE("CreateTexture faile - this: %p, frame: %s, stride: %d", static_cast<void*>(this),
                 frame->size().to_string().c_str(), frame->stride());
        return false;
    }
    const int64_t start = vrl::KitClock::steadyMs();
    float vertices[kVertexCount * kFloatsPerVertex];
    GenerateVertices(src_rect, dst_rect, tex_w, tex_h, vertices);

    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // GLES 2 samples a texture whose sides are not powers of two only with edge clamping and no
    // mipmaps; otherwise it reads as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Each row is a multiple of 4 bytes, so GL expects no gap between rows. GLES 2 has no
    // row-length setting, which is why the padding is uploaded as texels.
    glPixelStorei(GL_UNPACK_ALIGNMENT, kBgraBytes);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tex_w, tex_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, frame->data());
    LogGlError("CopyRect", 1);

    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    glViewport(0, 0, dst_size_.width(), dst_size_.height());
    glUseProgram(program_);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    // Replaces the buffer's contents, so no corner of an earlier patch is left.
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(static_cast<GLuint>(position_));
    // With a buffer bound, the pointer argument is an offset into it: positions start at 0,
    // texture coordinates 8 bytes in, and the next corner follows 16 bytes later.
    glVertexAttribPointer(static_cast<GLuint>(position_), 2, GL_FLOAT, GL_FALSE, kVertexStride, nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(tex_coord_));
    glVertexAttribPointer(static_cast<GLuint>(tex_coord_), 2, GL_FLOAT, GL_FALSE, kVertexStride,
                          reinterpret_cast<const void*>(2 * sizeof(float)));
    // GenerateVertices has already scaled the coordinates to the texture, so the shader's factor
    // stays at 1.
    glUniform2f(tex_scale_, 1.0f, 1.0f);
    // Source texels per output pixel; only shrinking spreads the taps.
    const double fx = static_cast<double>(src_size_.width()) / scale_rect_.width();
    const double fy = static_cast<double>(src_size_.height()) / scale_rect_.height();
    // Shrinking 3840 to 1920 gives fx 2 and taps 0.5 texel either side of the centre, which lands
    // each on a texel centre and averages a 2x2 block. Enlarging gives 0 and leaves plain bilinear
    // filtering.
    glUniform2f(step_, fx > 1.0 ? static_cast<float>(fx * kTapOffset / tex_w) : 0.0f,
                fy > 1.0 ? static_cast<float>(fy * kTapOffset / tex_h) : 0.0f);
    // Taps stay on the centres of src_rect's texels: neither the row
    // padding past the frame's width nor the image around a patch bleeds in.
    glUniform4f(bounds_, static_cast<float>((src_rect.left() + kHalfTexel) / tex_w),
                static_cast<float>((src_rect.top() + kHalfTexel) / tex_h),
                static_cast<float>((src_rect.right() - kHalfTexel) / tex_w),
                static_cast<float>((src_rect.bottom() - kHalfTexel) / tex_h));
    // Texture unit 0, the one made active for the upload.
    glUniform1i(sampler_, 0);
    // No element buffer is bound, so GL reads the indices directly from kIndices.
    glDrawElements(GL_TRIANGLES, kIndexCount, GL_UNSIGNED_SHORT, kIndices);
    LogGlError("CopyRect", 2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Frames may change size between calls, so the texture is made anew each time. GL keeps it
    // alive until the pending draw has used it.
    glDeleteTextures(1, &texture);
    // Measures issuing the calls and not the drawing itself, which may still be queued; that wait
    // shows up in GetFrame's time.
    UpdateStat(vrl::KitClock::steadyMs() - start, render_total_, render_max_, render_count_);
    return true;
}

// Every call fills and returns the same output_ frame, so a frame held from an earlier call
// changes with it. A caller that needs to keep a picture has to copy it.
std::shared_ptr<DesktopFrame> ImageCompositorGLES::GetFrame() {
    if (!CheckCurrentContext()) {
        VRL_LOGE("invalid context - this: %p", static_cast<void*>(this));
        return nullptr;
    }
    const int64_t start = vrl::KitClock::steadyMs();
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    // Four-byte pixels fill each row to a multiple of 4, so the rows are written back to back.
    glPixelStorei(GL_PACK_ALIGNMENT, kBgraBytes);
    // Waits until the queued draws are done. GL reads from its lowest row up, and GenerateVertices
    // put the picture's first row there, so no flip is needed.
    glReadPixels(0, 0, dst_size_.width(), dst_size_.height(), GL_RGBA, GL_UNSIGNED_BYTE, output_->data());
    LogGlError("GetFrame", 1);
    UpdateStat(vrl::KitClock::steadyMs() - start, flush_total_, flush_max_, flush_count_);
    return output_;
}

// Finds out once per process whether a context can be made at all, and remembers a failure as well
// as a success.
bool IsGpuRenderAvailable() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        if (!EglContext::DisplayAvailable()) return;
        // The probe's context must not take the caller's place.
        const EGLDisplay display = eglGetCurrentDisplay();
        const EGLContext context = eglGetCurrentContext();
        const EGLSurface draw = eglGetCurrentSurface(EGL_DRAW);
        const EGLSurface read = eglGetCurrentSurface(EGL_READ);
        // The probe's context is destroyed at the end of this statement, which unbinds it before
        // the caller's own is put back.
        available = EglContext::Create() != nullptr;
        // A thread that had no context before has nothing to restore.
        if (context != EGL_NO_CONTEXT) eglMakeCurrent(display, draw, read, context);
    });
    return available;
}
