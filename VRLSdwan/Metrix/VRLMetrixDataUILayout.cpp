/*
 * Converts a call layout to and from its wire form and works out how large each member's video is
 * drawn. Parsing fills the member records first and then passes any trailing extension to
 * initExtra, because the stream type entry is matched to members by position alone. Writing
 * follows the same order and appends the extension only when it has content. The size queries all
 * work on drawn areas. Of the two refresh methods, refreshOXMemberUITotalInfo must run first on an
 * info record, since the other reads the viewer uid and biggest area it stores.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"

#include <algorithm>
#include <cstring>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;
using vrl::metrix::hexText;

namespace {
constexpr size_t kExtraMaxData = 1020;  // 255 words of 4 bytes
constexpr size_t kWordSize = 4;
constexpr int kExtraEntryHeader = 2;
constexpr uint8_t kStreamTypeMask = 0x07;
constexpr uint8_t kNibbleMask = 0x0F;
constexpr uint32_t kStreamTypeLogOneIn = 10;
constexpr int kBiggestShareDivisor = 20;  // "within 5 % of the biggest view"
constexpr float kAreaFloorDivisor = 10.0f;

// The largest product of two 16-bit sides is 2^30, so it fits an int.
int areaOf(const VRLMemberUIExStruct_t& m) { return static_cast<int>(m.width) * static_cast<int>(m.height); }

// The records and the packed stream types both use this count, which keeps their positions
// aligned. At the cap the item is 9 + 16 * 150 = 2409 bytes, well inside the signed 16-bit length
// the parser reads.
size_t writtenMembers(const VRLMetrixDataUILayout& l) {
    return std::min(l.members.size(), VRLMetrixDataUILayout::kMaxMembers);
}
}  // namespace

VRLMetrixDataUILayout::VRLMetrixDataUILayout() : VRLMetrixData(VRLMetrixDataTypeUILayout) {}
VRLMetrixDataUILayout::~VRLMetrixDataUILayout() = default;

std::shared_ptr<VRLMetrixDataUILayout> VRLMetrixDataUILayout::init() {
    return std::make_shared<VRLMetrixDataUILayout>();
}

std::shared_ptr<VRLMetrixDataUILayout> VRLMetrixDataUILayout::initWithData(const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    if (size == 0) return item;
    if (size <= kFixedSize - 1) {
        VRL_LOGW("error VRLMetrixDataUILayout data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    uint8_t t = 0;
    r.u8(t);
    if (t != VRLMetrixDataTypeUILayout) {
        VRL_LOGW("error data type, size %d", size);
        return nullptr;
    }
    int16_t length = 0;
    uint16_t fl = 0;
    r.i16(length);
    r.u16(fl);
    r.i16(item->screenWidth);
    r.i16(item->screenHeight);
    item->flags = fl;
    // The division rounds down: a length of 41 gives (41 - 9) / 16 = 2 records. A length above
    // 32767 reads as negative and is turned down by the next check.
    const int n = (length - kFixedSize) / kRecordSize;
    // Checks the announced records against the bytes really present, before anything is allocated
    // or read for them.
    if (length < kFixedSize || kRecordSize * n > size - kFixedSize) {
        VRL_LOGW("error data length, %d", size);
        return nullptr;
    }
    const size_t kept = std::min(static_cast<size_t>(n), kMaxMembers);
    if (kept < static_cast<size_t>(n)) VRL_LOGI("member count exceed MAX value of %d", static_cast<int>(kMaxMembers));
    item->members.resize(kept);
    for (size_t i = 0; i < kept; ++i) {
        auto& m = item->members[i];
        uint64_t uid = 0;
        r.u64(uid);
        m.uid = static_cast<int64_t>(uid);
        r.i16(m.x);
        r.i16(m.y);
        r.i16(m.width);
        r.i16(m.height);
    }
    // Moves past the records that were not kept, so that r.here() points at the extension. For the
    // same reason the remainder below is computed from n and not from kept.
    r.skip(kRecordSize * (static_cast<size_t>(n) - kept));
    const int left = size - kFixedSize - kRecordSize * n;
    // Anything shorter than an item head cannot be an extension and is only logged; the layout
    // itself is still returned.
    if (left > 2) {
        item->initExtra(r.here() + kHeaderSize, static_cast<unsigned long>(left - kHeaderSize));
    } else if (left > 0) {
        VRL_LOGE("wrong input UILayout data with extra. %s", hexText(r.here(), static_cast<size_t>(left)).c_str());
    }
    return item;
}

shared_const_buffer VRLMetrixDataUILayout::toData() const {
    ByteWriter w;
    const size_t n = writtenMembers(*this);
    w.u8(VRLMetrixDataTypeUILayout);
    // This length covers the head and the records only. The extension that may follow carries its
    // own length, so a reader finds it by what remains in the buffer.
    w.u16(static_cast<uint16_t>(kFixedSize + kRecordSize * n));
    w.u16(flags);
    w.u16(static_cast<uint16_t>(screenWidth));
    w.u16(static_cast<uint16_t>(screenHeight));
    for (size_t i = 0; i < n; ++i) {
        const auto& m = members[i];
        w.u64(static_cast<uint64_t>(m.uid));
        w.u16(static_cast<uint16_t>(m.x));
        w.u16(static_cast<uint16_t>(m.y));
        w.u16(static_cast<uint16_t>(m.width));
        w.u16(static_cast<uint16_t>(m.height));
    }
    const shared_const_buffer extra = extraToData();
    if (!extra.empty()) {
        w.u8(VRLMetrixDataTypeUILayoutExtra);
        w.u16(static_cast<uint16_t>(extra.size() + kHeaderSize));
        w.bytes(extra.data(), extra.size());
    }
    return w.toBuffer();
}

// Appends one entry: tag, body length in 4-byte words, then the body padded with zeros. A body of
// 75 bytes becomes 19 words with one zero byte added. The word count has to fit one byte, so a
// larger body is logged and left out while other entries are still written.
void _write_extra(boost::asio::basic_streambuf<>& out, shared_const_buffer& data, unsigned char tag, const char* name) {
    const size_t size = data.size();
    if (size > kExtraMaxData) {
        VRL_LOGE("%s size len > 1020:%d, cannot write.", name, static_cast<int>(size));
        return;
    }
    const size_t words = size / kWordSize + (size % kWordSize != 0 ? 1 : 0);
    if (words == 0) VRL_LOGE("len should not be 0.");
    ByteWriter w;
    w.u8(tag);
    w.u8(static_cast<uint8_t>(words));
    w.bytes(data.data(), size);
    if (size % kWordSize != 0) w.zeros(kWordSize - size % kWordSize);
    w.appendTo(out);
}

// Packs two stream types into a byte, the earlier member in the high half. Types 1, 2, 3 become
// 0x12 0x30. Without any forced type the result is empty and no entry is written.
shared_const_buffer _force_stream_type_extra_to_data(const VRLMetrixDataUILayout& layout) {
    const size_t n = writtenMembers(layout);
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || layout.members[i].forcedStreamType != 0;
    if (!any) return shared_const_buffer::EMPTY();
    std::vector<char> packed((n + 1) / 2, 0);
    for (size_t i = 0; i < n; ++i) {
        const auto type = static_cast<uint8_t>(layout.members[i].forcedStreamType & kStreamTypeMask);
        packed[i / 2] = static_cast<char>(packed[i / 2] | (i % 2 == 0 ? type << 4 : type));
    }
    return shared_const_buffer(packed);
}

// Reverses the packing by member position, so the members must already be in place. Members beyond
// the end of the data keep their type, and padding bytes beyond the last member are ignored.
void _init_force_stream_type_extra(VRLMetrixDataUILayout& layout, const unsigned char* data, unsigned long len) {
    auto& ms = layout.members;
    for (size_t i = 0; 2 * i < ms.size() && i < len; ++i) {
        // With an odd number of members the low half of the last byte belongs to nobody.
        if (2 * i + 1 < ms.size()) ms[2 * i + 1].forcedStreamType = data[i] & kNibbleMask;
        ms[2 * i].forcedStreamType = static_cast<uint8_t>(data[i] >> 4);
    }
    if (vrl::Random::chance(1, kStreamTypeLogOneIn)) {
        std::string list;
        for (const auto& m : ms) list += std::to_string(m.uid) + ":" + std::to_string(m.forcedStreamType) + "; ";
        VRL_LOGI("member streamtype %s from hex:%s,len:%d", list.c_str(), hexText(data, len).c_str(),
                 static_cast<int>(len));
    }
}

// Both entries are optional and share one buffer; an empty result tells toData to leave out the
// whole extension item.
shared_const_buffer VRLMetrixDataUILayout::extraToData() const {
    boost::asio::streambuf out;
    shared_const_buffer types = _force_stream_type_extra_to_data(*this);
    if (!types.empty()) _write_extra(out, types, kExtraTagForceStreamType, "force_stream_type");
    if (decoderCapacity) {
        shared_const_buffer cap = decoderCapacity->toData();
        if (!cap.empty()) _write_extra(out, cap, kExtraTagDecoderCap, "decoder_cap");
    }
    if (out.size() == 0) return shared_const_buffer::EMPTY();
    return shared_const_buffer(out);
}

// Walks the entries, each 2 bytes of head plus 4 bytes per word, so 19 words take 78 bytes. An
// entry that claims more than is left ends the walk, but entries read before it stay applied.
void VRLMetrixDataUILayout::initExtra(const unsigned char* data, unsigned long len) {
    unsigned long left = len;
    const unsigned char* p = data;
    while (left > 2) {
        const uint8_t tag = p[0];
        const uint8_t words = p[1];
        const unsigned long size = kWordSize * words;
        if (size + kExtraEntryHeader > left) {
            VRL_LOGW("invalid extra: type:%d, type_size:%d, left len:%d.origin extra hex:%s", tag,
                     static_cast<int>(size), static_cast<int>(left), hexText(data, len).c_str());
            return;
        }
        if (words == 0) VRL_LOGE("type_size should not be 0");
        const unsigned char* body = p + kExtraEntryHeader;
        if (tag == kExtraTagDecoderCap) {
            decoderCapacity = OXVideoDecoderCapacity::initWithData(body, size);
        } else if (tag == kExtraTagForceStreamType) {
            _init_force_stream_type_extra(*this, body, size);
        } else {
            // An unknown tag is stepped over by its size, so entries after it are still read.
            VRL_LOGW("unknown extra type:%d, len:%d. origin extra hex:%s", tag, static_cast<int>(size),
                     hexText(data, len).c_str());
        }
        // Even an entry of zero words moves on by its two head bytes, so the loop comes to an end.
        p += size + kExtraEntryHeader;
        left -= size + kExtraEntryHeader;
    }
}

// Takes a separate extension item, head included, and passes on its entries.
void VRLMetrixDataUILayout::initExtra(const shared_const_buffer& item) {
    const size_t size = item.size();
    const uint8_t* b = item.bytes();
    if (size <= 2) {
        VRL_LOGW("error uilayout extra: size too small:%d. hex:%s", static_cast<int>(size), hexText(b, size).c_str());
        return;
    }
    if (b[0] != VRLMetrixDataTypeUILayoutExtra) {
        VRL_LOGW("error data type, size %d", static_cast<int>(size));
        return;
    }
    const auto length = static_cast<int16_t>(vrl::metrix::readBE16(b + 1));
    size_t n = size - kHeaderSize;
    if (length > 2) {
        // The length field includes the head and can only shorten the range, never extend it past
        // the buffer. With a length of 2 or less the buffer size decides instead.
        n = std::min(static_cast<size_t>(length - kHeaderSize), n);
    } else {
        VRL_LOGW("error UIlayout len in data: %d. hex:%s", length, hexText(b + 1, size - 1).c_str());
    }
    if (n > 0) initExtra(b + kHeaderSize, n);
}

bool VRLMetrixDataUILayout::hasMember(long long uid) const {
    return std::any_of(members.begin(), members.end(), [uid](const auto& m) { return m.uid == uid; });
}

float VRLMetrixDataUILayout::uiRatioOfMember(long long uid) const {
    for (const auto& m : members) {
        if (m.uid != uid) continue;
        // With no known screen size the member counts as filling the screen. Otherwise 960 x 540
        // on 1920 x 1080 gives 0.25.
        if (screenWidth == 0 || screenHeight == 0) return 1.0f;
        return static_cast<float>(areaOf(m)) / static_cast<float>(static_cast<int>(screenWidth) * screenHeight);
    }
    return 0.0f;
}

int VRLMetrixDataUILayout::uiVideoSizeOfMember(long long uid) const {
    for (const auto& m : members)
        if (m.uid == uid) return areaOf(m);
    return 0;
}

// Gives a member's share when views are compared by area, or -1 if it is not in the layout. Take
// areas 1000, 980 and 400, so f is 50. The 980 view is close enough to the biggest, two views
// reach 950, and the share is 1/2. For the 400 view all three reach 350, so the share is 400 /
// (400 + 1000 * 2), about 0.17.
float VRLMetrixDataUILayout::uiBiggestRatioOfMember(long long uid) const {
    int biggest = 0;
    int mine = 0;
    bool found = false;
    for (const auto& m : members) {
        biggest = std::max(biggest, areaOf(m));
        if (m.uid == uid) {
            mine = areaOf(m);
            found = true;
        }
    }
    if (!found) return -1.0f;
    const int f = biggest / kBiggestShareDivisor;
    if (mine + f >= biggest) {
        // The member itself passes this test, so the count is at least 1 and the division is
        // defined.
        const auto c = std::count_if(members.begin(), members.end(),
                                     [&](const auto& m) { return areaOf(m) >= biggest - f; });
        return 1.0f / static_cast<float>(c);
    }
    const auto c = std::count_if(members.begin(), members.end(), [&](const auto& m) { return areaOf(m) >= mine - f; });
    const double denominator = static_cast<double>(mine) + static_cast<double>(biggest) * static_cast<double>(c - 1);
    if (denominator == 0) return 0.0f;  // only reachable with negative geometry from a peer
    return static_cast<float>(mine / denominator);
}

void VRLMetrixDataUILayout::refreshOXMemberUITotalInfo(OXMemberUIOfMeInfo& info, long long viewerUid) const {
    info.viewerUid = viewerUid;
    info.screenWidth = screenWidth;
    info.screenHeight = screenHeight;
    // A parsed layout holds at most 150 members, which fits the 8-bit field.
    info.memberCount = static_cast<uint8_t>(members.size());
    float biggest = 0;
    for (const auto& m : members)
        if (m.uid != viewerUid) biggest = std::max(biggest, static_cast<float>(areaOf(m)));
    info.biggestArea = biggest;
}

// Returns this member's area as the viewer draws it, and leaves the sum over all views but the
// viewer's own in totalArea. Very small views are raised to a tenth of the biggest: with a biggest
// area of 1000, a view of 50 counts as 100. If this member is not shown the result is 0 and the
// position fields keep their old contents.
float VRLMetrixDataUILayout::refreshOXMemberUIOfMeInfo(OXMemberUIOfMeInfo& info, long long myUid) const {
    const float floor = info.biggestArea / kAreaFloorDivisor;
    float result = 0;
    info.totalArea = 0;
    info.viewerShowsSelf = false;
    for (const auto& m : members) {
        if (m.uid == info.viewerUid) {
            info.viewerShowsSelf = true;
            continue;
        }
        const float area = std::max(static_cast<float>(areaOf(m)), floor);
        if (m.uid == myUid) {
            info.x = m.x;
            info.y = m.y;
            info.width = m.width;
            info.height = m.height;
            info.streamType = m.forcedStreamType;
            result = area;
        }
        info.totalArea += area;
    }
    return result;
}
