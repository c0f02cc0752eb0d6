// A closed community at the server: only datagrams proven under the key of the name they carry
// are taken, every answer is proven for its member, a connect request brings both sites one
// fresh link secret, and a revoked member is out at once. Plain UDP sockets on loopback are the
// sites; their datagrams are proven here with the keys the operator's site-add handed out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/platform/file_io.h"
#include "common/platform/secure_random.h"
#include "common/wire/proof.h"
#include "server/member_proofs.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

// A member's side of the proofs, from its site key.
struct Member {
    SiteKey key;
    ProofCounter counter;

    explicit Member(const std::string& keyText) : key(*parseSiteKey(keyText)) {}
    std::vector<std::uint8_t> prove(Bytes body) {
        std::vector<std::uint8_t> out(body.begin(), body.end());
        out.resize(body.size() + kProofSize);
        writeProof(out, body.size(), purposeKey(key.secret, KeyPurpose::SiteToServer),
                   counter.next());
        return out;
    }
    // The body of a datagram from the server, when its proof is this member's.
    std::optional<std::vector<std::uint8_t>> open(const std::vector<std::uint8_t>& d) const {
        const auto opened = openProof(d, purposeKey(key.secret, KeyPurpose::ServerToSite));
        if (!opened) return std::nullopt;
        return std::vector<std::uint8_t>(opened->body.begin(), opened->body.end());
    }
    std::optional<Secret> linkSecret(Bytes body) const {
        const auto sealed = readSealedSecret(body);
        if (!sealed) return std::nullopt;
        return openSealedSecret(*sealed, purposeKey(key.secret, KeyPurpose::Sealing));
    }
};

struct ClosedBed {
    DialogBed bed;
    std::uint16_t port = 0;
    Member alpha;
    Member beta;

    ClosedBed() : alpha(add("alpha")), beta(add("beta")) { port = bed.initAndStart(); }
    std::string add(const std::string& name) {
        const CBrisel_ServerDlg::MemberChange added = bed.dialog->addMember(name);
        EXPECT_TRUE(added.error.empty()) << added.error;
        return added.keyText;
    }
    // A proven login; returns the bodies of the 'g' and the 'h' that follow.
    void logIn(Site& site, Member& member, const std::string& name) {
        site.send(port, member.prove(build(Opcode::Login, 0, sitePeer(name))));
        const auto g = member.open(site.expect('g'));
        ASSERT_TRUE(g) << "the 'g' is proven for " << name;
        const auto h = member.open(site.expect('h'));
        ASSERT_TRUE(h) << "the 'h' is proven for " << name;
    }
    // Alpha and beta logged in, and alpha's list with beta taken.
    void logInBoth(Site& alphaSite, Site& betaSite) {
        logIn(alphaSite, alpha, "alpha");
        logIn(betaSite, beta, "beta");
        ASSERT_TRUE(alpha.open(alphaSite.expect('h')));  // beta's login
    }
    std::uint64_t unproven() const { return bed.dialog->service().stats().totals().unproven; }
};

TEST(ClosedCommunity, OnlyALoginProvenUnderItsNamesKeyGetsIn) {
    ClosedBed c;
    Site site(loopback(2));
    const PeerInfo alphaRecord = sitePeer("alpha");
    const auto plain = build(Opcode::Login, 0, alphaRecord);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::uint8_t why;  // byte 3 of the 'n'
        const char* name;  // the name the 'n' carries back
    };
    std::vector<std::uint8_t> flipped = c.alpha.prove(plain);
    flipped[10] ^= 1;
    const std::vector<Case> refused = {
        {"no proof (a client without a key)", {plain.begin(), plain.end()}, 1, "alpha"},
        {"beta's key for alpha's name", c.beta.prove(plain), 2, "alpha"},
        {"a changed byte", flipped, 2, "alpha"},
        {"a name that is no member", c.alpha.prove(build(Opcode::Login, 0, sitePeer("gamma"))), 2,
         "gamma"},
    };
    std::uint64_t counted = c.unproven();
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        c.bed.clock.advance(1'000);  // one refusal a second to an address
        site.send(c.port, k.datagram);
        const std::vector<std::uint8_t> n = site.expect('n');
        ASSERT_EQ(n.size(), 120u);  // no proof, no more bytes than the login
        EXPECT_EQ(n[3], k.why);
        EXPECT_EQ(readPeerInfo(n)->name, SiteName(k.name));
        EXPECT_EQ(readPeerInfo(n)->publicAddress, 0u);  // nothing but the name
        EXPECT_EQ(c.unproven(), ++counted);
        EXPECT_FALSE(c.bed.dialog->registry().find(SiteName("alpha")));
    }
    // Refusals are answered at most once a second to an address.
    site.send(c.port, std::vector<std::uint8_t>(plain.begin(), plain.end()));
    EXPECT_TRUE(site.quiet());

    c.logIn(site, c.alpha, "alpha");
    EXPECT_TRUE(c.bed.dialog->registry().find(SiteName("alpha")));
    const auto rows = c.bed.dialog->memberRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[0].state, "online");
    EXPECT_EQ(rows[0].address, formatIpv4(site.address()) + ":" + std::to_string(site.port()));
    EXPECT_EQ(rows[1].state, "offline");
}

TEST(ClosedCommunity, ARecordedDatagramOfAMemberChangesNothingWhenItComesAgain) {
    ClosedBed c;
    Site alpha(loopback(2));
    Site thief(loopback(4));
    Site neighbour(loopback(2));  // behind the same address (one carrier NAT), another port
    // A login again (answered as a retry) and a keep-alive, both recorded on the way.
    const std::vector<std::uint8_t> login = c.alpha.prove(build(Opcode::Login, 0, sitePeer("alpha")));
    alpha.send(c.port, login);
    ASSERT_TRUE(c.alpha.open(alpha.expect('g')));
    ASSERT_TRUE(c.alpha.open(alpha.expect('h')));
    const std::vector<std::uint8_t> keepAlive =
        c.alpha.prove(build(Opcode::KeepAlive, 0, sitePeer("alpha")));
    alpha.send(c.port, keepAlive);
    const std::uint64_t before = c.unproven();
    const auto ownMaking = build(Opcode::KeepAlive, 0, sitePeer("alpha"));
    const std::vector<std::uint8_t> neighboursKeepAlive(ownMaking.begin(), ownMaking.end());

    struct Case {
        const char* what;
        Site* from;
        const std::vector<std::uint8_t>* datagram;
    };
    const Case replays[] = {{"the login from another host", &thief, &login},
                            {"the keep-alive from another host", &thief, &keepAlive},
                            {"the login from its own address", &alpha, &login},
                            {"the keep-alive from its own address", &alpha, &keepAlive},
                            {"the keep-alive from a neighbour behind its address", &neighbour,
                             &keepAlive},
                            {"a keep-alive of the neighbour's own making", &neighbour,
                             &neighboursKeepAlive}};
    std::uint64_t expected = before;
    for (const Case& k : replays) {
        SCOPED_TRACE(k.what);
        k.from->send(c.port, *k.datagram);
        ++expected;
        ASSERT_TRUE(c.bed.pumpUntil([&] { return c.unproven() == expected; }));
        EXPECT_TRUE(k.from->quiet());
        EXPECT_TRUE(alpha.quiet(0ms));
        const std::optional<PeerInfo> kept = c.bed.dialog->registry().find(SiteName("alpha"));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->publicAddress, alpha.address());
        EXPECT_EQ(kept->publicPort, alpha.port());
    }
}

// A request without a secret of its own (a site of an earlier version): the server draws one
// and seals it for each site, the requester's in a 'j'.
TEST(ClosedCommunity, AConnectRequestBringsBothSitesOneFreshSecretSealedForEach) {
    ClosedBed c;
    Site alpha(loopback(2));
    Site beta(loopback(3));
    c.logInBoth(alpha, beta);

    std::optional<Secret> first;
    for (int round = 0; round < 2; ++round) {
        alpha.send(c.port, c.alpha.prove(build(Opcode::ConnectRequest, 0, sitePeer("alpha"),
                                               SiteName("beta"))));
        const auto j = c.alpha.open(alpha.expect('j'));
        ASSERT_TRUE(j);
        ASSERT_EQ(j->size(), 192u);
        EXPECT_EQ(readPeerInfo(*j)->name, SiteName("beta"));
        const auto p = c.beta.open(beta.expect('p'));
        ASSERT_TRUE(p);
        ASSERT_EQ(p->size(), 192u);
        EXPECT_EQ(readPeerInfo(*p)->name, SiteName("alpha"));
        const std::optional<Secret> forAlpha = c.alpha.linkSecret(*j);
        const std::optional<Secret> forBeta = c.beta.linkSecret(*p);
        ASSERT_TRUE(forAlpha && forBeta);
        EXPECT_EQ(*forAlpha, *forBeta);
        // Each site's seal opens under its own key only.
        EXPECT_FALSE(c.beta.linkSecret(*j));
        EXPECT_FALSE(c.alpha.linkSecret(*p));
        if (first) {
            EXPECT_NE(*first, *forAlpha);  // fresh for every request
        }
        first = forAlpha;
    }
}

// A request that carries the secret its site drew, sealed for the server: the target gets
// that secret sealed for it, and the requester, which has it already, no 'j'. A secret sealed
// under any other key (the server's own direction, another member's) makes nothing go.
TEST(ClosedCommunity, ARequestWithTheRequestersOwnSecretTakesItToTheTargetAlone) {
    ClosedBed c;
    Site alpha(loopback(2));
    Site beta(loopback(3));
    c.logInBoth(alpha, beta);
    const ConnectRequestPacket plain =
        build(Opcode::ConnectRequest, 0, sitePeer("alpha"), SiteName("beta"));
    const auto sealedUnder = [](const Member& m, KeyPurpose purpose, const Secret& secret) {
        return sealSecret(secret, purposeKey(m.key.secret, purpose), randomNonce());
    };

    const Secret drawn = randomSecret();
    const ConnectRequestWithSecret request =
        withRequestersSecret(plain, sealedUnder(c.alpha, KeyPurpose::SealingToServer, drawn));
    alpha.send(c.port, c.alpha.prove(request));
    const auto p = c.beta.open(beta.expect('p'));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 192u);
    EXPECT_EQ(readPeerInfo(*p)->name, SiteName("alpha"));
    EXPECT_EQ(c.beta.linkSecret(*p), drawn);
    EXPECT_TRUE(alpha.quiet()) << "no 'j' for a requester that drew the secret";

    struct Case {
        const char* what;
        SealedSecret sealed;
    };
    const Case refused[] = {
        {"sealed in the server's direction",
         sealedUnder(c.alpha, KeyPurpose::Sealing, randomSecret())},
        {"sealed under another member's key",
         sealedUnder(c.beta, KeyPurpose::SealingToServer, randomSecret())},
    };
    for (const Case& r : refused) {
        alpha.send(c.port, c.alpha.prove(withRequestersSecret(plain, r.sealed)));
        EXPECT_TRUE(beta.quiet()) << r.what;
        EXPECT_TRUE(alpha.quiet()) << r.what;
    }
}

TEST(ClosedCommunity, ARevokedMemberIsOutAtOnceAndToldSo) {
    ClosedBed c;
    Site alpha(loopback(2));
    Site beta(loopback(3));
    c.logIn(alpha, c.alpha, "alpha");
    c.logIn(beta, c.beta, "beta");
    ASSERT_TRUE(c.alpha.open(alpha.expect('h')));

    EXPECT_TRUE(c.bed.dialog->removeMember("beta").error.empty());
    const auto list = c.alpha.open(alpha.expect('h'));
    ASSERT_TRUE(list);
    EXPECT_EQ(parseClientList(*list).size(), 1u);  // alpha alone
    EXPECT_FALSE(c.bed.dialog->registry().find(SiteName("beta")));
    EXPECT_EQ(c.bed.dialog->memberRows()[1].state, "revoked");
    EXPECT_FALSE(c.bed.dialog->removeMember("beta").error.empty());

    // Its next keep-alive is told, with a proof under its old key (its site may trust it and
    // leave), and taken for nothing.
    beta.send(c.port, c.beta.prove(build(Opcode::KeepAlive, 0, sitePeer("beta"))));
    const auto told = c.beta.open(beta.expect('n'));
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)[3], 3);
    c.bed.clock.advance(1'000);
    beta.send(c.port, c.beta.prove(build(Opcode::Login, 0, sitePeer("beta"))));
    EXPECT_EQ(beta.expect('n')[3], 3);
    // Anyone else under the name learns nothing of it: an unknown key.
    Site stranger(loopback(6));
    stranger.send(c.port, c.alpha.prove(build(Opcode::Login, 0, sitePeer("beta"))));
    EXPECT_EQ(stranger.expect('n')[3], 2);
    EXPECT_FALSE(c.bed.dialog->registry().find(SiteName("beta")));
    EXPECT_TRUE(alpha.quiet());

    // Made a member again, it has a new key: the old one stays refused.
    const std::string again = c.add("beta");
    EXPECT_NE(parseSiteKey(again)->secret, c.beta.key.secret);
}

// A relay opening counts only with its receiving site's proof: an opening of its own making,
// or one proven by the other site, programs nothing; beta's proven one opens the route.
TEST(ClosedCommunity, ARelayOpeningCountsOnlyWithTheReceivingSitesProof) {
    ClosedBed c;
    FakeDevice device;
    c.bed.announce(device.address(), "Relay", kRelayMac, kAnnouncementSize, 8);
    c.bed.dialog->onDeviceDoubleClick(0);
    ASSERT_TRUE(device.collect(17));
    device.frames.clear();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    c.logIn(alpha, c.alpha, "alpha");
    c.logIn(beta, c.beta, "beta");
    ASSERT_TRUE(c.alpha.open(alpha.expect('h')));

    CRouteInfo r;
    r.role = kRouteRoleRelayRequest;
    r.txAddress = alpha.address();
    r.txPort = alpha.port();
    r.txChannelCount = 1;
    r.txChannels[0] = 1;
    r.rxAddress = beta.address();
    r.rxPort = beta.port();
    r.rxChannelCount = 1;
    r.rxChannels[0] = 2;
    r.txName = SiteName("alpha");
    r.rxName = SiteName("beta");
    alpha.send(c.port, c.alpha.prove(build(Opcode::RelayRequest, 0, sitePeer("alpha"), r)));
    const auto u = c.alpha.open(alpha.expect('u'));
    ASSERT_TRUE(u);
    const std::uint16_t relayPort = readRouteInfo(*u)->rxPort;
    ASSERT_NE(relayPort, 0);
    ASSERT_TRUE(c.beta.open(beta.expect('v')));
    ASSERT_TRUE(device.collect(2));  // the receive side

    Site betaMedia(loopback(3));
    const auto opening = build(Opcode::RelayOpening, 0, sitePeer("beta"));
    betaMedia.sendTo(loopback(1), relayPort, opening);                  // no proof
    betaMedia.sendTo(loopback(1), relayPort, c.alpha.prove(opening));  // alpha's key
    EXPECT_FALSE(c.bed.pumpUntil([&] { return !c.bed.dialog->routeRows().empty(); }, 300ms));
    betaMedia.sendTo(loopback(1), relayPort, c.beta.prove(opening));
    ASSERT_TRUE(c.bed.pumpUntil([&] { return !c.bed.dialog->routeRows().empty(); }));
}

TEST(MembersFile, IsTheOwnersAloneAndReadBackAfterARestart) {
    std::string key;
    std::filesystem::path dir;
    {
        ClosedBed c;
        dir = c.bed.dir();
        key = c.add("gamma");
        EXPECT_TRUE(c.bed.dialog->removeMember("beta").error.empty());
        struct stat st {};
        ASSERT_EQ(::stat((dir / kMembersFileName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const StateFileContents text = readStateFile(dir / kMembersFileName, 1 << 20);
        EXPECT_NE(text.text.find(key), std::string::npos);
        EXPECT_NE(text.text.find("revoked beta\n"), std::string::npos);
    }
    MemberProofs read;
    // The bed's directory is gone with it: write the file again and read it as the server does.
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(replaceStateFile(dir / kMembersFileName,
                                 formatMembers({{SiteName("gamma"), parseSiteKey(key)->secret},
                                                {SiteName("beta"), std::nullopt}})));
    ASSERT_EQ(read.load(dir / kMembersFileName), MemberProofs::LoadResult::Closed);
    const auto members = read.members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(members[0].revoked);  // beta, in name order
    EXPECT_FALSE(members[1].revoked);
    std::filesystem::remove_all(dir);
}

TEST(MembersFile, AFileThatCannotBeReadAdmitsNobody) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a line that is no key", "not-a-key\n"},
        {"a name twice", "revoked a\nrevoked a\n"},
        {"a revoked line without a name", "revoked \n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(parseMembers(text));
        DialogBed bed;
        ASSERT_TRUE(replaceStateFile(bed.dir() / kMembersFileName, text));
        const std::uint16_t port = bed.initAndStart();
        EXPECT_TRUE(bed.dialog->closedCommunity());
        Site site(loopback(2));
        site.send(port, build(Opcode::Login, 0, sitePeer("alpha")));
        EXPECT_EQ(site.expect('n')[3], 1);
        // The operator's changes do not write over the file meanwhile.
        EXPECT_FALSE(bed.dialog->addMember("alpha").error.empty());
        EXPECT_EQ(readStateFile(bed.dir() / kMembersFileName, 4096).text, text);
    }
    EXPECT_TRUE(parseMembers("# only a comment\n\n"));
}

// The threads of the service open the members' datagrams side by side: each datagram is taken
// once, by whichever thread comes first, and never again by another, while the service proves
// answers and the operator's view reads the members.
TEST(MemberProofs, EachProvenDatagramIsTakenOnceByThreadsSideBySide) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("brisel-members-threads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    MemberProofs proofs;
    proofs.setFile(dir / kMembersFileName);
    constexpr std::size_t kMembers = 4, kEach = 1000, kThreads = 6;
    std::vector<std::vector<std::vector<std::uint8_t>>> datagrams(kMembers);
    for (std::size_t i = 0; i < kMembers; ++i) {
        const std::string name = "member" + std::to_string(i);
        Member member(proofs.add(SiteName(name)).keyText);
        for (std::size_t k = 0; k < kEach; ++k)
            datagrams[i].push_back(member.prove(build(Opcode::KeepAlive, 0, sitePeer(name))));
    }
    std::atomic<std::size_t> taken{0}, other{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> out(kBasicPacketSize + kProofSize);
            // Every thread in the same order (each counter is first seen above every counter
            // taken before it), starting at a member of its own.
            for (std::size_t k = 0; k < kEach; ++k) {
                for (std::size_t j = 0; j < kMembers; ++j) {
                    const std::size_t i = (j + t) % kMembers;
                    const UdpEndpoint from{loopback(static_cast<std::uint8_t>(10 + i)), 4000};
                    const MemberProofs::Opened opened =
                        proofs.open(datagrams[i][k], from.addressNet, from.port, realTimeUs());
                    if (opened.verdict == ProofVerdict::Proven) {
                        ++taken;
                        proofs.prove(from, build(Opcode::LoginAccepted, 0, sitePeer("x")), out);
                    } else if (opened.verdict != ProofVerdict::Replayed) {
                        ++other;
                    }
                }
                if (t == 0 && k % 100 == 0) {
                    EXPECT_EQ(proofs.members().size(), kMembers);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(taken, kMembers * kEach);
    EXPECT_EQ(other, 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brisel
