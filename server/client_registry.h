// The client registry: the sites that are logged in, in login order, keyed by name, with the
// registry lock that guards it. The receive loop, the timeout watcher, the relay code and the
// dialog all reach the registry through these operations, each of which takes the lock for
// its whole read-check-write, so a check (such as the sender check) and the change it guards
// can never be split by another thread. Every record handed out is a copy.
//
// The lock lives as long as the registry, so a message that is handled after the service has
// stopped may still read the registry safely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/peer_table.h"
#include "common/platform/clock.h"
#include "common/platform/udp_batch.h"

namespace brisel {

// A client silent for this long (or longer) is dropped; 24,599 ms keeps it.
inline constexpr std::uint32_t kClientTimeoutMs = 24600;

// One UDP destination, address in network order and port in host order.
using Endpoint = UdpEndpoint;

// What one public address may do to the registry. Sites behind one carrier NAT share a public
// address, so the bounds leave room for a few of them; without them one host could register
// every free name and lock every other site out, or make the server send a list to every site
// for each name it makes up.
struct RegistryLimits {
    std::size_t namesPerAddress = 16;        // names registered from one public address
    std::uint32_t loginsPerSecondPerAddress = 10;  // login attempts from one address in a second
};

// The login windows kept (one per address that tried to log in within the last second). With
// more addresses than this at once the rate is not checked for the new ones: the bound keeps
// the memory fixed, and a flood from forged addresses cannot lock out a real site by it.
inline constexpr std::size_t kMaxLoginWindows = 4096;
inline constexpr std::uint32_t kLoginWindowMs = 1000;

// The client list 'h' and the clients it goes to, taken at one moment under the lock.
struct ClientListBroadcast {
    std::vector<std::uint8_t> datagram;  // N x 120 bytes
    std::vector<Endpoint> destinations;  // every client's public address, in registry order
};

class ClientRegistry {
public:
    enum class LoginResult {
        Added,      // a new record
        Retry,      // the name is registered from the same public address: a login retry (its
                    // answer was lost); lastSeen and publicPort refreshed, the rest kept
        Duplicate,  // the name is registered from another address: refused
        Full,
        TooManyNames,  // the address has RegistryLimits::namesPerAddress names already: refused
        TooFast,       // the address tried more logins in this second than its limit: refused
    };

    // At most maxClients records: the whole list must fit one 'h' datagram (545 entries).
    explicit ClientRegistry(std::size_t maxClients = kMaxClientListEntries,
                            RegistryLimits limits = {});

    // Adds the record (its publicAddress, publicPort and lastSeen already set; lastSeen is the
    // time of the attempt). An existing name from the same publicAddress is a retry (see
    // LoginResult); from another address, into a full registry, past the address's names or
    // past its logins of the second (every attempt counts, retries included), the registry
    // stays as it is.
    LoginResult login(const PeerInfo& record);

    // The sender check: the name is registered and sourceNet is its publicAddress. The
    // operations below that take a sourceNet do nothing when it fails.
    bool isRegisteredSender(const SiteName& name, std::uint32_t sourceNet) const;

    // Logout: removes the record and returns it.
    std::optional<PeerInfo> logout(const SiteName& name, std::uint32_t sourceNet);

    // Keep-alive: refreshes lastSeen, takes a new source port as publicPort, and adopts the
    // packet's peerAddress/peerPort when its peerPort differs from the record's. Returns a copy
    // of the updated record when peerPort changed.
    struct KeepAliveResult {
        bool found = false;      // the sender check passed
        bool nameKnown = false;  // the name is registered (from whatever address)
        std::optional<PeerInfo> peerPortChanged;
        // The site's keep-alive came from another public port (its router restarted and mapped
        // it anew): the updated record.
        std::optional<PeerInfo> publicPortChanged;
    };
    KeepAliveResult keepAlive(const PeerInfo& packet, std::uint32_t sourceNet,
                              std::uint16_t sourcePort, Tick now);

    // Address report: adopts the packet's peerAddress and peerPort (changed or not) and
    // returns a copy of the updated record.
    std::optional<PeerInfo> reportAddress(const PeerInfo& packet, std::uint32_t sourceNet);

    // Removes every record whose age (now - lastSeen, modulo 2^32) is at least timeoutMs and
    // returns copies in the order of removal.
    std::vector<PeerInfo> removeTimedOut(Tick now, std::uint32_t timeoutMs = kClientTimeoutMs);

    std::optional<PeerInfo> find(const SiteName& name) const;
    // A connect request's two lookups under one shared lock: the sender check of the
    // requester (registered, from sourceNet) and the target's public address and port.
    struct ConnectLookup {
        bool senderRegistered = false;  // the sender check passed
        std::optional<Endpoint> target;  // only when it passed and the target is registered
        std::optional<PeerInfo> record;  // the target's whole record, when asked for
    };
    ConnectLookup connectLookup(const SiteName& requester, std::uint32_t sourceNet,
                                const SiteName& target, bool withRecord = false) const;
    // The client list and its destinations; an empty registry gives no destinations.
    ClientListBroadcast clientList() const;
    // Every client's public address, in registry order.
    std::vector<Endpoint> destinations() const;
    std::vector<PeerInfo> snapshot() const;
    std::size_t count() const;
    std::size_t maxClients() const { return maxClients_; }
    const RegistryLimits& limits() const { return limits_; }
    // The names registered from one public address.
    std::size_t namesAt(std::uint32_t addressNet) const;
    void clear();

private:
    struct NameHash {
        std::size_t operator()(const SiteName& name) const {
            return std::hash<std::string_view>{}(name.view());
        }
    };

    // These need mutex_.
    PeerInfo* lookup(const SiteName& name);
    const PeerInfo* lookup(const SiteName& name) const;
    PeerInfo* findSender(const SiteName& name, std::uint32_t sourceNet);
    // Removes the record at `position` (later records move down) and re-indexes them.
    void removeAt(std::size_t position);
    // The record at `position` with its lastSeen (from seen_), and lastSeen set in both.
    PeerInfo copyAt(std::size_t position) const;
    void setSeen(std::size_t position, Tick now);
    // Every record, in order, with its lastSeen.
    std::vector<PeerInfo> recordsLocked() const;
    // Counts a login attempt from the address at `now`; false when it is past the second's
    // limit.
    bool takeLoginAttempt(std::uint32_t addressNet, Tick now);

    struct LoginWindow {
        Tick start = 0;
        std::uint32_t attempts = 0;
    };

    const std::size_t maxClients_;
    const RegistryLimits limits_;
    // The registry lock: shared by the operations that only read (the sender check, find, the
    // list), held alone by those that change the registry; each holds it for its one
    // read-check-write and no longer.
    mutable std::shared_mutex mutex_;
    PeerTable table_;
    // Name -> position in table_, so that the lookups of every keep-alive, address report and
    // connect request do not walk the table.
    std::unordered_map<SiteName, std::size_t, NameHash> index_;
    // The lastSeen of the record at each position, which is what counts: a keep-alive that
    // changes nothing else writes only here, under the shared lock (the record's own field is
    // set only under the lock held alone). Every record handed out carries this value.
    std::unique_ptr<std::atomic<Tick>[]> seen_;
    // Public address -> names registered from it (no entry for none).
    std::unordered_map<std::uint32_t, std::size_t> namesAt_;
    // Public address -> its login attempts in the current window (at most kMaxLoginWindows).
    std::unordered_map<std::uint32_t, LoginWindow> loginWindows_;
};

}  // namespace brisel
