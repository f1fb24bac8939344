/*
 * Builds the whole file in memory through one libogg stream: the OpusHead packet, then OpusTags,
 * then the audio packets, numbered from 2. Packets enter the stream through packetIn, and
 * flushPages moves finished pages into the output string. Both headers are flushed by force, so
 * each ends its own page before audio starts.
 */
#include "tests/VRLKit/Audio/OggOpusWriter.h"

#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>

namespace vrltest {

namespace {

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, uint32_t v) {
    // Low byte first, so 48000 (0xBB80) becomes 80 BB 00 00.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Without force, libogg gives out a page only when it judges one full enough; with force it also
// closes a partly filled page.
void flushPages(ogg_stream_state& os, std::string& out, bool force) {
    ogg_page page;
    while (force ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
        out.append(reinterpret_cast<const char*>(page.header), page.header_len);
        out.append(reinterpret_cast<const char*>(page.body), page.body_len);
    }
}

void packetIn(ogg_stream_state& os, const std::string& data, bool bos, bool eos, int64_t granule, int64_t no) {
    ogg_packet p;
    std::memset(&p, 0, sizeof(p));
    // libogg copies the payload and does not write to it, so the cast is harmless and data may go
    // away after the call.
    p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos;
    p.e_o_s = eos;
    p.granulepos = granule;
    p.packetno = no;
    ogg_stream_packetin(&os, &p);
}

}  // namespace

std::string wrapOpusInOgg(const std::vector<std::string>& packets, int frameSamples, int preSkip, int inputRate) {
    ogg_stream_state os;
    ogg_stream_init(&os, 0x5652);
    std::string out;

    std::string head = "OpusHead";
    head += static_cast<char>(1);  // version
    head += static_cast<char>(1);  // channels
    put16(head, static_cast<uint16_t>(preSkip));
    put32(head, static_cast<uint32_t>(inputRate));
    put16(head, 0);                // output gain
    head += static_cast<char>(0);  // mapping family
    packetIn(os, head, true, false, 0, 0);
    flushPages(os, out, true);

    std::string tags = "OpusTags";
    const std::string vendor = "vrlkit test";
    put32(tags, static_cast<uint32_t>(vendor.size()));
    tags += vendor;
    put32(tags, 0);
    packetIn(os, tags, false, false, 0, 1);
    flushPages(os, out, true);

    int64_t granule = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Advanced before the packet goes in, because a granule position marks the end of its
        // packet: with 960 samples the first gets 960, the second 1920.
        granule += frameSamples;
        packetIn(os, packets[i], false, i + 1 == packets.size(), granule, static_cast<int64_t>(i) + 2);
        flushPages(os, out, false);
    }
    flushPages(os, out, true);
    ogg_stream_clear(&os);
    return out;
}

}  // namespace vrltest
