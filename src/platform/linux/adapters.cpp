/*
 * Asks the kernel over rtnetlink for the network links, their IPv4 addresses and the IPv4 default
 * routes. list_system_adapters runs its dumps one after another on one socket, links first,
 * because addresses and routes name a link only by index and can be attached only to an adapter
 * already listed. netlink_dump does the exchange and passes each answer to a lambda, which filters
 * it by type and fills the result, directly or through a parser. list_default_routes reuses the
 * route parser but returns one entry per next hop instead of folding routes into adapters.
 */
#include "platform/adapters.h"

#include "platform/route_metric.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <map>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

// Closes the descriptor on every return path; -1 means there is nothing to close. Do not copy it,
// or the same descriptor is closed twice.
struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct NetlinkError {
    int code;
    std::string what;
};

// Sends one dump request and hands every answer message to `on_message`.
// Returns 0, or the errno of the failure.
template <typename OnMessage>
int netlink_dump(int fd, uint16_t type, const void* body, size_t body_len, unsigned seq, OnMessage on_message)
{
    // NLMSG_SPACE includes the padding after the body, while nlmsg_len below must hold the
    // unpadded length: a 12-byte rtmsg gives 16 + 12 = 28.
    std::vector<char> request(NLMSG_SPACE(body_len), 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(request.data());
    nh->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_len));
    nh->nlmsg_type = type;
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nh->nlmsg_seq = seq;
    std::memcpy(NLMSG_DATA(nh), body, body_len);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;

    // recv drops whatever part of a netlink datagram does not fit, so the buffer is a generous
    // 65536 bytes.
    std::vector<char> buf(1U << 16U);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A receive timeout set by the caller ends up here too, as EAGAIN.
            return errno;
        }
        // No data would make the loop spin without progress, so it counts as a failure.
        if (n == 0)
            return EPIPE;
        // One datagram can carry several messages. NLMSG_NEXT lowers len as it advances, and when
        // the datagram is used up the outer loop receives the next, until a message ends the dump.
        int len = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, len); msg = NLMSG_NEXT(msg, len)) {
            // Several dumps can share a socket, so answers carrying another request's number are
            // skipped.
            if (msg->nlmsg_seq != seq)
                continue;
            if (msg->nlmsg_type == NLMSG_DONE)
                return 0;
            if (msg->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                // The kernel sends the errno negated: -1 comes back to the caller as 1 (EPERM).
                // Zero is a plain acknowledgement.
                return err->error == 0 ? 0 : -err->error;
            }
            on_message(msg);
        }
    }
}

// An IPv4 address attribute (four bytes, network order); nothing when shorter.
std::optional<asio::ip::address_v4> ipv4_of(const rtattr* rta)
{
    asio::ip::address_v4::bytes_type bytes{};
    if (RTA_PAYLOAD(rta) < bytes.size())
        return std::nullopt;
    std::memcpy(bytes.data(), RTA_DATA(rta), bytes.size());
    return asio::ip::address_v4(bytes);
}

// The strings are the vocabulary that iftype_from_link compares against, so a name changed here
// must change there as well. Hardware types not listed become "other".
std::string link_type_name(unsigned short arphrd)
{
    switch (arphrd) {
    case ARPHRD_ETHER: return "ether";
    case ARPHRD_LOOPBACK: return "loopback";
    case ARPHRD_PPP: return "ppp";
    case ARPHRD_NONE: return "none";
    case ARPHRD_TUNNEL: return "ipip";
    case ARPHRD_TUNNEL6: return "tunnel6";
    case ARPHRD_SIT: return "sit";
    case ARPHRD_IPGRE: return "gre";
    case ARPHRD_IP6GRE: return "gre6";
    case ARPHRD_INFINIBAND: return "infiniband";
    case ARPHRD_IEEE80211: return "ieee802.11";
    case ARPHRD_IEEE80211_PRISM: return "ieee802.11/prism";
    case ARPHRD_IEEE80211_RADIOTAP: return "ieee802.11/radiotap";
    default: return "other";
    }
}

// Turns one RTM_NEWLINK message into an adapter and appends it; the caller has already checked the
// message type. Addresses, gateways and metric are filled in later by list_system_adapters.
void parse_link(const nlmsghdr* msg, std::vector<SystemAdapter>& out)
{
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    SystemAdapter a;
    a.index = static_cast<unsigned>(info->ifi_index);
    a.admin_up = (info->ifi_flags & IFF_UP) != 0;
    a.lower_up = (info->ifi_flags & IFF_LOWER_UP) != 0;
    const bool running = (info->ifi_flags & IFF_RUNNING) != 0;
    // A link that sends no operational state is treated like one that reports "unknown", so the
    // flags alone decide.
    int operstate = IF_OPER_UNKNOWN;
    std::string kind;
    int len = static_cast<int>(IFLA_PAYLOAD(msg));
    for (auto* rta = IFLA_RTA(info); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        switch (rta->rta_type) {
        case IFLA_IFNAME:
            // The payload length bounds strnlen, so a name without a terminator is not read past
            // its end, and a terminator is not copied.
            a.name.assign(static_cast<const char*>(RTA_DATA(rta)), strnlen(static_cast<const char*>(RTA_DATA(rta)), RTA_PAYLOAD(rta)));
            break;
        case IFLA_OPERSTATE:
            operstate = *static_cast<const uint8_t*>(RTA_DATA(rta));
            break;
        // The driver kind sits one level deeper, in attributes nested inside this one. It stays
        // empty for links that report none.
        case IFLA_LINKINFO: {
            int nested = static_cast<int>(RTA_PAYLOAD(rta));
            for (auto* sub = static_cast<rtattr*>(RTA_DATA(rta)); RTA_OK(sub, nested); sub = RTA_NEXT(sub, nested))
                if (sub->rta_type == IFLA_INFO_KIND)
                    kind.assign(static_cast<const char*>(RTA_DATA(sub)), strnlen(static_cast<const char*>(RTA_DATA(sub)), RTA_PAYLOAD(sub)));
            break;
        }
        default:
            break;
        }
    }
    // Links without carrier detection (loopback, tun, ppp) report "unknown"
    // while they work. The operational state follows a carrier change only
    // after a delay, the flags at once, so both must agree.
    a.up = (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) && a.admin_up && running && a.lower_up;
    const std::string link_type = link_type_name(info->ifi_type);
    // Wireless interfaces commonly present themselves as Ethernet, so only "ether" links need the
    // extra probe. It needs the name, hence its place after the attribute loop.
    const bool wireless = link_type == "ether" && is_wireless_interface(a.name, a.index);
    a.iftype = iftype_from_link(link_type, kind, wireless);
    out.push_back(std::move(a));
}

// One next hop of a default route. Interface indexes start at 1, so an oif left at 0 matches no
// adapter.
struct RouteEntry {
    unsigned oif = 0;
    std::optional<asio::ip::address_v4> gateway;
    int metric = 0;
    bool fixed = false;
};

// Appends one entry per next hop of an IPv4 default route in the main table, and nothing for other
// routes. A destination length of 0 marks the default route; the unicast test drops kinds such as
// blackhole and unreachable.
void parse_default_routes(const nlmsghdr* msg, std::vector<RouteEntry>& out)
{
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
        return;
    // The header field has only 8 bits. RTA_TABLE carries the full number and overrides it, which
    // is why the table is tested only after the loop.
    unsigned table = rt->rtm_table;
    RouteEntry base;
    base.fixed = rt->rtm_protocol == RTPROT_STATIC;
    // Hops are held back until all attributes are read, so the result does not depend on whether
    // the metric comes before or after them.
    std::vector<RouteEntry> hops;
    int len = static_cast<int>(RTM_PAYLOAD(msg));
    for (auto* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        switch (rta->rta_type) {
        case RTA_TABLE: table = *static_cast<const uint32_t*>(RTA_DATA(rta)); break;
        case RTA_OIF: base.oif = *static_cast<const uint32_t*>(RTA_DATA(rta)); break;
        case RTA_GATEWAY: base.gateway = ipv4_of(rta); break;
        case RTA_PRIORITY: base.metric = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(rta))); break;
        case RTA_MULTIPATH: {
            int left = static_cast<int>(RTA_PAYLOAD(rta));
            auto* nh = static_cast<rtnexthop*>(RTA_DATA(rta));
            // Each hop must hold at least its own header and end within the attribute. A length of
            // 0 would otherwise never advance the loop.
            while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
                RouteEntry hop;
                hop.oif = static_cast<unsigned>(nh->rtnh_ifindex);
                // What follows the 8-byte hop header is attributes: a hop of 16 bytes leaves 8,
                // just enough for one IPv4 gateway (4 header, 4 address).
                int attrs = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
                for (auto* sub = RTNH_DATA(nh); RTA_OK(sub, attrs); sub = RTA_NEXT(sub, attrs))
                    if (sub->rta_type == RTA_GATEWAY)
                        hop.gateway = ipv4_of(sub);
                hops.push_back(hop);
                // RTNH_NEXT, unlike RTA_NEXT, does not count down the remaining bytes. This has to
                // happen before nh moves, since it uses the current hop's length.
                left -= RTNH_ALIGN(nh->rtnh_len);
                nh = RTNH_NEXT(nh);
            }
            break;
        }
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return;
    if (hops.empty()) {
        out.push_back(base);
        return;
    }
    // Metric and origin belong to the route as a whole: a route of metric 100 with two hops
    // becomes two entries of metric 100.
    for (auto& hop : hops) {
        hop.metric = base.metric;
        hop.fixed = base.fixed;
        out.push_back(hop);
    }
}

}  // namespace

// The order of the tests decides. The driver kind is checked before the link type, so a tap
// device, which is "ether" with kind "tun", counts as a tunnel and not as Ethernet.
int iftype_from_link(const std::string& link_type, const std::string& kind, bool wireless)
{
    static const char* const tunnel_kinds[] = {"tun", "wireguard", "ipip", "sit", "gre", "ip6tnl", "ip6gre", "vti", "vti6", "ipsec"};
    if (link_type == "loopback")
        return kIfTypeSoftwareLoopback;
    if (link_type == "ppp")
        return kIfTypePpp;
    for (const char* k : tunnel_kinds)
        if (kind == k)
            return kIfTypeTunnel;
    // Catches tunnels whose driver reported no kind, or one not in the list above.
    if (link_type == "none" || link_type == "ipip" || link_type == "tunnel6" || link_type == "sit" || link_type == "gre" || link_type == "gre6")
        return kIfTypeTunnel;
    // A prefix test, so the prism and radiotap variants match as well.
    if (link_type.rfind("ieee802.11", 0) == 0)
        return kIfTypeWireless;
    if (link_type == "ether")
        return wireless ? kIfTypeWireless : kIfTypeEthernet;
    if (link_type == "infiniband")
        return kIfTypeInfiniband;
    return kIfTypeOther;
}

bool is_wireless_interface(const std::string& name, unsigned index)
{
    // The name is copied into a fixed field and used as a path component. Fewer than IFNAMSIZ (16)
    // characters leaves room for the terminator, which the zeroed request supplies.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    // The wireless-extensions call answers in the calling thread's namespace.
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd >= 0) {
        iwreq req{};
        std::memcpy(req.ifr_name, name.c_str(), name.size());
        // Only success matters; the returned protocol name is not read. Failure is not yet a "no",
        // since a driver may lack this older interface, so sysfs is asked next.
        if (::ioctl(s.fd, SIOCGIWNAME, &req) == 0)
            return true;
    }
    // sysfs shows the namespace it was mounted in, which need not be the
    // calling thread's: trust it only when it names the same interface.
    const std::string dir = "/sys/class/net/" + name;
    std::ifstream ifindex(dir + "/ifindex");
    unsigned seen = 0;
    // A missing or unreadable index file fails the extraction and ends here too.
    if (!(ifindex >> seen) || seen != index)
        return false;
    std::ifstream phy(dir + "/phy80211/name");
    std::ifstream wireless(dir + "/wireless/status");
    return phy.good() || wireless.good();
}

// Without with_routes the gateways and metrics keep their defaults. On failure the listing carries
// an error code and text and no adapters.
AdapterListing list_system_adapters(bool with_routes)
{
    AdapterListing listing;
    Socket s;
    s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s.fd < 0) {
        listing.error_code = errno;
        listing.error = std::string("netlink socket: ") + std::strerror(errno);
        return listing;
    }
    // Limits each receive to five seconds, not the whole dump.
    timeval tv{5, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Drops adapters already collected, so a caller never gets a partial list together with an
    // error.
    auto fail = [&](int code, const char* what) {
        listing.error_code = code;
        listing.error = std::string(what) + ": " + std::strerror(code);
        listing.adapters.clear();
        return listing;
    };

    ifinfomsg link_req{};
    link_req.ifi_family = AF_UNSPEC;
    if (int rc = netlink_dump(s.fd, RTM_GETLINK, &link_req, sizeof link_req, 1, [&](const nlmsghdr* m) {
            if (m->nlmsg_type == RTM_NEWLINK)
                parse_link(m, listing.adapters);
        }))
        return fail(rc, "link dump");
    // Must come before by_index is built: the map points into this vector, so sorting or growing
    // it later would leave the pointers wrong.
    std::sort(listing.adapters.begin(), listing.adapters.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
    std::map<unsigned, SystemAdapter*> by_index;
    for (auto& a : listing.adapters)
        by_index[a.index] = &a;

    ifaddrmsg addr_req{};
    addr_req.ifa_family = AF_INET;
    if (int rc = netlink_dump(s.fd, RTM_GETADDR, &addr_req, sizeof addr_req, 2, [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWADDR)
                return;
            const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
            if (ifa->ifa_family != AF_INET)
                return;
            std::optional<asio::ip::address_v4> local, address;
            int len = static_cast<int>(IFA_PAYLOAD(m));
            for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
                if (rta->rta_type == IFA_LOCAL)
                    local = ipv4_of(rta);
                else if (rta->rta_type == IFA_ADDRESS)
                    address = ipv4_of(rta);
            }
            // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
            const auto mine = local ? local : address;
            // An address whose link is not in the list, such as one created after the link dump,
            // is dropped.
            const auto it = by_index.find(ifa->ifa_index);
            if (mine && it != by_index.end())
                it->second->ipv4.push_back(*mine);
        }))
        return fail(rc, "address dump");

    if (with_routes) {
        std::vector<RouteEntry> routes;
        rtmsg route_req{};
        route_req.rtm_family = AF_INET;
        if (int rc = netlink_dump(s.fd, RTM_GETROUTE, &route_req, sizeof route_req, 3,
                                  [&](const nlmsghdr* m) {
                                      if (m->nlmsg_type == RTM_NEWROUTE)
                                          parse_default_routes(m, routes);
                                  }))
            return fail(rc, "route dump");
        // Folds the routes into their adapters. All distinct gateways are kept, but only the
        // lowest metric: with 600 and then 100 on one link, 600 is taken first because the metric
        // is still negative (unset), then 100 replaces it. fixed_metric follows the route that
        // won; on a tie the first one stays.
        for (const auto& r : routes) {
            const auto it = by_index.find(r.oif);
            if (it == by_index.end())
                continue;
            SystemAdapter& a = *it->second;
            if (r.gateway && std::find(a.gateways.begin(), a.gateways.end(), *r.gateway) == a.gateways.end())
                a.gateways.push_back(*r.gateway);
            if (a.metric < 0 || r.metric < a.metric) {
                a.metric = r.metric;
                a.fixed_metric = r.fixed;
            }
        }
    }
    listing.ok = true;
    return listing;
}

// An empty result means either no default route or a failure; only a failure writes to error,
// which may be null.
std::vector<DefaultRoute> list_default_routes(std::string* error)
{
    // Needed for the interface names only. Routes are dumped separately below because the listing
    // would merge those of one adapter.
    const auto listing = list_system_adapters(false);
    Socket s;
    s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int rc = s.fd < 0 ? errno : 0;
    std::vector<RouteEntry> routes;
    if (rc == 0) {
        timeval tv{5, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        rtmsg route_req{};
        route_req.rtm_family = AF_INET;
        rc = netlink_dump(s.fd, RTM_GETROUTE, &route_req, sizeof route_req, 4, [&](const nlmsghdr* m) {
            if (m->nlmsg_type == RTM_NEWROUTE)
                parse_default_routes(m, routes);
        });
    }
    // When both steps failed, the listing's error is the one reported.
    if (rc != 0 || !listing.ok) {
        if (error)
            *error = !listing.ok ? listing.error : std::string("route dump: ") + std::strerror(rc);
        return {};
    }
    std::vector<DefaultRoute> result;
    for (const auto& r : routes) {
        DefaultRoute d;
        d.if_index = r.oif;
        for (const auto& a : listing.adapters)
            if (a.index == r.oif)
                d.dev = a.name;
        // No listed link has this index, so the route cannot be given a device name and is left
        // out.
        if (d.dev.empty())
            continue;
        // A route straight onto the link has no gateway and gets an empty string.
        d.gateway = r.gateway ? r.gateway->to_string() : std::string();
        d.metric = r.metric;
        d.fixed = r.fixed;
        result.push_back(d);
    }
    return result;
}

}  // namespace brinova::platform
