#pragma once
// The call's preferred audio mode (1, 2 or 3); it selects the jitter-buffer
// presets: 2 keeps the shortest buffer, 3 the longest.

enum VRLCallAudioPreferredMode : int {
    VRLCallAudioPreferredMode1 = 1,
    VRLCallAudioPreferredMode2 = 2,
    VRLCallAudioPreferredMode3 = 3,
};
