#include "common/platform/net_config.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <thread>

namespace brisel {

namespace {

using ByteSpan = std::span<const std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- rtnetlink ---------------------------------------------------------------------------

constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

template <class T>
bool readStruct(ByteSpan bytes, T& out) {
    if (bytes.size() < sizeof(T)) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

// Calls f(type, payload) for every route attribute in bytes (rtattr/nlattr share a layout).
void forEachAttr(ByteSpan bytes, const std::function<void(unsigned, ByteSpan)>& f) {
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::uint16_t len = 0;
        std::uint16_t type = 0;
        std::memcpy(&len, bytes.data() + at, 2);
        std::memcpy(&type, bytes.data() + at + 2, 2);
        if (len < 4 || at + len > bytes.size()) break;
        f(type & NLA_TYPE_MASK, bytes.subspan(at + 4, len - 4));
        at += align4(len);
    }
}

std::uint32_t attrU32(ByteSpan data) {
    std::uint32_t v = 0;
    if (data.size() >= 4) std::memcpy(&v, data.data(), 4);
    return v;
}

// A NETLINK_ROUTE socket whose every receive is bounded by a time-out.
class RouteSocket {
public:
    RouteSocket() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return;
        timeval tv{};
        tv.tv_sec = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RouteSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Sends a dump request of `type` with the family header `header` and calls onMessage for
    // every answer until the dump is done. False on any failure or time-out.
    template <class Header>
    bool dump(std::uint16_t type, const Header& header,
              const std::function<void(std::uint16_t, ByteSpan)>& onMessage) {
        if (fd_ < 0) return false;
        struct {
            nlmsghdr nlh;
            Header body;
        } request{};
        request.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
        request.nlh.nlmsg_type = type;
        request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.nlh.nlmsg_seq = ++seq_;
        request.body = header;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, request.nlh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0) {
            return false;
        }
        // Bounded: a dump of this machine's tables is far below these limits.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (int reads = 0; reads < 100000 && Clock::now() < deadline; ++reads) {
            ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;  // includes the receive time-out
            }
            ByteSpan data(buffer_.data(), static_cast<std::size_t>(n));
            std::size_t at = 0;
            while (at + sizeof(nlmsghdr) <= data.size()) {
                nlmsghdr h{};
                std::memcpy(&h, data.data() + at, sizeof h);
                if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > data.size()) break;
                ByteSpan payload = data.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
                at += align4(h.nlmsg_len);
                if (h.nlmsg_seq != seq_) continue;  // a stale answer
                if (h.nlmsg_type == NLMSG_DONE) return true;
                if (h.nlmsg_type == NLMSG_ERROR) return false;
                onMessage(h.nlmsg_type, payload);
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

// ---- /sys and /proc --------------------------------------------------------------------

bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool sysfsWireless(const std::string& ifname) {
    const std::string base = "/sys/class/net/" + ifname;
    if (pathExists(base + "/wireless") || pathExists(base + "/phy80211")) return true;
    return readFile(base + "/uevent").find("DEVTYPE=wlan") != std::string::npos;
}

std::optional<std::uint32_t> parseHex32(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<MacAddress> parseMacText(std::string_view s) {
    if (s.size() != 17) return std::nullopt;
    MacAddress mac{};
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && s[3 * i - 1] != ':') return std::nullopt;
        auto v = parseHex32(s.substr(3 * i, 2));
        if (!v) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(*v);
    }
    return mac;
}

std::uint32_t prefixToNetmask(unsigned prefix) {
    if (prefix == 0) return 0;
    if (prefix > 32) prefix = 32;
    return htonl(~std::uint32_t{0} << (32 - prefix));
}

// ---- building the list -------------------------------------------------------------------

struct RouteChoice {
    std::uint32_t gatewayNet = 0;
    std::uint32_t metric = 0;
};

void noteDefaultRoute(std::map<unsigned, RouteChoice>& best, unsigned ifindex,
                      std::uint32_t gatewayNet, std::uint32_t metric) {
    if (ifindex == 0 || gatewayNet == 0) return;
    auto it = best.find(ifindex);
    if (it == best.end() || metric < it->second.metric) best[ifindex] = {gatewayNet, metric};
}

// Default gateways per interface index from the main routing table (lowest metric first, the
// earlier route on a tie). False if the table could not be read.
bool netlinkDefaultGateways(RouteSocket& sock, std::map<unsigned, RouteChoice>& best) {
    rtmsg header{};
    header.rtm_family = AF_INET;
    return sock.dump(RTM_GETROUTE, header, [&](std::uint16_t type, ByteSpan payload) {
        rtmsg rt{};
        if (type != RTM_NEWROUTE || !readStruct(payload, rt)) return;
        if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) {
            return;
        }
        std::uint32_t table = rt.rtm_table;
        std::uint32_t gateway = 0;
        std::uint32_t oif = 0;
        std::uint32_t metric = 0;
        ByteSpan multipath;
        forEachAttr(payload.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](unsigned t, ByteSpan d) {
            switch (t) {
                case RTA_TABLE:
                    table = attrU32(d);
                    break;
                case RTA_GATEWAY:
                    gateway = attrU32(d);
                    break;
                case RTA_OIF:
                    oif = attrU32(d);
                    break;
                case RTA_PRIORITY:
                    metric = attrU32(d);
                    break;
                case RTA_MULTIPATH:
                    multipath = d;
                    break;
                default:
                    break;
            }
        });
        if (table != RT_TABLE_MAIN) return;
        noteDefaultRoute(best, oif, gateway, metric);
        // Multipath: every next hop names its interface and gateway.
        std::size_t at = 0;
        while (at + sizeof(rtnexthop) <= multipath.size()) {
            rtnexthop nh{};
            std::memcpy(&nh, multipath.data() + at, sizeof nh);
            if (nh.rtnh_len < sizeof(rtnexthop) || at + nh.rtnh_len > multipath.size()) break;
            std::uint32_t nhGateway = 0;
            forEachAttr(multipath.subspan(at + sizeof(rtnexthop), nh.rtnh_len - sizeof(rtnexthop)),
                        [&](unsigned t, ByteSpan d) {
                            if (t == RTA_GATEWAY) nhGateway = attrU32(d);
                        });
            noteDefaultRoute(best, static_cast<unsigned>(nh.rtnh_ifindex), nhGateway, metric);
            at += align4(nh.rtnh_len);
        }
    });
}

void procDefaultGateways(const std::vector<AdapterInfo>& adapters,
                         std::map<unsigned, RouteChoice>& best) {
    for (const DefaultRoute& r : parseProcNetRoute(readFile("/proc/net/route"))) {
        for (const AdapterInfo& a : adapters) {
            if (a.name == r.ifname) noteDefaultRoute(best, a.index, r.gatewayNet, r.metric);
        }
    }
}

bool usableNeighbourState(std::uint16_t state) {
    return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

enum class Lookup { Found, Missing, Failed };

Lookup netlinkNeighbour(RouteSocket& sock, std::uint32_t addressNet, unsigned ifindex,
                        MacAddress& mac) {
    ndmsg header{};
    header.ndm_family = AF_INET;
    bool found = false;
    bool ok = sock.dump(RTM_GETNEIGH, header, [&](std::uint16_t type, ByteSpan payload) {
        ndmsg nd{};
        if (found || type != RTM_NEWNEIGH || !readStruct(payload, nd)) return;
        if (nd.ndm_family != AF_INET || !usableNeighbourState(nd.ndm_state)) return;
        if (ifindex != 0 && static_cast<unsigned>(nd.ndm_ifindex) != ifindex) return;
        std::uint32_t dst = 0;
        ByteSpan lladdr;
        forEachAttr(payload.subspan(NLMSG_ALIGN(sizeof(ndmsg))), [&](unsigned t, ByteSpan d) {
            if (t == NDA_DST) dst = attrU32(d);
            if (t == NDA_LLADDR) lladdr = d;
        });
        if (dst == addressNet && lladdr.size() == 6) {
            std::copy(lladdr.begin(), lladdr.end(), mac.begin());
            found = true;
        }
    });
    if (!ok) return Lookup::Failed;
    return found ? Lookup::Found : Lookup::Missing;
}

// The index of the interface called name; 0 if there is none (or the system cannot say).
unsigned linkIndex(RouteSocket& sock, const std::string& name) {
    unsigned index = 0;
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    sock.dump(RTM_GETLINK, header, [&](std::uint16_t type, ByteSpan payload) {
        ifinfomsg ifi{};
        if (index != 0 || type != RTM_NEWLINK || !readStruct(payload, ifi)) return;
        forEachAttr(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned t, ByteSpan d) {
            if (t == IFLA_IFNAME &&
                std::string_view(reinterpret_cast<const char*>(d.data()),
                                 strnlen(reinterpret_cast<const char*>(d.data()), d.size())) ==
                    name) {
                index = static_cast<unsigned>(ifi.ifi_index);
            }
        });
    });
    return index;
}

// An empty datagram to the discard port makes the kernel resolve the next hop.
void promptResolution(std::uint32_t addressNet, const std::string& ifname) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (!ifname.empty()) {
        // Needs CAP_NET_RAW; without it the route decides, which is right for a gateway.
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size()));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = addressNet;
    ::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

}  // namespace

std::string_view adapterKindName(AdapterKind kind) {
    switch (kind) {
        case AdapterKind::Ethernet:
            return "ethernet";
        case AdapterKind::Loopback:
            return "loopback";
        case AdapterKind::Wireless:
            return "wireless";
        case AdapterKind::Tunnel:
            return "tunnel";
        case AdapterKind::Other:
            break;
    }
    return "other";
}

AdapterKind classifyAdapter(const LinkTraits& traits) {
    static constexpr std::string_view kTunnelKinds[] = {
        "tun",       "wireguard", "ipip",    "sit",  "gre",    "gretap", "ip6gre",
        "ip6gretap", "ip6tnl",    "vti",     "vti6", "ip_vti", "vxlan",  "geneve",
        "erspan",    "ip6erspan", "bareudp", "gtp",  "xfrm",   "amt"};
    switch (traits.arphrdType) {
        case ARPHRD_LOOPBACK:
            return AdapterKind::Loopback;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return AdapterKind::Wireless;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_NONE:
            return AdapterKind::Tunnel;
        default:
            break;
    }
    if (traits.wireless) return AdapterKind::Wireless;
    if (std::find(std::begin(kTunnelKinds), std::end(kTunnelKinds), traits.linkKind) !=
        std::end(kTunnelKinds)) {
        return AdapterKind::Tunnel;
    }
    return traits.arphrdType == ARPHRD_ETHER ? AdapterKind::Ethernet : AdapterKind::Other;
}

std::vector<AdapterInfo> listAdapters() {
    std::vector<AdapterInfo> adapters;
    RouteSocket sock;
    if (!sock.ok()) return adapters;

    ifinfomsg linkHeader{};
    linkHeader.ifi_family = AF_UNSPEC;
    bool linksOk = sock.dump(RTM_GETLINK, linkHeader, [&](std::uint16_t type, ByteSpan payload) {
        ifinfomsg ifi{};
        if (type != RTM_NEWLINK || !readStruct(payload, ifi)) return;
        AdapterInfo a;
        a.index = static_cast<unsigned>(ifi.ifi_index);
        a.up = (ifi.ifi_flags & IFF_UP) != 0;
        LinkTraits traits;
        traits.arphrdType = ifi.ifi_type;
        forEachAttr(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned t, ByteSpan d) {
            if (t == IFLA_IFNAME) {
                a.name.assign(reinterpret_cast<const char*>(d.data()),
                              strnlen(reinterpret_cast<const char*>(d.data()), d.size()));
            } else if (t == IFLA_ADDRESS) {
                a.macLength = static_cast<std::uint8_t>(std::min<std::size_t>(d.size(), 6));
                std::copy_n(d.begin(), a.macLength, a.mac.begin());
            } else if (t == IFLA_LINKINFO) {
                forEachAttr(d, [&](unsigned lt, ByteSpan ld) {
                    if (lt == IFLA_INFO_KIND) {
                        traits.linkKind.assign(
                            reinterpret_cast<const char*>(ld.data()),
                            strnlen(reinterpret_cast<const char*>(ld.data()), ld.size()));
                    }
                });
            }
        });
        traits.wireless = !a.name.empty() && sysfsWireless(a.name);
        a.kind = classifyAdapter(traits);
        adapters.push_back(std::move(a));
    });
    if (!linksOk) return {};
    std::sort(adapters.begin(), adapters.end(),
              [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
    auto byIndex = [&](unsigned index) -> AdapterInfo* {
        for (AdapterInfo& a : adapters) {
            if (a.index == index) return &a;
        }
        return nullptr;
    };

    ifaddrmsg addrHeader{};
    addrHeader.ifa_family = AF_INET;
    sock.dump(RTM_GETADDR, addrHeader, [&](std::uint16_t type, ByteSpan payload) {
        ifaddrmsg ifa{};
        if (type != RTM_NEWADDR || !readStruct(payload, ifa) || ifa.ifa_family != AF_INET) return;
        AdapterInfo* a = byIndex(ifa.ifa_index);
        if (a == nullptr || a->addressNet != 0) return;  // the first address only
        std::uint32_t local = 0;
        std::uint32_t address = 0;
        forEachAttr(payload.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](unsigned t, ByteSpan d) {
            if (t == IFA_LOCAL) local = attrU32(d);
            if (t == IFA_ADDRESS) address = attrU32(d);
        });
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
        // point-to-point link and the same as IFA_LOCAL otherwise.
        a->addressNet = local != 0 ? local : address;
        a->netmaskNet = prefixToNetmask(ifa.ifa_prefixlen);
    });

    std::map<unsigned, RouteChoice> gateways;
    if (!netlinkDefaultGateways(sock, gateways)) {
        gateways.clear();
        procDefaultGateways(adapters, gateways);
    }
    for (const auto& [index, choice] : gateways) {
        if (AdapterInfo* a = byIndex(index)) a->gatewayNet = choice.gatewayNet;
    }
    return adapters;
}

std::optional<AdapterInfo> chooseAdapter(const std::vector<AdapterInfo>& adapters) {
    std::optional<AdapterInfo> chosen;
    for (const AdapterInfo& a : adapters) {
        if (a.kind == AdapterKind::Ethernet && a.addressNet != 0) chosen = a;
    }
    return chosen;
}

std::optional<MacAddress> resolveNeighbourMac(std::uint32_t addressNet, const std::string& ifname,
                                              std::chrono::milliseconds timeout) {
    if (addressNet == 0) return std::nullopt;
    RouteSocket sock;
    unsigned ifindex = 0;
    if (!ifname.empty()) {
        ifindex = linkIndex(sock, ifname);
        if (ifindex == 0) return std::nullopt;
    }
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // The kernel sends its own ARP retries (about one a second); a new prompt each second
    // starts a fresh round after an entry failed.
    constexpr auto kPromptEvery = std::chrono::milliseconds(1000);
    constexpr auto kPollEvery = std::chrono::milliseconds(10);
    auto nextPrompt = start;
    for (;;) {
        MacAddress mac{};
        Lookup lookup =
            sock.ok() ? netlinkNeighbour(sock, addressNet, ifindex, mac) : Lookup::Failed;
        if (lookup == Lookup::Failed) {
            auto fromProc = parseProcNetArp(readFile("/proc/net/arp"), addressNet, ifname);
            if (fromProc) return fromProc;
        } else if (lookup == Lookup::Found) {
            return mac;
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        if (now >= nextPrompt) {
            promptResolution(addressNet, ifname);
            nextPrompt = now + kPromptEvery;
        }
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + kPollEvery));
    }
}

std::vector<DefaultRoute> parseProcNetRoute(std::string_view text) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, in hex.
    constexpr std::uint32_t kRtfUp = 0x1;
    constexpr std::uint32_t kRtfGateway = 0x2;
    std::vector<DefaultRoute> routes;
    for (std::string_view line : splitLines(text)) {
        auto f = splitFields(line);
        if (f.size() < 8 || f[0] == "Iface") continue;
        auto dst = parseHex32(f[1]);
        auto gateway = parseHex32(f[2]);
        auto flags = parseHex32(f[3]);
        auto mask = parseHex32(f[7]);
        if (!dst || !gateway || !flags || !mask) continue;
        std::uint32_t metric = 0;
        for (char c : f[6]) {
            if (c < '0' || c > '9') {
                metric = ~0u;
                break;
            }
            metric = metric * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (*dst != 0 || *mask != 0 || (*flags & kRtfUp) == 0 || (*flags & kRtfGateway) == 0 ||
            *gateway == 0) {
            continue;
        }
        // The kernel prints the address as the host-order value of the network-order word.
        routes.push_back({std::string(f[0]), *gateway, metric});
    }
    return routes;
}

std::optional<MacAddress> parseProcNetArp(std::string_view text, std::uint32_t addressNet,
                                          std::string_view ifname) {
    // IP address  HW type  Flags  HW address  Mask  Device
    constexpr std::uint32_t kAtfCom = 0x2;
    for (std::string_view line : splitLines(text)) {
        auto f = splitFields(line);
        if (f.size() < 6 || f[0] == "IP") continue;
        in_addr a{};
        std::string ip(f[0]);
        if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || a.s_addr != addressNet) continue;
        if (!ifname.empty() && f[5] != ifname) continue;
        auto flags = f[2].starts_with("0x") ? parseHex32(f[2].substr(2)) : std::nullopt;
        if (!flags || (*flags & kAtfCom) == 0) continue;
        if (auto mac = parseMacText(f[3])) return mac;
    }
    return std::nullopt;
}

}  // namespace brisel
