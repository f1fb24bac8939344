/*
 * Builds a picture of the machine's IPv4 routing from netlink dumps and answers from it whether a
 * default route is usable. parseRouteDump walks the messages of one datagram and hands each link,
 * address or route payload to a helper that adds to the caller's RouteState, so several datagrams
 * and dumps can fill the same state. The three kinds are matched by interface index only in
 * reachable(), so their order of arrival does not matter, but its answer is meaningful only once
 * all three have been collected.
 */
#include "VRLSdwan/platform/linux/RouteState.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace vrl {
namespace platform {
namespace {

// Reads a trivially copyable T at `p` when `avail` bytes cover it.
template <typename T>
bool readStruct(const uint8_t* p, size_t avail, T& out) {
    if (avail < sizeof(T)) return false;
    std::memcpy(&out, p, sizeof(T));
    return true;
}

void addLink(const uint8_t* payload, size_t len, RouteState& st) {
    ifinfomsg ifi{};
    if (!readStruct(payload, len, ifi)) return;
    // A later message for the same interface replaces its flags.
    st.linkFlags[ifi.ifi_index] = ifi.ifi_flags;
}

void addAddress(const uint8_t* payload, size_t len, RouteState& st) {
    ifaddrmsg ifa{};
    if (!readStruct(payload, len, ifa) || ifa.ifa_family != AF_INET) return;
    st.withIPv4Address.insert(static_cast<int>(ifa.ifa_index));
}

// Output interfaces of a multipath route: a list of rtnexthop records.
void addNexthops(const uint8_t* p, size_t len, std::vector<int>& out) {
    while (len >= sizeof(rtnexthop)) {
        rtnexthop nh{};
        std::memcpy(&nh, p, sizeof(nh));
        // A length below the record's own size would stall the walk, and one above `len` would run
        // past the attribute.
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len) return;
        out.push_back(nh.rtnh_ifindex);
        size_t step = RTNH_ALIGN(nh.rtnh_len);
        // The last record may come without its padding: with rtnh_len 13 and len 13 the step is
        // 16, and subtracting it would wrap len around.
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

void addRoute(const uint8_t* payload, size_t len, RouteState& st) {
    rtmsg rtm{};
    if (!readStruct(payload, len, rtm)) return;
    // A destination length of 0 marks a default route; the unicast test leaves out blackhole and
    // unreachable routes, which lead nowhere.
    if (rtm.rtm_family != AF_INET || rtm.rtm_dst_len != 0 || rtm.rtm_type != RTN_UNICAST) return;
    // The header field holds only 8 bits, so an RTA_TABLE attribute, when present, takes
    // precedence.
    uint32_t table = rtm.rtm_table;
    std::vector<int> links;
    size_t off = NLMSG_ALIGN(sizeof(rtmsg));
    while (off + sizeof(rtattr) <= len) {
        rtattr ra{};
        std::memcpy(&ra, payload + off, sizeof(ra));
        // The loop condition keeps off within len, so len - off cannot wrap; the lower bound does
        // the same for dataLen below.
        if (ra.rta_len < sizeof(rtattr) || ra.rta_len > len - off) break;
        const uint8_t* data = payload + off + RTA_LENGTH(0);
        const size_t dataLen = ra.rta_len - RTA_LENGTH(0);
        uint32_t v = 0;
        switch (ra.rta_type) {
            case RTA_TABLE:
                if (readStruct(data, dataLen, v)) table = v;
                break;
            case RTA_OIF:
                if (readStruct(data, dataLen, v)) links.push_back(static_cast<int>(v));
                break;
            case RTA_MULTIPATH:
                addNexthops(data, dataLen, links);
                break;
            default:
                break;
        }
        off += RTA_ALIGN(ra.rta_len);
    }
    // Decided after the walk, since RTA_TABLE may follow the attributes that name the interfaces;
    // until then the links stay local.
    if (table != RT_TABLE_MAIN) return;
    st.defaultRouteLinks.insert(st.defaultRouteLinks.end(), links.begin(), links.end());
}

}  // namespace

bool RouteState::reachable() const {
    for (int link : defaultRouteLinks) {
        auto it = linkFlags.find(link);
        // A route may name an interface for which no link message was read; it does not count as
        // up.
        if (it == linkFlags.end()) continue;
        const unsigned flags = it->second;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK)) continue;
        if (withIPv4Address.count(link)) return true;
    }
    return false;
}

// Messages read before an error stay in `state`, so a retry needs a fresh one. An empty datagram
// gives kMore.
NetlinkParse parseRouteDump(const uint8_t* data, size_t len, RouteState& state) {
    size_t off = 0;
    while (off < len) {
        nlmsghdr nh{};
        if (!readStruct(data + off, len - off, nh)) return NetlinkParse::kError;
        if (nh.nlmsg_len < sizeof(nlmsghdr) || nh.nlmsg_len > len - off) return NetlinkParse::kError;
        // An interrupted dump mixes two states of the tables: ask again.
        if (nh.nlmsg_flags & NLM_F_DUMP_INTR) return NetlinkParse::kError;
        const uint8_t* payload = data + off + NLMSG_HDRLEN;
        const size_t payloadLen = nh.nlmsg_len - NLMSG_HDRLEN;
        switch (nh.nlmsg_type) {
            case NLMSG_DONE: return NetlinkParse::kDone;
            case NLMSG_ERROR: return NetlinkParse::kError;
            case RTM_NEWLINK: addLink(payload, payloadLen, state); break;
            case RTM_NEWADDR: addAddress(payload, payloadLen, state); break;
            case RTM_NEWROUTE: addRoute(payload, payloadLen, state); break;
            default: break;
        }
        // Messages start on 4-byte boundaries: a length of 30 moves on by 32. The last one may
        // lack that padding, hence the test before adding.
        size_t step = NLMSG_ALIGN(nh.nlmsg_len);
        if (step >= len - off) break;
        off += step;
    }
    return NetlinkParse::kMore;
}

}  // namespace platform
}  // namespace vrl
