#pragma once
// Starts SDL's audio for a kit over the machine's sound server.
//
// SDL 2.26's PulseAudio back-end copies the server's default sink and source
// names without checking them, when it starts and again on every change of a
// device; a PulseAudio server that answers without a default sink (one with a
// microphone only or with no device at all, set up without
// module-always-sink) crashes the process inside SDL. The rule kept here: SDL's
// PulseAudio back-end never runs against a server without both defaults.
// - A server that answers without one: SDL's PulseAudio back-end does not
//   start; SDL runs over ALSA, whose default device reaches the same server.
// - A server with both: SDL starts over PulseAudio as always, and the server
//   keeps a sink while it runs: module-always-sink puts a null sink in place
//   of the last one that goes (the server's stock configuration loads it; a
//   server that lacks it gets it for the rest of its life, as no client can
//   tie a module to its own).
// - A driver list the user chose through SDL's own setting that names SDL's
//   PulseAudio back-end (as `pulseaudio` or `pulse`, in any case, as SDL
//   takes it): the server keeps a sink first, whatever devices it has.
// - No server, or a driver the user chose through SDL's own setting that
//   leaves PulseAudio out: SDL starts as it always did.

class PulseAudioPort;

class SdlAudioStart {
public:
    // SDL's result (0 on success).
    static int run(PulseAudioPort& server);
};
