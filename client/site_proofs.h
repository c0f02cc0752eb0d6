// SiteProofs: the site's key and the proofs of its datagrams in a closed community.
//
// With a site key (common/wire/proof.h: the member's secret and the name it is for), every
// datagram to the server carries a proof under the key; a server of an open community ignores
// it. The first server datagram whose proof verifies shows that the community is closed: from
// then on (until the key changes) the engine acts on a server datagram only when its proof
// verifies and its counter is new, and on a peer's only when it verifies under a current link
// secret of that site. The server gives each link a fresh secret (sealed for this site under
// its key) when it forwards a connect request: in the 'p' to the target, in a 'j' to the
// requester. The two newest secrets of a site are current (a new connect request may cross a
// running link); both go when the site leaves the client list. Without a key, or with an open
// server, nothing here changes what the engine sends or takes.
//
// Safe from any thread: one lock, held for a lookup, one MAC and one replay window at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/platform/secure_random.h"
#include "common/wire/bytes.h"
#include "common/wire/peer_info.h"
#include "common/wire/proof.h"
#include "common/wire/replay_window.h"

namespace brisel {

// The largest datagram a site sends (a probe answer, 236 bytes) with its proof, and room to
// spare.
inline constexpr std::size_t kMaxProvenSend = 320;

struct ProvenBytes {
    std::array<std::uint8_t, kMaxProvenSend> bytes{};
    std::size_t length = 0;
    Bytes view() const { return Bytes(bytes.data(), length); }
};

class SiteProofs {
public:
    // A new key (or none) starts over: the community counts as open again until the server
    // proves otherwise, and every link secret goes.
    void setKey(const std::optional<SiteKey>& key);
    std::optional<SiteName> keyName() const;
    bool hasKey() const;
    // A server datagram has proven that the community is closed.
    bool closed() const;

    // The packet as it goes to the server: with its proof when there is a key.
    ProvenBytes toServer(Bytes packet);
    // The packet as it goes to a peer: with its proof under the newest link secret of that site
    // in a closed community, else unchanged.
    ProvenBytes toPeer(const SiteName& peer, Bytes packet);

    enum class Verdict {
        Open,     // taken as it is (no key, or an open community)
        Proven,   // taken without its proof: bodyLength
        Refused,  // dropped
    };
    struct Taken {
        Verdict verdict;
        std::size_t bodyLength = 0;
    };
    // A datagram from the server's endpoint. `unprovenAllowed`: a kind the server sends without
    // a proof ('n', while not logged in).
    Taken fromServer(Bytes datagram, bool unprovenAllowed, std::uint64_t nowUs);
    // A datagram from anywhere else, in a closed community: it must verify under a current link
    // secret of one of `sites` (the site it names, the site linked at its source).
    Taken fromPeer(std::span<const SiteName> sites, Bytes datagram, std::uint64_t nowUs);

    // The link secret sealed for this site in a 'j' or a forwarded 'p' (`sealed`: its 72
    // bytes) becomes the newest of `peer`; false when it does not open under this site's key.
    bool takeLinkSecret(const SiteName& peer, Bytes sealed);
    // A new secret for the link to `peer`, drawn here for a connect request: it becomes the
    // newest of `peer`, and goes to the server sealed under this site's key (the server seals
    // it for the peer). nullopt without a key.
    std::optional<SealedSecret> drawLinkSecret(const SiteName& peer);
    // Only the link secrets of these sites are kept.
    void keepLinksOf(std::span<const SiteName> listed);
    // Whether a current link secret of the site is known.
    bool hasLinkSecret(const SiteName& peer) const;

private:
    struct Keys {
        SiteName name;
        Secret toServer{};
        Secret fromServer{};
        Secret sealing{};
        Secret sealingToServer{};
    };
    struct LinkProof {
        Secret key{};
        ReplayWindow window;
    };
    static constexpr std::size_t kCurrentLinkSecrets = 2;
    // `secret` becomes the newest link secret of `peer` (lock_ held).
    void newestLinkLocked(const SiteName& peer, const Secret& secret);

    mutable std::mutex lock_;
    std::optional<Keys> keys_;
    bool closed_ = false;
    ReplayWindow server_;
    std::map<std::string, std::vector<LinkProof>> links_;  // newest first
    ProofCounter counter_;
};

}  // namespace brisel
