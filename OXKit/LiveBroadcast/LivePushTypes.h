#pragma once
// The codes and formats an application chooses a live push's sources with.

// The push's video source: 0 a screen (the default), 1 the call's camera,
// 3 the selected window, 4 a picture file, 5 an application view (on X11 a
// window of the application, its id passed as the pointer). 2 and values
// above 5 push the whole desktop.
using PushVideoType = int;
// The push's audio source: 0 the default microphone, 1 the system's output,
// 2 the system's output with the default microphone, 3 the call's audio (the
// default), 4 the system's output with the call's audio, 5 PCM written by
// the application (WriteThirdAudioStream). Values above 5 behave as 2.
using PushAudioType = int;

// The application's PCM format: rate in Hz, bytes per sample (1, 2 or 4),
// channel count.
struct ThirdAuidoType {
    int sample_rate = 48000;
    int ibps = 2;
    int channel = 1;
};
