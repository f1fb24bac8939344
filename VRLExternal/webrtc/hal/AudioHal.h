#pragma once
// The hardware layer the CoreAudio-style device of the device module talks
// to: audio objects with properties, property listeners, and IO procedures
// that the layer calls on its own threads with host time stamps. It is the
// system's own interface, shaped after what the device needs; on Linux the
// real devices come through the device manager, so the process-wide layer is
// an empty one unless a test installs a scripted layer.

#include <cstdint>
#include <memory>
#include <string>

namespace vrl {
namespace hal {

using ObjectID = uint32_t;
using Status = int32_t;  // 0 success, else a four-character code
using IOProcID = uint32_t;

constexpr uint32_t FourCC(const char (&s)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

constexpr ObjectID kUnknownObject = 0;
constexpr ObjectID kSystemObject = 1;
constexpr uint32_t kElementMaster = 0;

constexpr Status kNoError = 0;
constexpr Status kBadDeviceError = static_cast<Status>(FourCC("!dev"));
constexpr Status kUnknownPropertyError = static_cast<Status>(FourCC("who?"));
constexpr Status kBadPropertySizeError = static_cast<Status>(FourCC("!siz"));
constexpr Status kIllegalOperationError = static_cast<Status>(FourCC("nope"));
constexpr Status kUnspecifiedError = static_cast<Status>(FourCC("what"));

// Property selectors.
constexpr uint32_t kPropertyDevices = FourCC("dev#");              // ObjectID[] of the system
constexpr uint32_t kPropertyDefaultInputDevice = FourCC("dIn ");   // ObjectID
constexpr uint32_t kPropertyDefaultOutputDevice = FourCC("dOut");  // ObjectID
constexpr uint32_t kPropertyRunLoop = FourCC("rnlp");              // pointer; null: listeners on the layer's thread
constexpr uint32_t kPropertyDeviceIsAlive = FourCC("livn");        // uint32
constexpr uint32_t kPropertyStreamConfiguration = FourCC("slay");  // uint32 channels in the scope
constexpr uint32_t kPropertyDeviceName = FourCC("name");           // char[]
constexpr uint32_t kPropertyDeviceManufacturer = FourCC("makr");   // char[]
constexpr uint32_t kPropertyStreamFormat = FourCC("sfmt");         // StreamFormat
constexpr uint32_t kPropertyBufferSizeRange = FourCC("bsz#");      // ValueRange, bytes
constexpr uint32_t kPropertyBufferSize = FourCC("bsiz");           // uint32 bytes
constexpr uint32_t kPropertyLatency = FourCC("ltnc");              // uint32 frames
constexpr uint32_t kPropertyStreams = FourCC("stm#");              // ObjectID[] of the scope
constexpr uint32_t kPropertyDataSource = FourCC("ssrc");           // uint32 four-character code
constexpr uint32_t kPropertyHogMode = FourCC("oink");              // int32 pid, -1 free
constexpr uint32_t kPropertyVolumeScalar = FourCC("volm");         // float 0..1
constexpr uint32_t kPropertyMute = FourCC("mute");                 // uint32
constexpr uint32_t kPropertyProcessorOverload = FourCC("over");    // notification only

constexpr uint32_t kScopeGlobal = FourCC("glob");
constexpr uint32_t kScopeInput = FourCC("inpt");
constexpr uint32_t kScopeOutput = FourCC("outp");

constexpr uint32_t kFormatLinearPCM = FourCC("lpcm");
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// Data source of a built-in speaker.
constexpr uint32_t kDataSourceInternalSpeaker = FourCC("ispk");

struct PropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
};

struct StreamFormat {
    double sampleRate;
    uint32_t formatID;
    uint32_t formatFlags;
    uint32_t bytesPerPacket;
    uint32_t framesPerPacket;
    uint32_t bytesPerFrame;
    uint32_t channelsPerFrame;
    uint32_t bitsPerChannel;
    uint32_t reserved;
};

struct ValueRange {
    double minimum;
    double maximum;
};

struct Buffer {
    uint32_t numberChannels;
    uint32_t dataByteSize;
    void* data;
};

// One interleaved buffer is all the device uses.
struct BufferList {
    uint32_t numberBuffers;
    Buffer buffers[1];
};

struct TimeStamp {
    uint64_t hostTime;
};

using IOProc = Status (*)(ObjectID device, const TimeStamp* now, const BufferList* inputData,
                          const TimeStamp* inputTime, BufferList* outputData, const TimeStamp* outputTime,
                          void* clientData);
using PropertyListenerProc = Status (*)(ObjectID object, uint32_t numberAddresses,
                                        const PropertyAddress* addresses, void* clientData);

class AudioHal {
public:
    virtual ~AudioHal() = default;

    virtual bool HasProperty(ObjectID object, const PropertyAddress& address) = 0;
    virtual Status IsPropertySettable(ObjectID object, const PropertyAddress& address, bool* settable) = 0;
    virtual Status GetPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t* size) = 0;
    // *ioSize: the room at `data` on entry, the bytes written on return.
    virtual Status GetPropertyData(ObjectID object, const PropertyAddress& address, uint32_t* ioSize,
                                   void* data) = 0;
    virtual Status SetPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size,
                                   const void* data) = 0;
    // Listeners run on the layer's notification thread.
    virtual Status AddPropertyListener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                                       void* clientData) = 0;
    virtual Status RemovePropertyListener(ObjectID object, const PropertyAddress& address,
                                          PropertyListenerProc proc, void* clientData) = 0;

    // An IO procedure runs on the device's IO thread while the device is
    // started for it.
    virtual Status CreateIOProcID(ObjectID device, IOProc proc, void* clientData, IOProcID* outID) = 0;
    virtual Status DestroyIOProcID(ObjectID device, IOProcID id) = 0;
    virtual Status DeviceStart(ObjectID device, IOProcID id) = 0;
    virtual Status DeviceStop(ObjectID device, IOProcID id) = 0;
    virtual Status HardwareUnload() = 0;

    virtual uint64_t CurrentHostTime() = 0;
    virtual uint64_t HostTimeToNanos(uint64_t hostTime) = 0;
    // Whether the key is down now (typing detection).
    virtual bool KeyState(uint32_t keyCode) = 0;
    // The machine's model text.
    virtual std::string HardwareModel() = 0;
};

// The process-wide layer; the empty layer until one is installed.
std::shared_ptr<AudioHal> CurrentAudioHal();
// Installs `hal` (null restores the empty layer). Devices made afterwards use it.
void SetAudioHal(std::shared_ptr<AudioHal> hal);

}  // namespace hal
}  // namespace vrl
