/*
 * Asks the kernel for its link, address, route and neighbour tables through rtnetlink dumps, and
 * parses text from /proc when a route or neighbour dump fails. A dump yields owned message copies,
 * which the callers filter by message type and family header before they walk the attributes.
 * listAdapters builds its list from the links first, because addresses and gateways are then
 * attached by interface index; chooseAdapter depends on the order of that list.
 * resolveNeighbourMac alternates table lookups with prompts to the kernel until its deadline. IPv4
 * addresses stay in network byte order throughout, and 0 stands for "none".
 */
#include "common/platform/net_config.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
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
#include <map>
#include <sstream>
#include <thread>

namespace brisel {

namespace {

using Clock = std::chrono::steady_clock;

// ---- rtnetlink (libmnl) --------------------------------------------------------------------

// Calls f(attribute) for each attribute libmnl's parsers walk (they stop at a malformed one).
template <class F>
int visitAttribute(const nlattr* attribute, void* f) {
    (*static_cast<F*>(f))(attribute);
    // MNL_CB_OK keeps the libmnl parser walking; a stop or error value would end the walk before
    // the later attributes.
    return MNL_CB_OK;
}

// The attributes after a message's family header of `headerSize` bytes.
template <class F>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, F f) {
    // Passing the address of the by-value parameter f works because libmnl calls back before this
    // call returns and does not keep the pointer.
    mnl_attr_parse(message, static_cast<unsigned>(headerSize), visitAttribute<F>, &f);
}

// Same walk over the attributes packed inside another attribute's payload, such as the kind inside
// IFLA_LINKINFO.
template <class F>
void forEachNested(const nlattr* nest, F f) {
    mnl_attr_parse_nested(nest, visitAttribute<F>, &f);
}

// The value of a 32-bit attribute; 0 when it is too short.
std::uint32_t attributeU32(const nlattr* attribute) {
    // mnl_attr_get_u32 reads four bytes without looking at the length, so the length has to be
    // validated first. Callers treat the resulting 0 like an absent attribute.
    return mnl_attr_validate(attribute, MNL_TYPE_U32) < 0 ? 0 : mnl_attr_get_u32(attribute);
}

// A string attribute's text up to its first NUL.
std::string attributeText(const nlattr* attribute) {
    const auto* text = static_cast<const char*>(mnl_attr_get_payload(attribute));
    // The payload length bounds the search, since the text may fill the payload without a
    // terminating NUL.
    return std::string(text, strnlen(text, mnl_attr_get_payload_len(attribute)));
}

// The family header of a message, when the message holds one.
template <class Header>
std::optional<Header> familyHeader(const nlmsghdr* message) {
    // Without this check the copy below could read past a short message. Callers skip a message
    // for which this gives nullopt.
    if (mnl_nlmsg_get_payload_len(message) < sizeof(Header)) return std::nullopt;
    Header header{};
    // Copying into a local object avoids reading the struct through a cast pointer into raw bytes.
    std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
    return header;
}

// One answer of a dump, copied out of the receive buffer: a netlink header and its payload.
class DumpMessage {
public:
    // nlmsg_len counts the netlink header as well as the payload, so this range is the whole
    // message. The copy is needed because the next receive overwrites the socket's buffer.
    // Attribute pointers taken from get() stay valid as long as this object's bytes do.
    explicit DumpMessage(const nlmsghdr* message)
        : bytes_(reinterpret_cast<const std::uint8_t*>(message),
                 reinterpret_cast<const std::uint8_t*>(message) + message->nlmsg_len) {}
    const nlmsghdr* get() const { return reinterpret_cast<const nlmsghdr*>(bytes_.data()); }
    std::uint16_t type() const { return get()->nlmsg_type; }

private:
    std::vector<std::uint8_t> bytes_;
};

// A NETLINK_ROUTE socket whose every receive is bounded by a time-out.
class RouteSocket {
public:
    // Every failure in the constructor leaves socket_ null, which ok() reports; no exception is
    // thrown for it.
    RouteSocket() : socket_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {
        if (socket_ == nullptr) return;
        timeval tv{};
        // Bounds one receive to a second. When it expires, the receive fails and the dump is given
        // up instead of blocking the caller.
        tv.tv_sec = 1;
        ::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // MNL_SOCKET_AUTOPID lets the kernel pick the port id, so several sockets in one process
        // do not collide. The id is known only after the bind, which is why it is read afterwards.
        if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) != 0) {
            mnl_socket_close(socket_);
            socket_ = nullptr;
            return;
        }
        portId_ = mnl_socket_get_portid(socket_);
    }
    ~RouteSocket() {
        if (socket_ != nullptr) mnl_socket_close(socket_);
    }
    // The object owns the libmnl handle; a copy would close the same handle a second time.
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    bool ok() const { return socket_ != nullptr; }

    // The answers of a complete dump of `type` with the family header `header`. A dump the
    // kernel marks as interrupted (the table changed while it was read) is asked for again.
    // nullopt on any failure or time-out.
    template <class Header>
    std::optional<std::vector<DumpMessage>> dump(std::uint16_t type, const Header& header) {
        // If all three attempts are interrupted, the result is nullopt, the same as for a failure.
        constexpr int kAttempts = 3;
        for (int attempt = 0; attempt < kAttempts && ok(); ++attempt) {
            // A fresh vector for each attempt keeps entries of an interrupted dump from mixing
            // with those of the repeat.
            std::vector<DumpMessage> messages;
            switch (dumpOnce(type, header, messages)) {
                case DumpResult::Complete:
                    return messages;
                case DumpResult::Interrupted:
                    // Inside the switch, continue applies to the enclosing for loop and so starts
                    // the next attempt.
                    continue;
                case DumpResult::Failed:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

private:
    enum class DumpResult { Complete, Interrupted, Failed };

    // Static because libmnl takes a plain function pointer; the vector travels through the void
    // pointer. libmnl handles NLMSG_DONE and NLMSG_ERROR itself, so those do not end up in the
    // vector.
    static int keepMessage(const nlmsghdr* message, void* messages) {
        static_cast<std::vector<DumpMessage>*>(messages)->emplace_back(message);
        return MNL_CB_OK;
    }

    template <class Header>
    DumpResult dumpOnce(std::uint16_t type, const Header& header,
                        std::vector<DumpMessage>& messages) {
        // Room for exactly one netlink header and one padded family header: with the 12-byte rtmsg
        // this is 16 + 12 = 28 bytes. The alignment is needed because libmnl writes an nlmsghdr at
        // the start of the array.
        alignas(nlmsghdr) std::uint8_t request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(Header))];
        nlmsghdr* message = mnl_nlmsg_put_header(request);
        message->nlmsg_type = type;
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A new number for each dump lets mnl_cb_run tell its answers from leftovers of an earlier
        // one on the same socket.
        message->nlmsg_seq = ++seq_;
        // mnl_nlmsg_put_extra_header also adds the family header to nlmsg_len, so it has to run
        // before the send uses that length.
        std::memcpy(mnl_nlmsg_put_extra_header(message, sizeof(Header)), &header, sizeof header);
        if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return DumpResult::Failed;
        // Bounded: a dump of this machine's tables is far below these limits.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // One dump can arrive in many datagrams, so reading goes on until libmnl sees the end
        // marker. Running out of reads or time counts as failure, and the partial list is not
        // returned by dump().
        for (int reads = 0; reads < 100000 && Clock::now() < deadline; ++reads) {
            const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
            if (n < 0) {
                // A signal during the receive loses nothing; the same dump is simply read on.
                if (errno == EINTR) continue;
                return DumpResult::Failed;  // includes the receive time-out
            }
            // Checks each answer's sender and sequence number, ends at NLMSG_DONE, fails at
            // NLMSG_ERROR.
            const int run = mnl_cb_run(buffer_.data(), static_cast<std::size_t>(n), seq_, portId_,
                                       keepMessage, &messages);
            if (run == MNL_CB_STOP) return DumpResult::Complete;
            if (run == MNL_CB_ERROR) {
                if (errno == EPROTO) continue;  // the rest of an earlier, abandoned dump
                // libmnl reports a dump flagged as inconsistent by the kernel with EINTR. This
                // errno comes from mnl_cb_run and is distinct in meaning from the EINTR of the
                // receive above: here the collected entries must be discarded.
                return errno == EINTR ? DumpResult::Interrupted : DumpResult::Failed;
            }
        }
        return DumpResult::Failed;
    }

    mnl_socket* socket_ = nullptr;
    unsigned portId_ = 0;
    std::uint32_t seq_ = 0;
    // Allocated once and reused by every receive, hence the copies made in keepMessage.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

// ---- /sys and /proc --------------------------------------------------------------------

bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// An unreadable file gives an empty string, which the /proc parsers turn into "no entries". The
// stream is read to its end instead of by file size, because /proc files report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wireless interfaces commonly report the Ethernet hardware type, so sysfs is what tells them
// apart. Any one of the three signs is enough.
bool sysfsWireless(const std::string& ifname) {
    const std::string base = "/sys/class/net/" + ifname;
    if (pathExists(base + "/wireless") || pathExists(base + "/phy80211")) return true;
    return readFile(base + "/uevent").find("DEVTYPE=wlan") != std::string::npos;
}

std::optional<std::uint32_t> parseHex32(std::string_view s) {
    // Eight hex digits fill 32 bits exactly, so with this limit the shift below cannot lose
    // digits. A "0x" prefix is rejected at the x; callers strip it first.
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
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

// Runs of blanks count as one separator and yield no empty fields, which suits column-aligned
// /proc tables. The views point into the caller's text and must not outlive it.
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

// A final newline adds no extra line: "a\nb\n" gives two views. An empty line in the middle is
// kept as an empty view, which the parsers drop for having too few fields. The views borrow from
// text.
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
    // Six pairs of digits and five colons make 17 characters. This also keeps every index below in
    // range.
    if (s.size() != 17) return std::nullopt;
    MacAddress mac{};
    for (int i = 0; i < 6; ++i) {
        // The colon before pair i sits at 3 * i - 1, that is at 2, 5, 8, 11 and 14; the pair
        // itself starts at 3 * i.
        if (i > 0 && s[3 * i - 1] != ':') return std::nullopt;
        auto v = parseHex32(s.substr(3 * i, 2));
        if (!v) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(*v);
    }
    return mac;
}

std::uint32_t prefixToNetmask(unsigned prefix) {
    // Prefix 0 needs its own branch because shifting a 32-bit value by 32 is undefined.
    if (prefix == 0) return 0;
    if (prefix > 32) prefix = 32;
    // For prefix 24 the shift is by 8 and gives 0xFFFFFF00, which htonl stores as the bytes
    // 255.255.255.0.
    return htonl(~std::uint32_t{0} << (32 - prefix));
}

// ---- building the list -------------------------------------------------------------------

struct RouteChoice {
    std::uint32_t gatewayNet = 0;
    std::uint32_t metric = 0;
};

void noteDefaultRoute(std::map<unsigned, RouteChoice>& best, unsigned ifindex,
                      std::uint32_t gatewayNet, std::uint32_t metric) {
    // Drops routes without a gateway or interface, so callers can pass on whatever they found,
    // including the zeros of absent attributes.
    if (ifindex == 0 || gatewayNet == 0) return;
    auto it = best.find(ifindex);
    // The strict comparison keeps the earlier route on a tie: with metrics 100, 50 and 50 in that
    // order, the second one stays.
    if (it == best.end() || metric < it->second.metric) best[ifindex] = {gatewayNet, metric};
}

// Multipath: every next hop names its interface and gateway.
void noteMultipathRoutes(std::map<unsigned, RouteChoice>& best, const nlattr* multipath,
                         std::uint32_t metric) {
    // The payload is a row of rtnexthop records, each followed by its own attributes; rtnh_len
    // covers a record and its attributes together.
    const auto* at = static_cast<const std::uint8_t*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    while (left >= sizeof(rtnexthop)) {
        rtnexthop hop{};
        std::memcpy(&hop, at, sizeof hop);
        // A length below the record's own size could keep the loop from advancing, and one above
        // what is left would run past the payload. Hops noted before this point are kept.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
        std::uint32_t hopGateway = 0;
        auto gatewayOf = [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == RTA_GATEWAY) hopGateway = attributeU32(attribute);
        };
        mnl_attr_parse_payload(at + sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop),
                               visitAttribute<decltype(gatewayOf)>, &gatewayOf);
        // The metric belongs to the route as a whole, so all its next hops compete with the same
        // value on their own interfaces.
        noteDefaultRoute(best, static_cast<unsigned>(hop.rtnh_ifindex), hopGateway, metric);
        // Records start on aligned offsets, but the last may lack its padding. With 18 bytes left
        // and rtnh_len 18, the aligned step is 20; capping it at 18 stops the unsigned left from
        // wrapping around.
        const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(hop.rtnh_len), left);
        at += step;
        left -= step;
    }
}

// Default gateways per interface index from the main routing table (lowest metric first, the
// earlier route on a tie). False if the table could not be read.
bool netlinkDefaultGateways(RouteSocket& sock, std::map<unsigned, RouteChoice>& best) {
    rtmsg request{};
    request.rtm_family = AF_INET;
    const auto answers = sock.dump(RTM_GETROUTE, request);
    if (!answers) return false;
    for (const DumpMessage& answer : *answers) {
        const auto rt = familyHeader<rtmsg>(answer.get());
        if (answer.type() != RTM_NEWROUTE || !rt) continue;
        // A destination length of 0 marks a default route. The unicast test leaves out types that
        // forward nothing, such as blackhole or unreachable.
        if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
            continue;
        }
        // rtm_table has just 8 bits, so it is a starting value that RTA_TABLE, with the full
        // 32-bit id, replaces when present.
        std::uint32_t table = rt->rtm_table;
        std::uint32_t gateway = 0;
        std::uint32_t oif = 0;
        // A route without RTA_PRIORITY keeps metric 0 and therefore wins over any route with a
        // higher one.
        std::uint32_t metric = 0;
        // Points into the bytes of answer and is used before the loop moves on. Its hops are
        // handled after the walk because the metric may come later in the message than the hops.
        const nlattr* multipath = nullptr;
        forEachAttribute(answer.get(), sizeof(rtmsg), [&](const nlattr* attribute) {
            switch (mnl_attr_get_type(attribute)) {
                case RTA_TABLE:
                    table = attributeU32(attribute);
                    break;
                case RTA_GATEWAY:
                    gateway = attributeU32(attribute);
                    break;
                case RTA_OIF:
                    oif = attributeU32(attribute);
                    break;
                case RTA_PRIORITY:
                    metric = attributeU32(attribute);
                    break;
                case RTA_MULTIPATH:
                    multipath = attribute;
                    break;
                default:
                    break;
            }
        });
        if (table != RT_TABLE_MAIN) continue;
        // If the next hops are in RTA_MULTIPATH, gateway and oif remain 0 here and this call
        // records nothing.
        noteDefaultRoute(best, oif, gateway, metric);
        if (multipath != nullptr) noteMultipathRoutes(best, multipath, metric);
    }
    return true;
}

// /proc names interfaces while the map is keyed by index, so the adapter list must be filled
// before this runs. Routes of interfaces not in the list are dropped.
void procDefaultGateways(const std::vector<AdapterInfo>& adapters,
                         std::map<unsigned, RouteChoice>& best) {
    for (const DefaultRoute& r : parseProcNetRoute(readFile("/proc/net/route"))) {
        for (const AdapterInfo& a : adapters) {
            if (a.name == r.ifname) noteDefaultRoute(best, a.index, r.gatewayNet, r.metric);
        }
    }
}

// Accepts the states in which the kernel holds a hardware address, including a stale one that it
// has yet to confirm again. Incomplete and failed entries are refused.
bool usableNeighbourState(std::uint16_t state) {
    return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

// Failed means the table could not be read and sends the caller to /proc; Missing means it was
// read but has no usable entry, so waiting may help.
enum class Lookup { Found, Missing, Failed };

// Writes mac only when it returns Found. An ifindex of 0 accepts an entry on any interface, and
// the first match in the dump is taken.
Lookup netlinkNeighbour(RouteSocket& sock, std::uint32_t addressNet, unsigned ifindex,
                        MacAddress& mac) {
    ndmsg request{};
    request.ndm_family = AF_INET;
    const auto answers = sock.dump(RTM_GETNEIGH, request);
    if (!answers) return Lookup::Failed;
    for (const DumpMessage& answer : *answers) {
        const auto nd = familyHeader<ndmsg>(answer.get());
        if (answer.type() != RTM_NEWNEIGH || !nd) continue;
        if (nd->ndm_family != AF_INET || !usableNeighbourState(nd->ndm_state)) continue;
        if (ifindex != 0 && static_cast<unsigned>(nd->ndm_ifindex) != ifindex) continue;
        std::uint32_t dst = 0;
        const nlattr* lladdr = nullptr;
        forEachAttribute(answer.get(), sizeof(ndmsg), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == NDA_DST) dst = attributeU32(attribute);
            if (mnl_attr_get_type(attribute) == NDA_LLADDR) lladdr = attribute;
        });
        // The length test protects the fixed six-byte copy; link types with other address lengths
        // are passed over.
        if (dst == addressNet && lladdr != nullptr && mnl_attr_get_payload_len(lladdr) == 6) {
            std::memcpy(mac.data(), mnl_attr_get_payload(lladdr), 6);
            return Lookup::Found;
        }
    }
    return Lookup::Missing;
}

// The index of the interface called name; 0 if there is none (or the system cannot say).
unsigned linkIndex(RouteSocket& sock, const std::string& name) {
    // Index 0 can mean "none" because the kernel numbers its interfaces from 1.
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    const auto answers = sock.dump(RTM_GETLINK, request);
    if (!answers) return 0;
    for (const DumpMessage& answer : *answers) {
        const auto ifi = familyHeader<ifinfomsg>(answer.get());
        if (answer.type() != RTM_NEWLINK || !ifi) continue;
        bool named = false;
        forEachAttribute(answer.get(), sizeof(ifinfomsg), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == IFLA_IFNAME && attributeText(attribute) == name) {
                named = true;
            }
        });
        if (named) return static_cast<unsigned>(ifi->ifi_index);
    }
    return 0;
}

// An empty datagram to the discard port makes the kernel resolve the next hop.
void promptResolution(std::uint32_t addressNet, const std::string& ifname) {
    // Best effort: errors are ignored here, since the caller judges success by what appears in the
    // neighbour table.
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
        // Listing every kind without a default label lets a compiler warn when a new one is added;
        // a value outside the enum still gives "other".
        case AdapterKind::Other:
            break;
    }
    return "other";
}

// The tests run from the hardware type to the finer traits. A tap device reports ARPHRD_ETHER, but
// its link kind "tun" makes it a Tunnel; a veth has the same hardware type and a kind not in the
// table, so it ends as Ethernet.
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
    // Must come before the final test, or a wireless card with the Ethernet hardware type would be
    // taken for Ethernet.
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

    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    const auto links = sock.dump(RTM_GETLINK, linkRequest);
    // Without links there is nothing to attach data to, so the list is empty. A failed address
    // dump, in contrast, just leaves the addresses at 0.
    if (!links) return {};
    for (const DumpMessage& link : *links) {
        const auto ifi = familyHeader<ifinfomsg>(link.get());
        if (link.type() != RTM_NEWLINK || !ifi) continue;
        AdapterInfo a;
        a.index = static_cast<unsigned>(ifi->ifi_index);
        a.up = (ifi->ifi_flags & IFF_UP) != 0;
        LinkTraits traits;
        traits.arphrdType = ifi->ifi_type;
        forEachAttribute(link.get(), sizeof(ifinfomsg), [&](const nlattr* attribute) {
            switch (mnl_attr_get_type(attribute)) {
                case IFLA_IFNAME:
                    a.name = attributeText(attribute);
                    break;
                case IFLA_ADDRESS:
                    // Longer hardware addresses, such as InfiniBand's 20 bytes, are cut to their
                    // first six to fit the array.
                    a.macLength = static_cast<std::uint8_t>(
                        std::min<std::size_t>(mnl_attr_get_payload_len(attribute), 6));
                    std::memcpy(a.mac.data(), mnl_attr_get_payload(attribute), a.macLength);
                    break;
                case IFLA_LINKINFO:
                    forEachNested(attribute, [&](const nlattr* info) {
                        if (mnl_attr_get_type(info) == IFLA_INFO_KIND) {
                            traits.linkKind = attributeText(info);
                        }
                    });
                    break;
                default:
                    break;
            }
        });
        // Runs after the attribute walk because the sysfs path needs the name, and before
        // classifyAdapter, which reads the result.
        traits.wireless = !a.name.empty() && sysfsWireless(a.name);
        a.kind = classifyAdapter(traits);
        adapters.push_back(std::move(a));
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
    // The returned pointers go into the vector, so nothing may be added to or sorted in adapters
    // from here on.
    auto byIndex = [&](unsigned index) -> AdapterInfo* {
        for (AdapterInfo& a : adapters) {
            if (a.index == index) return &a;
        }
        return nullptr;
    };

    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_INET;
    // value_or returns the vector by value, so it lives for the whole loop even though the
    // optional is a temporary.
    for (const DumpMessage& answer :
         sock.dump(RTM_GETADDR, addressRequest).value_or(std::vector<DumpMessage>{})) {
        const auto ifa = familyHeader<ifaddrmsg>(answer.get());
        if (answer.type() != RTM_NEWADDR || !ifa || ifa->ifa_family != AF_INET) continue;
        AdapterInfo* a = byIndex(ifa->ifa_index);
        // Also skips addresses of links that were not in the earlier dump, for instance an
        // interface created in between.
        if (a == nullptr || a->addressNet != 0) continue;  // the first address only
        std::uint32_t local = 0;
        std::uint32_t address = 0;
        forEachAttribute(answer.get(), sizeof(ifaddrmsg), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == IFA_LOCAL) local = attributeU32(attribute);
            if (mnl_attr_get_type(attribute) == IFA_ADDRESS) address = attributeU32(attribute);
        });
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
        // point-to-point link and the same as IFA_LOCAL otherwise.
        a->addressNet = local != 0 ? local : address;
        a->netmaskNet = prefixToNetmask(ifa->ifa_prefixlen);
    }

    std::map<unsigned, RouteChoice> gateways;
    if (!netlinkDefaultGateways(sock, gateways)) {
        // The fallback is for an unreadable table; a table read successfully without a default
        // route leaves the gateways at 0.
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
        // Overwriting the earlier choice makes the last match win: with addressed Ethernet
        // adapters at indexes 2 and 5 in listAdapters order, 5 is returned. The up flag and the
        // gateway play no part.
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
        // Stops here because index 0 would make the lookup accept entries of any interface.
        if (ifindex == 0) return std::nullopt;
    }
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // The kernel sends its own ARP retries (about one a second); a new prompt each second
    // starts a fresh round after an entry failed.
    constexpr auto kPromptEvery = std::chrono::milliseconds(1000);
    constexpr auto kPollEvery = std::chrono::milliseconds(10);
    // Makes the first miss prompt at once instead of after a full second.
    auto nextPrompt = start;
    for (;;) {
        MacAddress mac{};
        Lookup lookup =
            sock.ok() ? netlinkNeighbour(sock, addressNet, ifindex, mac) : Lookup::Failed;
        if (lookup == Lookup::Failed) {
            // Decided anew in every round, so one failed dump does not tie later rounds to /proc.
            // If the text has no entry either, the polling goes on.
            auto fromProc = parseProcNetArp(readFile("/proc/net/arp"), addressNet, ifname);
            if (fromProc) return fromProc;
        } else if (lookup == Lookup::Found) {
            return mac;
        }
        const auto now = Clock::now();
        // Tested after the lookup, so a zero timeout still gets one look at the table but sends no
        // prompt, and an entry that turns up during the last sleep is still found.
        if (now >= deadline) return std::nullopt;
        if (now >= nextPrompt) {
            promptResolution(addressNet, ifname);
            nextPrompt = now + kPromptEvery;
        }
        // The cap at the deadline shortens the last sleep: if 4 ms remain, it sleeps 4 ms and not
        // 10.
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
        // The mask, f[7], is the last column used, so eight fields are enough.
        if (f.size() < 8 || f[0] == "Iface") continue;
        auto dst = parseHex32(f[1]);
        auto gateway = parseHex32(f[2]);
        auto flags = parseHex32(f[3]);
        auto mask = parseHex32(f[7]);
        if (!dst || !gateway || !flags || !mask) continue;
        std::uint32_t metric = 0;
        // The metric is read as decimal, unlike the address columns: "100" goes 1, 10, 100. Any
        // other character, such as a minus sign, gives the highest value, so the route is kept but
        // loses to every lower metric.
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
        // inet_pton needs a NUL-terminated string, which a view into the text is not.
        std::string ip(f[0]);
        if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || a.s_addr != addressNet) continue;
        if (!ifname.empty() && f[5] != ifname) continue;
        // The flags carry a "0x" prefix that parseHex32 would reject. "0x2" passes the test below,
        // while "0x0", an entry still without an address, is skipped.
        auto flags = f[2].starts_with("0x") ? parseHex32(f[2].substr(2)) : std::nullopt;
        if (!flags || (*flags & kAtfCom) == 0) continue;
        // An entry whose hardware address is not in the six-byte form does not end the search;
        // later lines may still match.
        if (auto mac = parseMacText(f[3])) return mac;
    }
    return std::nullopt;
}

}  // namespace brisel
