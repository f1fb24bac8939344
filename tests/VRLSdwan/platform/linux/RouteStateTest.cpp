// Netlink dump parsing and the reachability rule, on hand-built messages: the
// kernel's own layouts, and damaged ones that must be refused without reading
// past the datagram.

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "VRLSdwan/platform/linux/RouteState.h"

namespace {

using vrl::platform::NetlinkParse;
using vrl::platform::parseRouteDump;
using vrl::platform::RouteState;

// baseTables() gives an IPv4 address to kLo and kEth only; the index 42 used further down belongs
// to no link.
constexpr int kLo = 1, kEth = 2, kWlan = 3;

// Builds netlink messages back to back in one buffer. Each builder call returns the object, so
// calls chain in the order the parser will meet the messages; `bytes` is public so that a test can
// damage a header afterwards.
class Datagram {
public:
    template <typename Body>
    Datagram& message(uint16_t type, const Body& body, const std::vector<uint8_t>& attrs = {}) {
        const size_t start = bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        // The length covers the padded body and the attributes, but not the padding after them. A
        // route with one oif() attribute gives 16 + 12 + 8 = 36.
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body)) + attrs.size());
        append(&h, sizeof(h));
        append(&body, sizeof(body));
        // Pads the body to the 4-byte boundary where the attributes must begin; the length above
        // already counts this padding.
        bytes.resize(start + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body)));
        bytes.insert(bytes.end(), attrs.begin(), attrs.end());
        // Pads the whole message, measured from its own start, because the next header is looked
        // for at the aligned length.
        bytes.resize(start + NLMSG_ALIGN(bytes.size() - start));
        return *this;
    }
    Datagram& done() {
        nlmsghdr h{};
        h.nlmsg_type = NLMSG_DONE;
        // The end message carries an int, 16 + 4 = 20 bytes, which needs no padding.
        h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
        append(&h, sizeof(h));
        int zero = 0;
        append(&zero, sizeof(zero));
        return *this;
    }
    Datagram& link(int index, unsigned flags) {
        ifinfomsg ifi{};
        ifi.ifi_index = index;
        ifi.ifi_flags = flags;
        return message(RTM_NEWLINK, ifi);
    }
    Datagram& address(int index, unsigned char family = AF_INET) {
        ifaddrmsg ifa{};
        ifa.ifa_family = family;
        ifa.ifa_index = static_cast<uint32_t>(index);
        return message(RTM_NEWADDR, ifa);
    }
    // The defaults describe an IPv4 default route: a destination prefix of length 0 in the main
    // table. A case changes only the property it tests.
    Datagram& route(const std::vector<uint8_t>& attrs, unsigned char dstLen = 0, unsigned char type = RTN_UNICAST,
                    unsigned char table = RT_TABLE_MAIN, unsigned char family = AF_INET) {
        rtmsg rtm{};
        rtm.rtm_family = family;
        rtm.rtm_dst_len = dstLen;
        rtm.rtm_type = type;
        rtm.rtm_table = table;
        return message(RTM_NEWROUTE, rtm, attrs);
    }
    // Adds to what `st` already holds, so a test can spread links, addresses and routes over
    // several datagrams.
    NetlinkParse parse(RouteState& st) const { return parseRouteDump(bytes.data(), bytes.size(), st); }

    std::vector<uint8_t> bytes;

private:
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

std::vector<uint8_t> u32Attr(uint16_t type, uint32_t value) {
    // RTA_SPACE includes trailing padding, so another attribute can follow directly; here it is 4
    // + 4 = 8 bytes.
    std::vector<uint8_t> out(RTA_SPACE(sizeof(value)));
    rtattr ra{};
    ra.rta_type = type;
    ra.rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof(value)));
    std::memcpy(out.data(), &ra, sizeof(ra));
    std::memcpy(out.data() + RTA_LENGTH(0), &value, sizeof(value));
    return out;
}

std::vector<uint8_t> oif(int index) { return u32Attr(RTA_OIF, static_cast<uint32_t>(index)); }

std::vector<uint8_t> multipath(const std::vector<int>& links) {
    std::vector<uint8_t> hops;
    for (int l : links) {
        rtnexthop nh{};
        // Each hop is a bare 8-byte header without nested attributes, so its length is its own
        // size and the next hop follows at once.
        nh.rtnh_len = sizeof(nh);
        nh.rtnh_ifindex = l;
        const auto* b = reinterpret_cast<const uint8_t*>(&nh);
        hops.insert(hops.end(), b, b + sizeof(nh));
    }
    std::vector<uint8_t> out(RTA_LENGTH(hops.size()));
    rtattr ra{};
    ra.rta_type = RTA_MULTIPATH;
    // Header and hops together: two hops give 4 + 2 * 8 = 20.
    ra.rta_len = static_cast<uint16_t>(out.size());
    std::memcpy(out.data(), &ra, sizeof(ra));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!hops.empty()) std::memcpy(out.data() + RTA_LENGTH(0), hops.data(), hops.size());
    return out;
}

// `a` must end on a 4-byte boundary, or the header of `b` would sit where the parser does not
// look; both attribute builders keep to that.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Links lo, eth (up) and wlan (down); IPv4 addresses on lo and eth.
Datagram baseTables() {
    // Left without NLMSG_DONE, so a parse of it returns kMore and callers can append routes.
    Datagram d;
    d.link(kLo, IFF_UP | IFF_LOOPBACK).link(kEth, IFF_UP | IFF_RUNNING).link(kWlan, 0);
    d.address(kLo).address(kEth);
    return d;
}

struct RouteCase {
    const char* name;
    Datagram routes;
    bool reachable;
};

TEST(RouteState, DefaultRouteRules) {
    // rtm_table has only 8 bits, so larger ids travel in RTA_TABLE. The two attribute rows pin
    // that the attribute wins over the header: RT_TABLE_COMPAT with main counts, main with 1000
    // does not.
    const RouteCase cases[] = {
        {"default via eth", Datagram().route(oif(kEth)), true},
        {"no route at all", Datagram(), false},
        {"only a subnet route", Datagram().route(oif(kEth), 24), false},
        {"default via loopback", Datagram().route(oif(kLo)), false},
        {"default via a link that is down", Datagram().route(oif(kWlan)), false},
        {"default via an unknown link", Datagram().route(oif(42)), false},
        {"unreachable default", Datagram().route(oif(kEth), 0, RTN_UNREACHABLE), false},
        {"default in another table", Datagram().route(oif(kEth), 0, RTN_UNICAST, 100), false},
        {"main table given as attribute", Datagram().route(concat(oif(kEth), u32Attr(RTA_TABLE, RT_TABLE_MAIN)), 0,
                                                           RTN_UNICAST, RT_TABLE_COMPAT),
         true},
        {"large table id as attribute", Datagram().route(concat(oif(kEth), u32Attr(RTA_TABLE, 1000))), false},
        {"IPv6 default", Datagram().route(oif(kEth), 0, RTN_UNICAST, RT_TABLE_MAIN, AF_INET6), false},
        {"multipath with one good hop", Datagram().route(multipath({kWlan, kEth})), true},
        {"multipath without a good hop", Datagram().route(multipath({kWlan, kLo})), false},
    };
    for (const auto& c : cases) {
        RouteState st;
        ASSERT_EQ(baseTables().parse(st), NetlinkParse::kMore) << c.name;
        // done() appends to its object, so the const row is copied first. An unusable route is
        // still a well-formed message and must not be an error.
        ASSERT_NE(Datagram(c.routes).done().parse(st), NetlinkParse::kError) << c.name;
        EXPECT_EQ(st.reachable(), c.reachable) << c.name;
    }
}

TEST(RouteState, InterfaceNeedsAnIPv4Address) {
    Datagram d;
    d.link(kEth, IFF_UP).address(kEth, AF_INET6).route(oif(kEth));
    RouteState st;
    d.parse(st);
    EXPECT_FALSE(st.reachable());
    // Only the address is new; the link and route come from the first parse.
    Datagram().address(kEth).parse(st);
    EXPECT_TRUE(st.reachable());
}

TEST(RouteState, EndsOnDoneAndError) {
    RouteState st;
    EXPECT_EQ(Datagram().link(kEth, IFF_UP).done().link(kWlan, IFF_UP).parse(st), NetlinkParse::kDone);
    EXPECT_EQ(st.linkFlags.count(kWlan), 0u);  // nothing after NLMSG_DONE is read
    nlmsgerr err{};
    err.error = -EINVAL;
    EXPECT_EQ(Datagram().message(NLMSG_ERROR, err).parse(st), NetlinkParse::kError);
    Datagram interrupted;
    interrupted.link(kEth, IFF_UP);
    // The kernel sets this flag when the tables changed during the dump, so its content may be
    // inconsistent.
    reinterpret_cast<nlmsghdr*>(interrupted.bytes.data())->nlmsg_flags |= NLM_F_DUMP_INTR;
    EXPECT_EQ(interrupted.parse(st), NetlinkParse::kError);
}

TEST(RouteState, DamagedLengthsAreRefusedWithoutOverreading) {
    const Datagram good = baseTables().route(concat(oif(kEth), multipath({kEth})));
    // Every cut of a valid datagram, each in a buffer of exactly its size so
    // that ASan sees any read past the end.
    for (size_t cut = 0; cut < good.bytes.size(); ++cut) {
        // The whole datagram is 192 bytes: three links of 32, two addresses of 24 and a route of
        // 48. No result is checked, since a cut between messages, such as at 32, leaves a valid
        // datagram.
        std::vector<uint8_t> part(good.bytes.begin(), good.bytes.begin() + static_cast<long>(cut));
        RouteState st;
        parseRouteDump(part.data(), part.size(), st);
    }
    // A message claiming more bytes than the datagram holds.
    Datagram big = Datagram().link(kEth, IFF_UP);
    // The datagram holds 32 bytes.
    reinterpret_cast<nlmsghdr*>(big.bytes.data())->nlmsg_len = 4096;
    RouteState st;
    EXPECT_EQ(big.parse(st), NetlinkParse::kError);
    // A header shorter than itself.
    reinterpret_cast<nlmsghdr*>(big.bytes.data())->nlmsg_len = 4;
    EXPECT_EQ(big.parse(st), NetlinkParse::kError);
    // An attribute running past its message, and a next-hop running past its
    // attribute: the route is read no further.
    std::vector<uint8_t> attr = oif(kEth);
    // The attribute really has 8 bytes. Links and addresses are intact, so only the damaged route
    // can make the state unreachable.
    reinterpret_cast<rtattr*>(attr.data())->rta_len = 200;
    RouteState st2;
    baseTables().route(attr).parse(st2);
    EXPECT_FALSE(st2.reachable());
    std::vector<uint8_t> hops = multipath({kEth});
    // The first hop starts after the 4-byte attribute header and really has 8 bytes.
    reinterpret_cast<rtnexthop*>(hops.data() + RTA_LENGTH(0))->rtnh_len = 100;
    RouteState st3;
    baseTables().route(hops).parse(st3);
    EXPECT_FALSE(st3.reachable());
}

}  // namespace
