/*
 * Adds keyed proofs to outgoing datagrams and checks them on incoming ones, with keys derived from
 * the site key for the server and from link secrets for peers. setKey begins in the open state;
 * fromServer switches to closed on the first proof that verifies, and only then do toPeer and
 * fromPeer use the secrets that takeLinkSecret and drawLinkSecret have stored. One mutex guards
 * the keys, the closed flag, the replay windows and the links.
 */
#include "client/site_proofs.h"

#include <sodium.h>

#include <algorithm>

#include "common/platform/secure_random.h"

namespace brisel {

namespace {

ProvenBytes unchanged(Bytes packet) {
    ProvenBytes out;
    // The limit keeps the copy inside the fixed array: of a 400-byte packet the first 320 bytes
    // would be taken.
    out.length = std::min(packet.size(), out.bytes.size());
    std::copy_n(packet.begin(), out.length, out.bytes.begin());
    return out;
}

ProvenBytes withProof(Bytes packet, const Secret& key, std::uint64_t counter) {
    // The proof has to fit in the buffer behind the packet, so the sum is checked before anything
    // is copied.
    if (packet.size() + kProofSize > kMaxProvenSend) return unchanged(packet);
    ProvenBytes out;
    std::copy(packet.begin(), packet.end(), out.bytes.begin());
    out.length = writeProof(out.bytes, packet.size(), key, counter);
    return out;
}

}  // namespace

void SiteProofs::setKey(const std::optional<SiteKey>& key) {
    std::lock_guard lock(lock_);
    keys_.reset();
    if (key) {
        // Each direction has its own key: toServer proves what is sent and fromServer checks what
        // arrives. In the same way sealing opens secrets that come from the server, and
        // sealingToServer seals those drawn here.
        keys_ = Keys{key->name, purposeKey(key->secret, KeyPurpose::SiteToServer),
                     purposeKey(key->secret, KeyPurpose::ServerToSite),
                     purposeKey(key->secret, KeyPurpose::Sealing),
                     purposeKey(key->secret, KeyPurpose::SealingToServer)};
    }
    closed_ = false;
    // Counters seen under the old key say nothing about the new one; a window carried over could
    // refuse fresh datagrams.
    server_ = ReplayWindow();
    links_.clear();
}

std::optional<SiteName> SiteProofs::keyName() const {
    std::lock_guard lock(lock_);
    if (!keys_) return std::nullopt;
    return keys_->name;
}

bool SiteProofs::hasKey() const {
    std::lock_guard lock(lock_);
    return keys_.has_value();
}

bool SiteProofs::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

ProvenBytes SiteProofs::toServer(Bytes packet) {
    Secret key{};
    {
        std::lock_guard lock(lock_);
        if (!keys_) return unchanged(packet);
        // The key is copied so that the proof can be computed after the lock is released, even if
        // setKey replaces keys_ meanwhile.
        key = keys_->toServer;
    }
    const ProvenBytes out = withProof(packet, key, counter_.next());
    // sodium_memzero wipes the copy; a plain memset on a local about to die could be optimised
    // away.
    sodium_memzero(key.data(), key.size());
    return out;
}

ProvenBytes SiteProofs::toPeer(const SiteName& peer, Bytes packet) {
    Secret key{};
    {
        std::lock_guard lock(lock_);
        if (!closed_) return unchanged(packet);
        const auto found = links_.find(peer.str());
        if (found == links_.end() || found->second.empty()) return unchanged(packet);
        // Sending uses the newest secret alone, while fromPeer accepts each current one, so a peer
        // still on the older secret is understood.
        key = found->second.front().key;
    }
    const ProvenBytes out = withProof(packet, key, counter_.next());
    sodium_memzero(key.data(), key.size());
    return out;
}

SiteProofs::Taken SiteProofs::fromServer(Bytes datagram, bool unprovenAllowed,
                                         std::uint64_t nowUs) {
    std::lock_guard lock(lock_);
    if (!keys_) return {Verdict::Open, datagram.size()};
    const std::optional<ProvenDatagram> proven = openProof(datagram, keys_->fromServer);
    if (!proven) {
        // Without a valid proof a datagram passes a closed community only if the caller allows it,
        // and then as Open with its full length.
        if (closed_ && !unprovenAllowed) return {Verdict::Refused, 0};
        return {Verdict::Open, datagram.size()};
    }
    // Proven under this site's key: the community is closed, whatever the counter says.
    closed_ = true;
    if (server_.take(proven->counter, nowUs) != ReplayWindow::Verdict::Taken) {
        return {Verdict::Refused, 0};
    }
    return {Verdict::Proven, proven->body.size()};
}

SiteProofs::Taken SiteProofs::fromPeer(std::span<const SiteName> sites, Bytes datagram,
                                       std::uint64_t nowUs) {
    std::lock_guard lock(lock_);
    if (!closed_) return {Verdict::Open, datagram.size()};
    for (const SiteName& site : sites) {
        const auto found = links_.find(site.str());
        if (found == links_.end()) continue;
        for (LinkProof& link : found->second) {
            const std::optional<ProvenDatagram> proven = openProof(datagram, link.key);
            // A failed proof may only mean that the other current secret was used, so the search
            // goes on.
            if (!proven) continue;
            // Each secret has its own window. A proof that verifies with a counter the window does
            // not take ends the search at once.
            if (link.window.take(proven->counter, nowUs) != ReplayWindow::Verdict::Taken) {
                return {Verdict::Refused, 0};
            }
            return {Verdict::Proven, proven->body.size()};
        }
    }
    return {Verdict::Refused, 0};
}

bool SiteProofs::takeLinkSecret(const SiteName& peer, Bytes sealed) {
    std::lock_guard lock(lock_);
    if (!keys_ || peer.empty()) return false;
    std::optional<Secret> secret = openSealedSecret(sealed, keys_->sealing);
    // The links are changed only after the secret has opened, so a bad seal cannot push out a
    // current one.
    if (!secret) return false;
    newestLinkLocked(peer, *secret);
    sodium_memzero(secret->data(), secret->size());
    return true;
}

std::optional<SealedSecret> SiteProofs::drawLinkSecret(const SiteName& peer) {
    std::lock_guard lock(lock_);
    if (!keys_ || peer.empty()) return std::nullopt;
    Secret secret = randomSecret();
    newestLinkLocked(peer, secret);
    const SealedSecret sealed = sealSecret(secret, keys_->sealingToServer, randomNonce());
    sodium_memzero(secret.data(), secret.size());
    return sealed;
}

void SiteProofs::newestLinkLocked(const SiteName& peer, const Secret& secret) {
    std::vector<LinkProof>& current = links_[peer.str()];
    LinkProof link;
    link.key = purposeKey(secret, KeyPurpose::Link);
    current.insert(current.begin(), link);
    // With B and A current, adding C gives C, B, A, and the resize drops A, the oldest.
    if (current.size() > kCurrentLinkSecrets) current.resize(kCurrentLinkSecrets);
}

void SiteProofs::keepLinksOf(std::span<const SiteName> listed) {
    std::lock_guard lock(lock_);
    for (auto it = links_.begin(); it != links_.end();) {
        const bool kept = std::any_of(listed.begin(), listed.end(),
                                      [&](const SiteName& s) { return s.view() == it->first; });
        // erase returns the next element, which keeps the loop valid. An empty list of sites
        // removes every link.
        it = kept ? std::next(it) : links_.erase(it);
    }
}

bool SiteProofs::hasLinkSecret(const SiteName& peer) const {
    std::lock_guard lock(lock_);
    const auto found = links_.find(peer.str());
    return found != links_.end() && !found->second.empty();
}

}  // namespace brisel
