/*
 * Tears a capture session down to its empty state, so that it can be filled again or released
 * twice: freed pointers are null and the remaining fields return to their starting values.
 */
#include "OXKit/ffmpeg_native/FFmpegCaptureSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

void FFmpegCaptureSession::release() {
    avcodec_free_context(&codecContext);
    av_frame_free(&outputFrame);
    av_frame_free(&sourceFrame);
    // Takes the pointer by value, unlike the FFmpeg calls around it, so it has to be cleared by
    // hand.
    sws_freeContext(scaler);
    scaler = nullptr;
    if (formatContext) {
        VRL_LOGI("begin close camera device.");
        avformat_close_input(&formatContext);
        VRL_LOGI("finish");
    }
    // Runs after the format context is closed, since the input may hold descriptors that the
    // context was still using.
    if (input) input->closed();
    input.reset();
    name.clear();
    uniqueId.clear();
    position = 0;
    width = height = frameRate = codecId = 0;
    inputPixelFormat = -1;
    outputWidth = outputHeight = outputPixelFormat = -1;
    destination = nullptr;
    frameBufferSize = 0;
    dumpFormat = true;
    videoStreamIndex = -1;
    rawPacketSize.store(0);
    needReset.store(false);
    frameCounter = 0;
    videoStream = nullptr;
}
