#include "OXKit/ffmpeg_native/ffmpeg_hw_surface_decoder.h"

ffmpeg_hw_surface_decoder* ffmpeg_hw_surface_decoder::create_hw_decoder_videotoolbox(AVCodecContext*) {
    return nullptr;
}
