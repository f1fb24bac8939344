#pragma once
// UI layout item (type 5) with its optional extension item (type 6): how the
// reporting member's application shows the call, and which streams and
// codecs it wants.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixData.h"

// One member video the application shows.
struct VRLMemberUIExStruct_t {
    int64_t uid = 0;
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
    uint8_t forcedStreamType = 0;  // 0 none, 1 main, 2 thumbnail, 3 no video
};

class VRLMetrixDataUILayout : public VRLMetrixData {
public:
    enum Flag : uint16_t {
        kCameraOn = 0x01,
        kForeground = 0x02,
        kInterrupted = 0x04,
        kMuted = 0x08,
        kHighCPULoad = 0x10,
    };
    // Records kept by the parser and written by the writer; the rest of an
    // oversized announcement is skipped, never reinterpreted.
    static constexpr size_t kMaxMembers = 150;
    static constexpr int kFixedSize = 9;
    static constexpr int kRecordSize = 16;
    static constexpr uint8_t kExtraTagForceStreamType = 1;
    static constexpr uint8_t kExtraTagDecoderCap = 2;

    VRLMetrixDataUILayout();
    ~VRLMetrixDataUILayout() override;

    static std::shared_ptr<VRLMetrixDataUILayout> init();
    static std::shared_ptr<VRLMetrixDataUILayout> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;
    shared_const_buffer extraToData() const;
    void initExtra(const unsigned char* data, unsigned long len);
    void initExtra(const shared_const_buffer& item);

    void setFlag(unsigned short bits) { flags = static_cast<uint16_t>(flags | bits); }
    bool isCameraOn() const { return (flags & kCameraOn) != 0; }
    bool isForeground() const { return (flags & kForeground) != 0; }
    bool isInterrupted() const { return (flags & kInterrupted) != 0; }
    bool isMuted() const { return (flags & kMuted) != 0; }
    bool isHighCPULoad() const { return (flags & kHighCPULoad) != 0; }

    bool hasMember(long long uid) const;
    int memberCnt() const { return static_cast<int>(members.size()); }
    float uiRatioOfMember(long long uid) const;
    float uiBiggestRatioOfMember(long long uid) const;
    int uiVideoSizeOfMember(long long uid) const;
    void refreshOXMemberUITotalInfo(OXMemberUIOfMeInfo& info, long long viewerUid) const;
    float refreshOXMemberUIOfMeInfo(OXMemberUIOfMeInfo& info, long long myUid) const;

    uint16_t flags = 0;
    int16_t screenWidth = 0;
    int16_t screenHeight = 0;
    std::vector<VRLMemberUIExStruct_t> members;
    std::shared_ptr<OXVideoDecoderCapacity> decoderCapacity;
};

shared_const_buffer _force_stream_type_extra_to_data(const VRLMetrixDataUILayout& layout);
void _write_extra(boost::asio::basic_streambuf<>& out, shared_const_buffer& data, unsigned char tag, const char* name);
void _init_force_stream_type_extra(VRLMetrixDataUILayout& layout, const unsigned char* data, unsigned long len);
