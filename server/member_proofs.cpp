/*
 * Keeps the members of a closed community in memory and in a text file, and checks, makes and
 * seals with their keys. The map members_ owns the entries; byName_ and byEndpoint_ point into it
 * and change with it under the exclusive lock. A datagram is looked up under the shared lock, has
 * its tag checked with no lock held, and is then matched to its member again through a generation
 * number, because load() or add() may have run in between. An operator's change is made in memory
 * first, then saved, and undone if the save fails.
 */
#include "server/member_proofs.h"

#include <sodium.h>

#include <algorithm>
#include <shared_mutex>

#include "common/platform/file_io.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

// The trailing space is part of the match. A line "revoked " is trimmed to seven characters first,
// so it fails this eight-character prefix and is tried as a site key instead.
constexpr std::string_view kRevoked = "revoked ";
// Leaves an average of 128 bytes a line for a full list: 4096 members * 128 = 524288.
constexpr std::size_t kMaxMembersFileBytes = 512 * 1024;

// Takes off line ends and spaces at the back only. A line that starts with a space keeps it, so "
// # note" is not seen as a comment.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::filesystem::path membersPathBeside(const std::filesystem::path& settingsPath) {
    return settingsPath.parent_path() / kMembersFileName;
}

std::string formatMembers(const std::vector<MemberRecord>& members) {
    std::string text =
        "# The members of this server's closed community: the site key of each member, or\n"
        "# \"revoked NAME\". Kept by the server (site-add, site-remove); never share this file.\n";
    for (const MemberRecord& m : members) {
        if (m.secret) {
            text += siteKeyText(SiteKey{m.name, *m.secret});
        } else {
            text += kRevoked;
            text += m.name.view();
        }
        text += '\n';
    }
    return text;
}

// All or nothing: one bad line rejects the whole text, so no partial list is ever returned. Empty
// text, or text with comments only, gives an empty list, which is not the same as nullopt.
std::optional<std::vector<MemberRecord>> parseMembers(std::string_view text) {
    std::vector<MemberRecord> members;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // On a last line without a newline, end is npos and substr takes all that is left; the
        // next line then empties text, which ends the loop.
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        MemberRecord record;
        if (line.substr(0, kRevoked.size()) == kRevoked) {
            const std::string_view name = line.substr(kRevoked.size());
            // The length is checked before SiteName is built from the text, so an overlong name
            // rejects the file here.
            if (name.empty() || name.size() > SiteName::kMaxLength) return std::nullopt;
            record.name = SiteName(name);
        } else {
            const std::optional<SiteKey> key = parseSiteKey(line);
            if (!key) return std::nullopt;
            record.name = key->name;
            record.secret = key->secret;
        }
        // A name may stand once in the whole file, so a site key line and a revoked line for one
        // name also clash. The scan is quadratic, about 8.4 million comparisons for 4096 names,
        // and runs only when a file is parsed.
        const bool twice = std::any_of(members.begin(), members.end(), [&](const MemberRecord& m) {
            return m.name == record.name;
        });
        // Tested before the push: the 4096th record is still taken, the 4097th rejects the file.
        if (twice || members.size() == kMaxMembers) return std::nullopt;
        members.push_back(record);
    }
    return members;
}

MemberProofs::SharedLock::SharedLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // With this kind a thread that already holds the lock shared and asks for it again can block
    // behind a waiting writer for good. Hence helpers such as findLocked() and again() take no
    // lock themselves.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

MemberProofs::SharedLock::~SharedLock() {
    pthread_rwlock_destroy(&lock_);
}

// Derives the four purpose keys once, so that no datagram pays for it. The result is either
// revoked without keys or active with keys, never neither; code that has ruled out revoked
// therefore needs no look at keys.
MemberProofs::Member MemberProofs::memberOf(const std::optional<Secret>& secret) {
    Member m;
    if (!secret) {
        m.revoked = true;
        return m;
    }
    m.keys = true;
    m.secret = *secret;
    m.toServer = purposeKey(*secret, KeyPurpose::SiteToServer);
    m.toSite = purposeKey(*secret, KeyPurpose::ServerToSite);
    m.sealing = purposeKey(*secret, KeyPurpose::Sealing);
    m.sealingToServer = purposeKey(*secret, KeyPurpose::SealingToServer);
    return m;
}

void MemberProofs::setFile(const std::filesystem::path& path) {
    std::lock_guard lock(lock_);
    path_ = path;
}

MemberProofs::LoadResult MemberProofs::load(const std::filesystem::path& path) {
    std::lock_guard lock(lock_);
    path_ = path;
    const StateFileContents contents = readStateFile(path, kMaxMembersFileBytes);
    // Makes every Found handed out earlier stale: its pointer leads into the entries cleared
    // below, and again() must not follow it.
    ++generation_;
    members_.clear();
    // Both indexes hold pointers to the map's entries, and this one also views of its key strings,
    // so neither may outlive the clear of members_.
    byName_.clear();
    byEndpoint_.clear();
    // A file that is there but cannot be taken closes the community with nobody in it.
    const auto broken = [&](LoadResult result) {
        broken_ = true;
        closed_.store(true, std::memory_order_release);
        return result;
    };
    switch (contents.status) {
        case StateFileRead::Missing: return LoadResult::Open;
        case StateFileRead::Unreadable: return broken(LoadResult::Unreadable);
        case StateFileRead::TooLarge: return broken(LoadResult::Malformed);
        case StateFileRead::Read: break;
    }
    const std::optional<std::vector<MemberRecord>> records = parseMembers(contents.text);
    if (!records) return broken(LoadResult::Malformed);
    for (const MemberRecord& r : *records) members_.emplace(r.name.str(), memberOf(r.secret));
    // Bound by reference, as the view must be of the map's own key; map entries do not move when
    // others are added, so the pointers last.
    for (auto& [name, m] : members_) byName_[name] = &m;
    // A file that parses closes the community even when it names nobody.
    closed_.store(true, std::memory_order_release);
    return LoadResult::Closed;
}

// Writes the whole list anew, in the name order of the map; the caller holds the exclusive lock.
// While broken_ is set it refuses, so add() answers NotSaved and revoke() false.
bool MemberProofs::saveLocked() const {
    if (broken_) return false;
    std::vector<MemberRecord> records;
    records.reserve(members_.size());
    for (const auto& [name, m] : members_) {
        MemberRecord r{SiteName(name), std::nullopt};
        if (!m.revoked) r.secret = m.secret;  // a revoked member's secret is never written
        records.push_back(r);
    }
    std::string text = formatMembers(records);
    const bool saved = replaceStateFile(path_, text);
    // The text holds the members' secrets in the clear. sodium_memzero is used because a compiler
    // may drop a plain memset on memory about to be freed.
    sodium_memzero(text.data(), text.size());
    return saved;
}

MemberProofs::Added MemberProofs::add(const SiteName& name) {
    if (name.empty()) return {AddResult::NoName, {}};
    std::lock_guard lock(lock_);
    const auto found = members_.find(name.view());
    if (found != members_.end() && !found->second.revoked) return {AddResult::Exists, {}};
    // Only a new name needs a free place: with 4096 entries a revoked name can still be given a
    // new secret.
    if (found == members_.end() && members_.size() >= kMaxMembers) return {AddResult::Full, {}};
    const Secret secret = randomSecret();
    std::optional<Member> before;
    if (found != members_.end()) before = found->second;
    // A datagram whose tag was checked under the old key must not pass as the new member's. The
    // new number makes again() check it once more under the new key.
    ++generation_;
    // Replaces the entry whole, so the new secret starts with an empty replay window and no
    // endpoint. No entry of byEndpoint_ is left behind, since revoke() removed it.
    members_[name.str()] = memberOf(secret);
    const auto added = members_.find(name.view());
    // The view is taken from the map's key, not from the name passed in, which may be gone after
    // the call.
    byName_[added->first] = &added->second;
    if (!saveLocked()) {
        if (before) {
            members_[name.str()] = *before;
        } else {
            // The index goes first, because its key is a view of the string that the next line
            // frees.
            byName_.erase(name.view());
            members_.erase(name.str());
        }
        return {AddResult::NotSaved, {}};
    }
    closed_.store(true, std::memory_order_release);
    return {AddResult::Added, siteKeyText(SiteKey{name, secret})};
}

// The generation stays as it is: the entry keeps its place and its keys, so a Found remains good.
// Whoever gets a member back from again() must therefore look at revoked as well.
bool MemberProofs::revoke(const SiteName& name) {
    std::lock_guard lock(lock_);
    const auto found = members_.find(name.view());
    if (found == members_.end() || found->second.revoked) return false;
    // A full copy, replay window included, so that a failed save can put everything back.
    const Member before = found->second;
    if (before.endpoint) byEndpoint_.erase(keyOf(*before.endpoint));
    // Its keys stay in memory (never in the file), so that its site can be told, provably,
    // that it was revoked; nothing it sends is taken any more.
    found->second.revoked = true;
    found->second.endpoint.reset();
    if (!saveLocked()) {
        found->second = before;
        if (before.endpoint) byEndpoint_[keyOf(*before.endpoint)] = &found->second;
        return false;
    }
    return true;
}

std::vector<MemberProofs::MemberState> MemberProofs::members() const {
    std::shared_lock lock(lock_);
    std::vector<MemberState> states;
    states.reserve(members_.size());
    for (const auto& [name, m] : members_) {
        // lastProvenUs is written under the shared lock plus this one, so the shared lock alone
        // would not keep it still. The endpoint changes only under the exclusive lock.
        std::lock_guard window(m.windowLock.mutex);
        states.push_back({SiteName(name), m.revoked, m.endpoint, m.lastProvenUs});
    }
    return states;
}

// Also returns revoked members, so each caller has to check for that.
MemberProofs::Member* MemberProofs::findLocked(std::string_view name) const {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second;
}

MemberProofs::Found MemberProofs::keyOf(const SiteName& name, Secret& key) {
    // Only a datagram proven under a revoked member's old key learns that it was revoked; to
    // anyone else (and after a restart, when the old key is gone) the name is unknown, so that
    // nobody learns which names were members.
    std::shared_lock lock(lock_);
    Member* const m = findLocked(name.view());
    if (m == nullptr || !m->keys) return {};
    key = m->toServer;
    return {m, generation_};
}

MemberProofs::Member* MemberProofs::again(const SiteName& name, const Found& found,
                                          Bytes datagram) {
    // Example: found at generation 5, then add() makes it 6. The pointer is not used; the name is
    // looked up anew and the tag checked under the present key.
    if (found.generation == generation_) return found.member;
    Member* const m = findLocked(name.view());
    if (m == nullptr || !m->keys || !openProof(datagram, m->toServer)) return nullptr;
    return m;
}

MemberProofs::Opened MemberProofs::open(Bytes datagram, std::uint32_t sourceNet,
                                        std::uint16_t sourcePort, std::uint64_t nowUs) {
    // Every proven datagram is longer than the open community's shortest by its proof.
    if (datagram.size() < kMinPacketLength + kProofSize) return {ProofVerdict::NoProof, {}};
    const std::optional<SiteName> name =
        SiteName::decode(datagram.subspan(kPeerInfoOffset, SiteName::kFieldSize));
    if (!name || name->empty()) return {ProofVerdict::Unknown, {}};
    // The tag is checked outside the lock, under a copy of the key: the threads of the service
    // hold the lock only for the lookups and the replay window.
    Secret key{};
    const Found found = keyOf(*name, key);
    if (found.member == nullptr) return {ProofVerdict::Unknown, {}};
    const std::optional<ProvenDatagram> proven = openProof(datagram, key);
    // Wiped before the result is looked at, so that the failing path leaves no key behind either.
    sodium_memzero(key.data(), key.size());
    if (!proven) return {ProofVerdict::Unknown, {}};
    const UdpEndpoint from{sourceNet, sourcePort};
    {
        std::shared_lock lock(lock_);
        Member* const member = again(*name, found, datagram);
        if (member == nullptr) return {ProofVerdict::Unknown, {}};
        Member& m = *member;
        std::lock_guard window(m.windowLock.mutex);
        // Reached only with a verified tag, so a datagram that proves nothing cannot use up a
        // counter or move the window.
        switch (m.window.take(proven->counter, nowUs)) {
            case ReplayWindow::Verdict::Taken: break;
            // A revoked member's site is told once per counter, never that its clock is off.
            case ReplayWindow::Verdict::Stale:
                return {m.revoked ? ProofVerdict::Replayed : ProofVerdict::Stale, {}};
            case ReplayWindow::Verdict::Replayed:
            case ReplayWindow::Verdict::TooOld: return {ProofVerdict::Replayed, {}};
        }
        // Proven under a revoked member's old key: told, never acted on.
        if (m.revoked) return {ProofVerdict::RevokedProven, {}};
        m.lastProvenUs = nowUs;
        // Where it was proven last time: the usual case, nothing to move.
        if (m.endpoint == from) return {ProofVerdict::Proven, proven->body};
    }
    // Proven at a new endpoint: its answers go there from now on (looked up again, as the
    // operator may have changed the members meanwhile).
    std::unique_lock lock(lock_);
    // The shared lock had to be released first, as a thread waiting for the exclusive lock while
    // holding it shared would wait for itself. The counter is already taken and is not taken again
    // here.
    Member* const member = again(*name, found, datagram);
    if (member == nullptr) return {ProofVerdict::Unknown, {}};
    Member& m = *member;
    // The member may have been revoked between the two locks; giving it an endpoint now would let
    // prove() answer it.
    if (m.revoked) return {ProofVerdict::RevokedProven, {}};
    // Another thread may have made the same move meanwhile. Below, the map and the members'
    // endpoint fields are changed together, so that each endpoint leads to one member and that
    // member names it back.
    if (m.endpoint != from) {
        if (m.endpoint) byEndpoint_.erase(keyOf(*m.endpoint));
        // An endpoint another member was last proven at is this member's now (a router gave
        // the port anew).
        if (const auto other = byEndpoint_.find(keyOf(from)); other != byEndpoint_.end()) {
            other->second->endpoint.reset();
        }
        byEndpoint_[keyOf(from)] = &m;
        m.endpoint = from;
    }
    return {ProofVerdict::Proven, proven->body};
}

// Shares the replay window with open(), so a datagram taken by one is refused by the other. It
// leaves lastProvenUs alone.
bool MemberProofs::verifyFrom(const SiteName& expected, Bytes datagram, std::uint64_t nowUs) {
    if (datagram.size() < kMinPacketLength + kProofSize) return false;
    const std::optional<SiteName> name =
        SiteName::decode(datagram.subspan(kPeerInfoOffset, SiteName::kFieldSize));
    if (!name || *name != expected) return false;
    Secret key{};
    const Found found = keyOf(*name, key);
    if (found.member == nullptr) return false;
    const std::optional<ProvenDatagram> proven = openProof(datagram, key);
    sodium_memzero(key.data(), key.size());
    if (!proven) return false;
    std::shared_lock lock(lock_);
    Member* const m = again(*name, found, datagram);
    if (m == nullptr || m->revoked) return false;
    std::lock_guard window(m->windowLock.mutex);
    return m->window.take(proven->counter, nowUs) == ReplayWindow::Verdict::Taken;
}

// Finds the member by address alone. revoke() removes the address, so a revoked member gets 0 here
// and is answered through proveForRevoked().
std::size_t MemberProofs::prove(UdpEndpoint to, Bytes body, MutableBytes out) {
    if (out.size() < body.size() + kProofSize) return 0;
    Secret key{};
    {
        std::shared_lock lock(lock_);
        const auto at = byEndpoint_.find(keyOf(to));
        if (at == byEndpoint_.end()) return 0;
        key = at->second->toSite;
    }
    // The body has to be in place before writeProof() runs on the buffer. As std::copy goes
    // forward, out must not begin inside body.
    std::copy(body.begin(), body.end(), out.begin());
    const std::size_t length = writeProof(out, body.size(), key, counter_.next());
    sodium_memzero(key.data(), key.size());
    return length;
}

std::size_t MemberProofs::proveForRevoked(const SiteName& name, Bytes body, MutableBytes out) {
    if (out.size() < body.size() + kProofSize) return 0;
    Secret key{};
    {
        std::shared_lock lock(lock_);
        const Member* const m = findLocked(name.view());
        // A member read from the file as revoked has no keys and gives 0, as does one that is not
        // revoked.
        if (m == nullptr || !m->revoked || !m->keys) return 0;
        key = m->toSite;
    }
    std::copy(body.begin(), body.end(), out.begin());
    const std::size_t length = writeProof(out, body.size(), key, counter_.next());
    sodium_memzero(key.data(), key.size());
    return length;
}

std::optional<SealedSecret> MemberProofs::sealFor(const SiteName& name,
                                                  const Secret& linkSecret) {
    Secret key{};
    {
        std::shared_lock lock(lock_);
        const Member* const m = findLocked(name.view());
        if (m == nullptr || m->revoked) return std::nullopt;
        key = m->sealing;
    }
    const SealedSecret sealed = sealSecret(linkSecret, key, batchedNonce());
    sodium_memzero(key.data(), key.size());
    return sealed;
}

std::optional<SealedSecret> MemberProofs::reseal(const SiteName& from, const SiteName& to,
                                                 Bytes sealed) {
    Secret fromKey{};
    Secret toKey{};
    {
        std::shared_lock lock(lock_);
        const Member* const a = findLocked(from.view());
        const Member* const b = findLocked(to.view());
        // The sender's key is needed to open the secret and the receiver's to seal it, so one
        // revoked side is enough to refuse.
        if (a == nullptr || a->revoked || !a->keys || b == nullptr || b->revoked) {
            return std::nullopt;
        }
        fromKey = a->sealingToServer;
        toKey = b->sealing;
    }
    std::optional<Secret> secret = openSealedSecret(sealed, fromKey);
    sodium_memzero(fromKey.data(), fromKey.size());
    std::optional<SealedSecret> resealed;
    if (secret) {
        resealed = sealSecret(*secret, toKey, batchedNonce());
        // Between opening and sealing again the link's secret lies here in the clear. It is wiped
        // at once, and toKey below is wiped whether or not the opening worked.
        sodium_memzero(secret->data(), secret->size());
    }
    sodium_memzero(toKey.data(), toKey.size());
    return resealed;
}

}  // namespace brisel
