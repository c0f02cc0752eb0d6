// The members of a closed community and the proofs of their datagrams.
//
// A server with a members file (members.txt beside server.txt, mode 0600) admits only the sites
// it names: every datagram from a site carries a proof (common/wire/proof.h) under its own
// secret, and the service acts on nothing that does not verify under the secret of the name it
// carries, nor on a counter it took before. Every datagram the service sends carries a proof
// under the secret of the member it goes to. Without the file the community is open and nothing
// here is used. The operator adds a member (a new secret, handed over once as the site key
// text) and revokes one (its name stays in the file as revoked, so that its site is told so).
//
// The secrets never leave this class except as the one key text add() returns, and the file.
// Locks: a readers-writer lock over the members (shared for every lookup a datagram makes,
// exclusive for the operator's changes and when a member is proven at a new endpoint; a writer
// waiting keeps new readers out), and under it each member's own lock for its replay window.
// A datagram takes the shared lock briefly for its name's key, and again with its member's lock
// for the window; each proof made for a datagram sent takes it once. Every tag is made and
// checked outside the locks, under a copy of the key.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/platform/secure_random.h"
#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/peer_info.h"
#include "common/wire/proof.h"
#include "common/wire/replay_window.h"

namespace brisel {

inline constexpr const char* kMembersFileName = "members.txt";
inline constexpr std::size_t kMaxMembers = 4096;
std::filesystem::path membersPathBeside(const std::filesystem::path& settingsPath);

// One line of the members file: the site key text of a member, or "revoked NAME".
struct MemberRecord {
    SiteName name;
    std::optional<Secret> secret;  // none: revoked
};
std::string formatMembers(const std::vector<MemberRecord>& members);
// nullopt when a line is neither (or a name comes twice, or there are too many).
std::optional<std::vector<MemberRecord>> parseMembers(std::string_view text);

// Why a datagram was not taken (what a refused login is told, in byte 3 of its 'n').
enum class ProofVerdict : std::uint8_t {
    Proven = 0,
    NoProof = 1,   // the datagram carries no proof: a site without a key
    Unknown = 2,   // no member of that name, or the tag does not verify under its secret
    Revoked = 3,   // the member was revoked (told only with a proof under its old key)
    Stale = 4,     // the first counter from the site lies far from this server's clock
    Replayed = 5,  // taken before, or older than every counter kept
    // Revoked, and proven under the member's old key: its site is told with a proven 'n'
    // (byte 3 = Revoked).
    RevokedProven = 6,
};

class MemberProofs {
public:
    enum class LoadResult { Open, Closed, Unreadable, Malformed };
    // The members file: where load() reads and every change is saved.
    void setFile(const std::filesystem::path& path);
    // Reads the members file at `path` (kept for later saves): Open when there is none.
    LoadResult load(const std::filesystem::path& path);
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // The operator's changes; each one is saved at once (false, and nothing changed, when the
    // file cannot be written). add() makes a new secret and returns its site key text
    // (nullopt: the name is a member already, empty, or the list is full); a revoked name is
    // made a member again with a new secret. The first add() closes an open community.
    enum class AddResult { Added, Exists, Full, NotSaved, NoName };
    struct Added {
        AddResult result;
        std::string keyText;  // Added: the site key to hand over
    };
    Added add(const SiteName& name);
    // Revokes a member; false when it is not one (or the file cannot be written).
    bool revoke(const SiteName& name);

    struct MemberState {
        SiteName name;
        bool revoked = false;
        std::optional<UdpEndpoint> endpoint;  // where its latest proven datagram came from
        std::optional<std::uint64_t> lastProvenUs;
    };
    std::vector<MemberState> members() const;

    // The body of a proven datagram from a member (its proof taken off and its counter taken),
    // or why not.
    struct Opened {
        ProofVerdict verdict;
        Bytes body;  // Proven: the datagram without its proof
    };
    Opened open(Bytes datagram, std::uint32_t sourceNet, std::uint16_t sourcePort,
                std::uint64_t nowUs);
    // A datagram that must come from the member `expected` (a relay opening of the slot's
    // receiving site): its proof under that member's key, its counter taken. Unlike open(), it
    // does not move where the member's answers go (its router may give the relay flow a port
    // of its own).
    bool verifyFrom(const SiteName& expected, Bytes datagram, std::uint64_t nowUs);
    // Writes `body` and its proof for the member last proven at the endpoint into `out`;
    // returns the length, or 0 when no member is known there (nothing may go there).
    std::size_t prove(UdpEndpoint to, Bytes body, MutableBytes out);
    // A revoked member's datagram proven under its old key (kept in memory until the server
    // stops) is told so with a proven 'n': writes `body` and its proof into `out` and returns
    // the length, 0 when the old key is not known here (a revocation before a restart).
    std::size_t proveForRevoked(const SiteName& name, Bytes body, MutableBytes out);
    // A link's secret sealed for a member; nullopt when it is not one.
    std::optional<SealedSecret> sealFor(const SiteName& name, const Secret& linkSecret);
    // The link's secret that the member `from` drew and sealed for the server in its connect
    // request (`sealed`: its 72 bytes), sealed for the member `to` (one look at the members for
    // both keys); nullopt when either is not a member or the secret does not open under the
    // key of `from`.
    std::optional<SealedSecret> reseal(const SiteName& from, const SiteName& to, Bytes sealed);

private:
    // A readers-writer lock that lets no reader in while a writer waits (so that the operator's
    // change is not held off by a stream of datagrams); never taken twice by one thread.
    class SharedLock {
    public:
        SharedLock();
        ~SharedLock();
        SharedLock(const SharedLock&) = delete;
        SharedLock& operator=(const SharedLock&) = delete;
        void lock() { pthread_rwlock_wrlock(&lock_); }
        void unlock() { pthread_rwlock_unlock(&lock_); }
        void lock_shared() { pthread_rwlock_rdlock(&lock_); }
        void unlock_shared() { pthread_rwlock_unlock(&lock_); }

    private:
        pthread_rwlock_t lock_;
    };
    // A member's own lock (of its replay window and last proof): copying a member (under the
    // exclusive lock, when nobody holds it) gives a fresh one.
    struct WindowLock {
        WindowLock() = default;
        WindowLock(const WindowLock&) {}
        WindowLock& operator=(const WindowLock&) { return *this; }
        std::mutex mutex;
    };
    struct Member {
        Secret secret{};
        Secret toServer{};
        Secret toSite{};
        Secret sealing{};
        Secret sealingToServer{};
        bool revoked = false;
        bool keys = false;  // the keys above are known (a member, or revoked since the start)
        std::optional<UdpEndpoint> endpoint;
        mutable WindowLock windowLock;  // the two below, under the shared lock
        ReplayWindow window;
        std::optional<std::uint64_t> lastProvenUs;
    };
    static Member memberOf(const std::optional<Secret>& secret);
    static std::uint64_t keyOf(UdpEndpoint e) {
        return (std::uint64_t{e.addressNet} << 16) | e.port;
    }
    bool saveLocked() const;
    // Where a datagram's member was found before its tag was checked: the member's place in
    // the map and its keys, good while `generation` is the map's (load() and add() start a new
    // one).
    struct Found {
        Member* member = nullptr;
        std::uint64_t generation = 0;
    };
    // The site-to-server key of the member `name` (also when revoked, while its keys are
    // known) and where it is; no member when there is none.
    Found keyOf(const SiteName& name, Secret& key);
    // The member found before; when the members changed since, the member looked up again and
    // the datagram's tag checked once more under its key as it is now (a revoked name may have
    // been given a new secret meanwhile). nullptr when it is gone, its keys are not known, or
    // the tag does not verify under them. Under the lock (either way).
    Member* again(const SiteName& name, const Found& found, Bytes datagram);
    // The member `name` (under either lock), nullptr when there is none.
    Member* findLocked(std::string_view name) const;

    mutable SharedLock lock_;
    std::filesystem::path path_;
    // Found by string_view; a member stays at its place in the map until load() clears it.
    std::map<std::string, Member, std::less<>> members_;
    // The same members by name, a hash lookup for each datagram (views of the map's keys).
    std::unordered_map<std::string_view, Member*> byName_;
    std::unordered_map<std::uint64_t, Member*> byEndpoint_;
    std::uint64_t generation_ = 0;  // counts the loads and additions
    std::atomic<bool> closed_{false};
    bool broken_ = false;  // the file could not be read: closed, and never written over
    ProofCounter counter_;
};

}  // namespace brisel
