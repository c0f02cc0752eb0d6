// The client in a closed community: with a site key it proves what it sends to the server, and
// once the server has proven itself it acts only on proven server datagrams and on peers'
// datagrams proven under the link's secret the server sealed for it.
#include <gtest/gtest.h>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "client/site_proofs.h"
#include "common/platform/secure_random.h"
#include "common/wire/proof.h"
#include "tests/unit/link_engine_harness.h"

namespace brisel::test {
namespace {

// What the server and a peer know: the site's secret, the peer's secret, a link's secret.
struct Keys {
    Secret site = randomSecret();
    Secret peerSite = randomSecret();
    Secret link = randomSecret();
    ProofCounter serverCounter;
    ProofCounter peerCounter;

    std::vector<std::uint8_t> fromServer(Bytes body) {
        return proven(body, purposeKey(site, KeyPurpose::ServerToSite), serverCounter.next());
    }
    std::vector<std::uint8_t> fromPeer(Bytes body) {
        return proven(body, purposeKey(link, KeyPurpose::Link), peerCounter.next());
    }
    static std::vector<std::uint8_t> proven(Bytes body, const Secret& key, std::uint64_t n) {
        std::vector<std::uint8_t> out(body.begin(), body.end());
        out.resize(body.size() + kProofSize);
        writeProof(out, body.size(), key, n);
        return out;
    }
    SealedSecret sealedForSite() const {
        return sealSecret(link, purposeKey(site, KeyPurpose::Sealing), randomNonce());
    }
};

class ClosedClient : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        engine.setSiteKey(SiteKey{SiteName("SiteA"), keys.site});
        startLogin();
        sendFrom(server, keys.fromServer(build(Opcode::LoginAccepted, 0, registeredOwn())));
        ASSERT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS).size(), 1u);
        ASSERT_TRUE(engine.closedCommunity());
        own = registeredOwn();
        b = site("SiteB", kPeerAddress, peer.port());
        b.gatewayTag = {9, 9, 9, 9};
        b.deviceAddress = kPeerAddress;
        b.enginePort = peer.port();
        sendFrom(server, keys.fromServer(buildClientList(std::vector<PeerInfo>{own, b})));
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    }
    // The server forwards B's connect request (LAN path) with the link's secret sealed for this
    // site: this site probes B's LAN address once, proven under the link's secret.
    void linkRequestFromB() {
        const std::size_t probes = owner.sent('l').size();
        const auto forwarded = withSealedSecret(build(Opcode::ConnectRequest, kReachModeLan, b),
                                                keys.sealedForSite());
        sendFrom(server, keys.fromServer(forwarded));
        ASSERT_EQ(owner.waitForSent('l', probes + 1).size(), probes + 1);
    }
    // A proven link keep-alive from B's link: its answer shows every datagram before it was
    // handled.
    void syncWithB() {
        const std::size_t answers = owner.sent('{').size();
        sendFrom(peer, keys.fromPeer(build(Opcode::LinkKeepAlive, 0, b)));
        ASSERT_EQ(owner.waitForSent('{', answers + 1).size(), answers + 1);
    }

    Keys keys;
    PeerInfo own;
    PeerInfo b;
};

TEST_F(ClosedClient, WhatGoesToTheServerIsProvenUnderTheSitesKey) {
    const std::vector<SentPacket> logins = owner.sent('e');
    ASSERT_EQ(logins.size(), 1u);
    ASSERT_EQ(logins[0].bytes.size(), 120u + kProofSize);
    const auto opened =
        openProof(logins[0].bytes, purposeKey(keys.site, KeyPurpose::SiteToServer));
    ASSERT_TRUE(opened);
    EXPECT_EQ(readPeerInfo(opened->body)->name, SiteName("SiteA"));
    // Not under the other direction's key: sent back, it would not pass as the server's.
    EXPECT_FALSE(openProof(logins[0].bytes, purposeKey(keys.site, KeyPurpose::ServerToSite)));
}

TEST_F(ClosedClient, ServerDatagramsCountOnlyWhenProvenAndNew) {
    // A forwarded connect request (with a good seal) makes this site probe B's LAN address:
    // what it does is the sign that the request was taken.
    const auto forwarded =
        withSealedSecret(build(Opcode::ConnectRequest, kReachModeLan, b), keys.sealedForSite());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case ignored[] = {
        {"no proof", {forwarded.begin(), forwarded.end()}},
        {"another site's key",
         Keys::proven(forwarded, purposeKey(keys.peerSite, KeyPurpose::ServerToSite), 1)},
        {"this site's key, the other direction",
         Keys::proven(forwarded, purposeKey(keys.site, KeyPurpose::SiteToServer), 2)},
    };
    for (const Case& k : ignored) sendFrom(server, k.bytes);
    const std::vector<std::uint8_t> proven = keys.fromServer(forwarded);
    sendFrom(server, proven);
    ASSERT_EQ(owner.waitForSent('l').size(), 1u);
    // Recorded and sent again: nothing; a new one is taken.
    sendFrom(server, proven);
    sendFrom(server, keys.fromServer(forwarded));
    ASSERT_GE(owner.waitForSent('l', 2).size(), 2u);
    std::this_thread::sleep_for(200ms);  // a probe of a taken replay would have gone by now
    EXPECT_EQ(owner.sent('l').size(), 2u);
}

TEST_F(ClosedClient, APeersDatagramCountsOnlyUnderTheLinksSecret) {
    // Before the server handed out a secret for B, nothing B sends is taken.
    sendFrom(peer, keys.fromPeer(build(Opcode::Probe, 0, b)));
    linkRequestFromB();
    const SentPacket probe = owner.sent('l').back();
    ASSERT_EQ(probe.bytes.size(), 120u + kProofSize);
    EXPECT_TRUE(openProof(probe.bytes, purposeKey(keys.link, KeyPurpose::Link)));
    EXPECT_TRUE(owner.sent('m').empty());

    const auto plainProbe = build(Opcode::Probe, 0, b);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case ignored[] = {
        {"no tag", {plainProbe.begin(), plainProbe.end()}},
        {"a wrong link key",
         Keys::proven(plainProbe, purposeKey(keys.peerSite, KeyPurpose::Link), 7)},
        {"the site's own key instead of the link's",
         Keys::proven(plainProbe, purposeKey(keys.site, KeyPurpose::SiteToServer), 8)},
    };
    for (const Case& k : ignored) sendFrom(peer, k.bytes);
    const std::vector<std::uint8_t> good = keys.fromPeer(plainProbe);
    sendFrom(peer, good);
    const auto answers = owner.waitForSent('m');
    ASSERT_EQ(answers.size(), 1u);  // the proven probe's answer alone
    EXPECT_EQ(answers[0].bytes.size(), 236u + kProofSize);
    EXPECT_TRUE(openProof(answers[0].bytes, purposeKey(keys.link, KeyPurpose::Link)));
    // The proven probe once more, recorded and sent again: no second answer.
    sendFrom(peer, good);
    syncWithB();
    EXPECT_EQ(owner.sent('m').size(), 1u);
}

// A connect request in a closed community carries a new secret for the link, drawn by the site
// and sealed for the server under the site's own key (the server seals it for the peer): the
// site has the secret at once, so a probe the peer proves under it is answered, with no 'j'.
TEST_F(ClosedClient, AConnectRequestCarriesTheLinksNewSecretSealedForTheServer) {
    engine.connect(b.name);
    ASSERT_GE(owner.waitForSent('p').size(), 1u);
    const SentPacket request = owner.sent('p').back();  // the newest, should the site repeat it
    const auto opened =
        openProof(request.bytes, purposeKey(keys.site, KeyPurpose::SiteToServer));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->body.size(), kConnectRequestWithSecretSize);
    EXPECT_EQ(readTargetName(opened->body), b.name);
    const std::optional<Bytes> sealed = readRequestersSecret(opened->body);
    ASSERT_TRUE(sealed);
    // Sealed in the site's direction only: as if from the server, it would not open.
    EXPECT_FALSE(openSealedSecret(*sealed, purposeKey(keys.site, KeyPurpose::Sealing)));
    const std::optional<Secret> drawn =
        openSealedSecret(*sealed, purposeKey(keys.site, KeyPurpose::SealingToServer));
    ASSERT_TRUE(drawn);

    keys.link = *drawn;  // what the server sealed for B
    sendFrom(peer, keys.fromPeer(build(Opcode::Probe, 0, b)));
    const auto answers = owner.waitForSent('m');
    ASSERT_GE(answers.size(), 1u);
    EXPECT_TRUE(openProof(answers.back().bytes, purposeKey(keys.link, KeyPurpose::Link)));
}

TEST_F(ClosedClient, AStrangerIsAnsweredNothing) {
    linkRequestFromB();
    sendFrom(stranger, build(Opcode::LinkKeepAlive, 0, site("SiteZ", kStrangerAddress, 1)));
    sendFrom(stranger, build(Opcode::LinkKeepAlive, 0, b));  // under B's name, unproven
    syncWithB();
    const std::vector<SentPacket> answers = owner.sent('{');
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].addressNet, kPeerAddress);
}

TEST_F(ClosedClient, ASiteThatLeavesTheListTakesItsLinkSecretsAlong) {
    linkRequestFromB();
    sendFrom(server, keys.fromServer(buildClientList(std::vector<PeerInfo>{own})));
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    sendFrom(server, keys.fromServer(buildClientList(std::vector<PeerInfo>{own, b})));
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 3).size(), 3u);
    // The old link's proof is no longer taken: the probe is not answered.
    sendFrom(peer, keys.fromPeer(build(Opcode::Probe, 0, b)));
    linkRequestFromB();  // a new secret (the same bytes here) brings it back
    EXPECT_TRUE(owner.sent('m').empty());  // the probe before it was handled, unanswered
    sendFrom(peer, keys.fromPeer(build(Opcode::Probe, 0, b)));
    ASSERT_EQ(owner.waitForSent('m').size(), 1u);
}

TEST(SiteProofsOpen, AnOpenServerIsTakenAsItIsEvenWithAKey) {
    SiteProofs proofs;
    const Secret secret = randomSecret();
    proofs.setKey(SiteKey{SiteName("SiteA"), secret});
    const auto g = build(Opcode::LoginAccepted, 0, PeerInfo{});
    const SiteProofs::Taken taken = proofs.fromServer(g, false, realTimeUs());
    EXPECT_EQ(taken.verdict, SiteProofs::Verdict::Open);
    EXPECT_EQ(taken.bodyLength, g.size());
    EXPECT_FALSE(proofs.closed());
    // What goes to it still carries the proof (an open server reads the fixed shape only).
    EXPECT_EQ(proofs.toServer(g).length, g.size() + kProofSize);
    // And nothing goes to peers with one.
    EXPECT_EQ(proofs.toPeer(SiteName("SiteB"), g).length, g.size());
}

class RefusedLogin : public EngineFixture {};

TEST_F(RefusedLogin, TheServersReasonReachesTheDialog) {
    engine.setSiteKey(SiteKey{SiteName("SiteA"), randomSecret()});
    startLogin();
    PeerInfo named;
    named.name = SiteName("SiteA");
    sendFrom(server, build(Opcode::LoginRefused, 3, named));
    const auto refused = owner.waitForMessages(WM_LOGIN_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].wParam, 3);
    EXPECT_FALSE(engine.loggedIn());
    // From anywhere but the server's endpoint it says nothing.
    sendFrom(stranger, build(Opcode::LoginRefused, 1, named));
    sendFrom(server, build(Opcode::LoginRefused, 2, named));
    ASSERT_EQ(owner.waitForMessages(WM_LOGIN_REFUSED, 2).size(), 2u);
    EXPECT_EQ(owner.messages(WM_LOGIN_REFUSED)[1].wParam, 2);
}

}  // namespace
}  // namespace brisel::test
