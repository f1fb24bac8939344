/*
 * Exports C hooks that ignore their arguments; default visibility keeps the symbols reachable by
 * name even in a build that hides symbols.
 */
#include "OXKit/ffmpeg_native/platform/linux/FFmpegBuildHooks.h"

extern "C" {

__attribute__((visibility("default"))) void ox_change_audio_callback(void*, ox_audio_packet_callback, void*) {}

__attribute__((visibility("default"))) bool OX_setCaptureFramerate(void*, void*, int) { return false; }

__attribute__((visibility("default"))) int send_empty_audio_frame(void*) { return 0; }

__attribute__((visibility("default"))) void send_fake_video_frame(void*) {}
}
