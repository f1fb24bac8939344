#pragma once
// Value types that cross the call manager's public interfaces.

#include <cstdint>

// 2 is a video call; every other value an audio call.
enum VRLCallMediaType : int32_t {
    VRLCallMediaTypeAudio = 1,
    VRLCallMediaTypeVideo = 2,
};

// Passed to suggestPlaySound.
enum VRLSuggestedPlaySound : int32_t {
    VRLSuggestedPlaySoundStop = 0,
    VRLSuggestedPlaySoundInviteSent = 5,
    VRLSuggestedPlaySoundInviteReceived = 6,
};

// A transport-session event forwarded as it came, or 10 when the video
// engine stops accepting remote video.
using VRLCallEvent = int32_t;

// The video engine's capture and encode preset, 0 to 7.
using VRLCallVideoPreset = int32_t;

// The call subtype an invitation carries for a video preset; 0 for a value
// outside the presets.
int32_t callPresetByVideoPreset(VRLCallVideoPreset preset);

// Settings of the video engine that cross the call API.
using VRLVideoCameraPosition = int32_t;
using VRLVideoOrientation = int32_t;
using VRLCallVideoPreferredMode = int32_t;
using VirtualBackgroundAlgorithm = int32_t;

// What the service records of a call: 0 audio, 1 each member's video apart,
// 2 the screen; other values leave the choice to the service.
enum VRLRecordType : int32_t {
    VRLRecordTypeAudio = 0,
    VRLRecordTypeVideoSeparate = 1,
    VRLRecordTypeVideoScreen = 2,
};

// The call modes of the call record.
enum VRLCallMode : int32_t {
    VRLCallModeOneToOne = 1,
    VRLCallModeMultiparty = 2,
};

// The option argument of the call-placing operations; it carries nothing.
class VRLCallOption {};

// The result of an ended call.
struct VRLCallResultInfo {
    long long sessionId = 0;
    int code = 0;
    long long uid = 0;
};
