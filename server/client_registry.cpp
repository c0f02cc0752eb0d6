/*
 * Keeps the server's table of logged-in sites, with their addresses, ports and the time each was
 * last heard from, and answers lookups on it. The records sit in table_; index_ maps a name to its
 * position there, seen_ holds the last-heard time for the same position, and namesAt_ counts the
 * names held by an address, so a change to one has to be carried into the others. mutex_ guards
 * them: lookups and plain keep-alives share it, while logins, removals and port changes take it
 * alone. Records enter through login and leave through logout, removeTimedOut or clear.
 */
#include "server/client_registry.h"

#include <algorithm>
#include <shared_mutex>

namespace brisel {

// A maxClients above kMaxClientListEntries is cut down to it. seen_ is sized from maxClients_, so
// maxClients_ must stay declared before seen_ in the class.
ClientRegistry::ClientRegistry(std::size_t maxClients, RegistryLimits limits)
    : maxClients_(std::min(maxClients, kMaxClientListEntries)),
      limits_(limits),
      seen_(std::make_unique<std::atomic<Tick>[]>(maxClients_ + 1)) {}

// The time comes from seen_ because a plain keep-alive updates only that, leaving the record's own
// lastSeen in table_ behind. The caller holds mutex_, shared or alone.
PeerInfo ClientRegistry::copyAt(std::size_t position) const {
    PeerInfo copy = table_[position];
    copy.lastSeen = seen_[position].load(std::memory_order_relaxed);
    return copy;
}

// Writes the plain field in table_ as well, so the caller must hold mutex_ alone.
void ClientRegistry::setSeen(std::size_t position, Tick now) {
    table_[position].lastSeen = now;
    seen_[position].store(now, std::memory_order_relaxed);
}

ClientRegistry::LoginResult ClientRegistry::login(const PeerInfo& record) {
    std::lock_guard lock(mutex_);
    // The attempt is counted before the name is looked at, so retries and refused logins use up
    // the address's allowance too. record.lastSeen serves as the current time.
    if (!takeLoginAttempt(record.publicAddress, record.lastSeen)) return LoginResult::TooFast;
    if (PeerInfo* registered = lookup(record.name)) {
        // A name belongs to the address that registered it first; the same name from another
        // address is refused until that record is gone.
        if (registered->publicAddress != record.publicAddress) return LoginResult::Duplicate;
        setSeen(index_.at(record.name), record.lastSeen);
        registered->publicPort = record.publicPort;
        return LoginResult::Retry;
    }
    if (table_.count() >= maxClients_) return LoginResult::Full;
    // Only new names reach this check. With namesPerAddress at 2, an address holding two names is
    // refused a third but can still retry either of them.
    const auto names = namesAt_.find(record.publicAddress);
    if (names != namesAt_.end() && names->second >= limits_.namesPerAddress) {
        return LoginResult::TooManyNames;
    }
    table_.add(record);
    index_[record.name] = table_.count() - 1;
    seen_[table_.count() - 1].store(record.lastSeen, std::memory_order_relaxed);
    ++namesAt_[record.publicAddress];
    return LoginResult::Added;
}

// Counts attempts in a window that opens with an address's first attempt. With a limit of 5, the
// sixth attempt inside kLoginWindowMs fails; refused attempts neither count nor prolong the
// window. The caller holds mutex_ alone.
bool ClientRegistry::takeLoginAttempt(std::uint32_t addressNet, Tick now) {
    auto window = loginWindows_.find(addressNet);
    if (window == loginWindows_.end()) {
        // Finished windows are swept out only when the map is full, which bounds its size without
        // a timer.
        if (loginWindows_.size() >= kMaxLoginWindows) {
            std::erase_if(loginWindows_, [now](const auto& entry) {
                return ageAt(now, entry.second.start) >= kLoginWindowMs;
            });
            // Every window is young: this address goes unchecked rather than refused.
            if (loginWindows_.size() >= kMaxLoginWindows) return true;
        }
        window = loginWindows_.emplace(addressNet, LoginWindow{now, 0}).first;
    }
    LoginWindow& w = window->second;
    if (ageAt(now, w.start) >= kLoginWindowMs) w = LoginWindow{now, 0};
    if (w.attempts >= limits_.loginsPerSecondPerAddress) return false;
    ++w.attempts;
    return true;
}

std::size_t ClientRegistry::namesAt(std::uint32_t addressNet) const {
    std::shared_lock lock(mutex_);
    const auto it = namesAt_.find(addressNet);
    return it == namesAt_.end() ? 0 : it->second;
}

// The pointer leads into table_, so it is good only while the caller holds mutex_ and no record is
// removed.
PeerInfo* ClientRegistry::lookup(const SiteName& name) {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &table_[it->second];
}

const PeerInfo* ClientRegistry::lookup(const SiteName& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &table_[it->second];
}

void ClientRegistry::removeAt(std::size_t position) {
    // The address count and the index entry are found through the record, so both must go before
    // table_.remove takes it away.
    const auto names = namesAt_.find(table_[position].publicAddress);
    if (names != namesAt_.end() && --names->second == 0) namesAt_.erase(names);
    index_.erase(table_[position].name);
    // A copy of the name is passed, since the original lies in the very table being changed.
    table_.remove(SiteName(table_[position].name));
    // Later records have moved down one place, and their index entries and times must follow.
    // Removing position 1 of 4 leaves count 3: i = 1 takes seen_[2], i = 2 takes seen_[3].
    for (std::size_t i = position; i < table_.count(); ++i) {
        index_[table_[i].name] = i;
        seen_[i].store(seen_[i + 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// The source address must match as well as the name; the port is not compared, as it may change.
// The caller holds mutex_.
PeerInfo* ClientRegistry::findSender(const SiteName& name, std::uint32_t sourceNet) {
    PeerInfo* record = lookup(name);
    if (record == nullptr || record->publicAddress != sourceNet) return nullptr;
    return record;
}

bool ClientRegistry::isRegisteredSender(const SiteName& name, std::uint32_t sourceNet) const {
    std::shared_lock lock(mutex_);
    const PeerInfo* record = lookup(name);
    return record != nullptr && record->publicAddress == sourceNet;
}

std::optional<PeerInfo> ClientRegistry::logout(const SiteName& name, std::uint32_t sourceNet) {
    std::lock_guard lock(mutex_);
    const PeerInfo* record = findSender(name, sourceNet);
    if (record == nullptr) return std::nullopt;
    const std::size_t position = index_.at(name);
    PeerInfo copy = copyAt(position);
    removeAt(position);
    return copy;
}

ClientRegistry::KeepAliveResult ClientRegistry::keepAlive(const PeerInfo& packet,
                                                          std::uint32_t sourceNet,
                                                          std::uint16_t sourcePort, Tick now) {
    {
        // Most keep-alives only refresh lastSeen: under the shared lock, into seen_.
        std::shared_lock lock(mutex_);
        // nameKnown without found tells the caller that the name is registered from a different
        // address.
        KeepAliveResult result;
        const auto it = index_.find(packet.name);
        if (it == index_.end()) return result;
        result.nameKnown = true;
        const PeerInfo& record = table_[it->second];
        if (record.publicAddress != sourceNet) return result;
        if (record.publicPort == sourcePort && record.peerPort == packet.peerPort) {
            // Several threads may store here at once under the shared lock, which is why seen_ is
            // atomic.
            seen_[it->second].store(now, std::memory_order_relaxed);
            result.found = true;
            return result;
        }
    }
    // A port changes: the whole check again, alone.
    std::lock_guard lock(mutex_);
    // The lock was released in between, so the record may have moved or gone; nothing from the
    // first pass is reused.
    KeepAliveResult result;
    PeerInfo* record = lookup(packet.name);
    result.nameKnown = record != nullptr;
    if (record == nullptr || record->publicAddress != sourceNet) return result;
    result.found = true;
    setSeen(index_.at(packet.name), now);
    // The new public port is stored before either copy is made, so peerPortChanged carries it too.
    // setSeen has already refreshed lastSeen in table_, so copying *record directly is enough.
    const bool moved = record->publicPort != sourcePort;
    if (moved) record->publicPort = sourcePort;
    if (record->peerPort != packet.peerPort) {
        record->peerAddress = packet.peerAddress;
        record->peerPort = packet.peerPort;
        result.peerPortChanged = *record;
    }
    if (moved) result.publicPortChanged = *record;
    return result;
}

std::optional<PeerInfo> ClientRegistry::reportAddress(const PeerInfo& packet,
                                                      std::uint32_t sourceNet) {
    std::lock_guard lock(mutex_);
    PeerInfo* record = findSender(packet.name, sourceNet);
    if (record == nullptr) return std::nullopt;
    record->peerAddress = packet.peerAddress;
    record->peerPort = packet.peerPort;
    return copyAt(index_.at(packet.name));
}

std::vector<PeerInfo> ClientRegistry::removeTimedOut(Tick now, std::uint32_t timeoutMs) {
    std::lock_guard lock(mutex_);
    std::vector<PeerInfo> removed;
    std::size_t i = 0;
    // The count is read again on each pass because removeAt shrinks it. An age equal to timeoutMs
    // already counts as timed out.
    while (i < table_.count()) {
        // A keep-alive handled between reading the clock and taking the lock is newer than now.
        if (ageAt(now, seen_[i].load(std::memory_order_relaxed)) >= timeoutMs) {
            removed.push_back(copyAt(i));
            removeAt(i);  // the next record moves into place i
        } else {
            ++i;
        }
    }
    return removed;
}

std::optional<PeerInfo> ClientRegistry::find(const SiteName& name) const {
    std::shared_lock lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return copyAt(it->second);
}

ClientRegistry::ConnectLookup ClientRegistry::connectLookup(const SiteName& requester,
                                                           std::uint32_t sourceNet,
                                                           const SiteName& target,
                                                           bool withRecord) const {
    std::shared_lock lock(mutex_);
    // An unregistered sender gets this result untouched; a registered one asking for an unknown
    // target gets senderRegistered alone.
    ConnectLookup result;
    const PeerInfo* from = lookup(requester);
    if (from == nullptr || from->publicAddress != sourceNet) return result;
    result.senderRegistered = true;
    if (const PeerInfo* to = lookup(target)) {
        result.target = Endpoint{to->publicAddress, to->publicPort};
        if (withRecord) result.record = *to;
    }
    return result;
}

ClientListBroadcast ClientRegistry::clientList() const {
    std::shared_lock lock(mutex_);
    ClientListBroadcast out;
    if (table_.empty()) return out;
    // The datagram and its destinations are made under one lock, so both describe the same set of
    // sites.
    out.datagram = buildClientList(recordsLocked());
    out.destinations.reserve(table_.count());
    for (const PeerInfo& r : table_) out.destinations.push_back({r.publicAddress, r.publicPort});
    return out;
}

std::vector<Endpoint> ClientRegistry::destinations() const {
    std::shared_lock lock(mutex_);
    std::vector<Endpoint> out;
    out.reserve(table_.count());
    for (const PeerInfo& r : table_) out.push_back({r.publicAddress, r.publicPort});
    return out;
}

std::vector<PeerInfo> ClientRegistry::snapshot() const {
    std::shared_lock lock(mutex_);
    return recordsLocked();
}

// Takes no lock itself: its callers already hold mutex_, and a thread must not lock a shared_mutex
// it already holds.
std::vector<PeerInfo> ClientRegistry::recordsLocked() const {
    std::vector<PeerInfo> records;
    records.reserve(table_.count());
    for (std::size_t i = 0; i < table_.count(); ++i) records.push_back(copyAt(i));
    return records;
}

std::size_t ClientRegistry::count() const {
    std::shared_lock lock(mutex_);
    return table_.count();
}

// seen_ needs no reset, because login stores a time for a position before that position is counted
// in again. Login allowances start afresh.
void ClientRegistry::clear() {
    std::lock_guard lock(mutex_);
    table_.clear();
    index_.clear();
    namesAt_.clear();
    loginWindows_.clear();
}

}  // namespace brisel
