#pragma once
// The C functions a camera-enabled FFmpeg build calls back into the kit.
// Debian's stock FFmpeg calls none of them and has no input whose private
// context they could reach, so here they are exported with their names and
// do nothing; camera reads rely on non-blocking input and the interrupt
// callback instead of a wake-up through these hooks.

#include <stdbool.h>

extern "C" {
typedef void (*ox_audio_packet_callback)(void* context, void* priv, void* packet);
void ox_change_audio_callback(void* context, ox_audio_packet_callback callback, void* priv);
bool OX_setCaptureFramerate(void* session, void* input, int fps);
int send_empty_audio_frame(void* context);
void send_fake_video_frame(void* context);
}
