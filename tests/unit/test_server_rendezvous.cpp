// The rendezvous service through the server dialog, with plain UDP sockets on loopback as the
// clients and a manual clock for the ticks and the timeout watcher.
#include <gtest/gtest.h>

#include "common/platform/udp_batch.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

std::string at(const Site& s) {
    return formatIpv4(s.address()) + ":" + std::to_string(s.port());
}

TEST(ServerRendezvous, LoginIsAnsweredLoggedAndListedToEveryClient) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));

    PeerInfo peer = sitePeer("alpha", 14351);
    alpha.send(port, build(Opcode::Login, 0, peer));
    const std::vector<std::uint8_t> g = alpha.expect('g');
    ASSERT_EQ(g.size(), 120u);
    const PeerInfo registered = *readPeerInfo(g);
    EXPECT_EQ(registered.publicAddress, alpha.address());
    EXPECT_EQ(registered.publicPort, alpha.port());
    EXPECT_EQ(registered.lastSeen, 1000u);  // the tick at login
    EXPECT_EQ(registered.enginePort, 14351);
    const std::vector<std::uint8_t> h1 = alpha.expect('h');
    ASSERT_EQ(h1.size(), 120u);  // one client: one entry, aux 1, to itself
    EXPECT_EQ(h1[3], 1);
    EXPECT_EQ(*readClientListEntry(h1, 0), registered);

    ASSERT_TRUE(bed.pumpUntilLogged("alpha(" + at(alpha) + ")login.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), std::vector<std::string>{"alpha"});

    bed.login(beta, port, "beta");
    const std::vector<std::uint8_t> h2 = alpha.expect('h');
    ASSERT_EQ(h2.size(), 240u);
    EXPECT_EQ(h2[3], 2);
    EXPECT_EQ(h2[120 + 3], 2);
    EXPECT_EQ(readClientListEntry(h2, 1)->name.str(), "beta");
    ASSERT_TRUE(bed.pumpUntilLogged("beta(" + at(beta) + ")login.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"alpha", "beta"}));
}

// The feature word of a login (bytes 46..47 of the record) stays with the site: its login
// answer and every client list carry it as it came.
TEST(ServerRendezvous, TheFeatureWordOfALoginGoesOutInTheLists) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    PeerInfo peer = sitePeer("alpha", 14351);
    peer.features = 0x0105;
    auto login = build(Opcode::Login, 0, peer);
    ASSERT_EQ(login[4 + 46], 0x05);
    alpha.send(port, login);
    const std::vector<std::uint8_t> g = alpha.expect('g');
    EXPECT_EQ(readPeerInfo(g)->features, 0x0105);
    const std::vector<std::uint8_t> h = alpha.expect('h');
    ASSERT_EQ(h.size(), 120u);
    EXPECT_EQ(h[4 + 46], 0x05);
    EXPECT_EQ(h[4 + 47], 0x01);
}

// A login under a registered name from another address is refused: no answer, no log line, and
// no list (nothing changed; sending the list to every site for it would let anyone make the
// server send the whole list to every site with one forged datagram).
TEST(ServerRendezvous, DuplicateNameGetsNoAnswerNoLogLineAndNoList) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site impostor(loopback(4));
    Site beta(loopback(3));
    bed.login(alpha, port, "alpha", 14351);

    impostor.send(port, build(Opcode::Login, 0, sitePeer("alpha", 14399)));
    EXPECT_TRUE(alpha.quiet());
    EXPECT_TRUE(impostor.quiet());  // no 'g', and not on the list
    const std::optional<PeerInfo> kept = bed.dialog->registry().find(SiteName("alpha"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->publicAddress, alpha.address());
    EXPECT_EQ(kept->publicPort, alpha.port());
    EXPECT_EQ(kept->enginePort, 14351);

    bed.login(beta, port, "beta");
    ASSERT_TRUE(bed.pumpUntilLogged("beta(" + at(beta) + ")login.\r\n"));
    EXPECT_EQ(bed.view.lines().size(), 2u);  // alpha's and beta's logins only
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"alpha", "beta"}));
}

// A login whose 'g' was lost is tried again from the same address: it is answered again, and
// gets the list, to that site only.
TEST(ServerRendezvous, ALoginRetryIsAnsweredAgainWithTheListToItOnly) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    Site gamma(loopback(5));
    bed.login(beta, port, "beta");
    bed.login(alpha, port, "alpha", 14351);
    beta.expect('h');  // alpha's login
    ASSERT_TRUE(bed.pumpUntilLogged("alpha(" + at(alpha) + ")login.\r\n"));

    bed.clock.advance(500);
    alpha.send(port, build(Opcode::Login, 0, sitePeer("alpha", 14351)));
    const PeerInfo again = *readPeerInfo(alpha.expect('g'));
    EXPECT_EQ(again.publicAddress, alpha.address());
    EXPECT_EQ(again.publicPort, alpha.port());
    EXPECT_EQ(again.lastSeen, 1500u);
    EXPECT_EQ(alpha.expect('h').size(), 240u);

    // beta gets nothing for the retry: the next thing it hears is gamma's login.
    bed.login(gamma, port, "gamma");
    EXPECT_EQ(beta.expect('h').size(), 360u);
    ASSERT_TRUE(bed.pumpUntilLogged("gamma(" + at(gamma) + ")login.\r\n"));
    EXPECT_EQ(bed.view.lines().size(), 3u);  // no line for the retry
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

// A site the server does not know (dropped during an outage, or the server restarted) comes
// back with its keep-alive, as with a login; a keep-alive never takes a registered name over.
TEST(ServerRendezvous, AKeepAliveOfAnUnknownSiteRegistersIt) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    Site impostor(loopback(4));
    bed.login(beta, port, "beta");

    PeerInfo record = sitePeer("alpha", 14351);
    record.publicAddress = ipv4FromOctets(192, 0, 2, 1);  // what the site was told before
    alpha.send(port, build(Opcode::KeepAlive, 0, record));
    const PeerInfo registered = *readPeerInfo(alpha.expect('g'));
    EXPECT_EQ(registered.publicAddress, alpha.address());
    EXPECT_EQ(registered.publicPort, alpha.port());
    EXPECT_EQ(registered.enginePort, 14351);
    EXPECT_EQ(alpha.expect('h').size(), 240u);
    EXPECT_EQ(beta.expect('h').size(), 240u);
    ASSERT_TRUE(bed.pumpUntilLogged("alpha(" + at(alpha) + ")login.\r\n"));

    // alpha's name from another address: nothing, and the next thing beta and the impostor
    // hear is the list of a real login.
    impostor.send(port, build(Opcode::KeepAlive, 0, sitePeer("alpha", 14399)));
    Site gamma(loopback(5));
    bed.login(gamma, port, "gamma");
    const std::vector<std::uint8_t> list = beta.expect('h');
    ASSERT_EQ(list.size(), 360u);
    EXPECT_EQ(readClientListEntry(list, 1)->publicAddress, alpha.address());
    ASSERT_TRUE(bed.pumpUntilLogged("gamma(" + at(gamma) + ")login.\r\n"));
    EXPECT_EQ(bed.view.lines().size(), 3u);
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST(ServerRendezvous, KeepAliveFromANewPortMovesTheSiteAndTellsEverySite) {
    // The site's router restarted and mapped it to a new public port: the site gets a login
    // answer with its new port, and every site the list with it.
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alphaOld(loopback(2));
    Site alphaNew(loopback(2));
    Site beta(loopback(3));
    bed.login(alphaOld, port, "alpha");
    bed.login(beta, port, "beta");
    alphaOld.expect('h');

    alphaNew.send(port, build(Opcode::KeepAlive, 0, sitePeer("alpha")));
    const std::vector<std::uint8_t> g = alphaNew.expect('g');
    const std::optional<PeerInfo> answered = readPeerInfo(g);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->publicPort, alphaNew.port());
    EXPECT_EQ(answered->publicAddress, alphaOld.address());
    for (Site* site : {&alphaNew, &beta}) {
        const std::vector<std::uint8_t> h = site->expect('h');
        ASSERT_EQ(h.size(), 240u);
        const PeerInfo alpha = *readClientListEntry(h, 0);
        EXPECT_EQ(alpha.publicPort, alphaNew.port());
        EXPECT_EQ(alpha.publicAddress, alphaOld.address());
    }
    // The same port again moves nothing: no answer, no list.
    alphaNew.send(port, build(Opcode::KeepAlive, 0, sitePeer("alpha")));
    expectNothingBeforeALogin(alphaNew, port, "barrier1");
    expectNothingBeforeALogin(alphaOld, port, "barrier2");
}

TEST(ServerRendezvous, ANewPeerPortIsLoggedOnce) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    bed.login(alpha, port, "alpha");

    PeerInfo k = sitePeer("alpha");
    k.peerAddress = ipv4FromOctets(203, 0, 113, 5);
    k.peerPort = 40000;
    alpha.send(port, build(Opcode::KeepAlive, 0, k));
    alpha.send(port, build(Opcode::KeepAlive, 0, k));  // the same again: no message
    k.peerPort = 40001;
    alpha.send(port, build(Opcode::KeepAlive, 0, k));
    ASSERT_TRUE(bed.pumpUntilLogged("alpha  p2p_port : 40001.\r\n"));
    EXPECT_EQ(bed.logCount("alpha  p2p_port : 40000.\r\n"), 1u);
    EXPECT_EQ(bed.view.lines().size(), 3u);
    EXPECT_EQ(bed.dialog->registry().find(SiteName("alpha"))->peerAddress, k.peerAddress);
}

TEST(ServerRendezvous, AddressReportGoesToEveryClient) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    bed.loginBoth(alpha, beta, port);

    PeerInfo report = sitePeer("beta");
    report.peerAddress = ipv4FromOctets(203, 0, 113, 6);
    report.peerPort = 41000;
    beta.send(port, build(Opcode::AddressReport, 0, report));
    for (Site* s : {&alpha, &beta}) {
        const std::vector<std::uint8_t> i = s->expect('i');
        ASSERT_EQ(i.size(), 120u);
        const PeerInfo r = *readPeerInfo(i);
        EXPECT_EQ(r.name.str(), "beta");
        EXPECT_EQ(r.peerPort, 41000);
        EXPECT_EQ(r.publicAddress, beta.address());  // the stored record
    }
    ASSERT_TRUE(bed.pumpUntilLogged("beta  p2p_port : 41000.\r\n"));
}

// A site whose copies of the list were lost: the list of a change goes to every site again at
// the timeout watcher's first kListRepeats turns at least kListRepeatAfterMs after it, and no
// more.
TEST(ServerRendezvous, TheListOfAChangeGoesAgainAtTheNextWatcherTurns) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    bed.loginBoth(alpha, beta, port);
    auto watcherTurn = [&](std::uint32_t ms) {
        const std::uint64_t waits = bed.clock.waitsStarted();
        bed.clock.advance(ms);
        return bed.clock.waitForWaitsStarted(waits + 1);
    };
    EXPECT_TRUE(alpha.quiet());
    for (int turn = 0; turn < kListRepeats; ++turn) {
        ASSERT_TRUE(watcherTurn(kTimeoutWatcherPeriodMs));
        for (Site* s : {&alpha, &beta}) {
            const std::vector<std::uint8_t> h = s->expect('h');
            ASSERT_EQ(h.size(), 240u) << turn;
            EXPECT_EQ(readClientListEntry(h, 1)->name.str(), "beta");
        }
    }
    ASSERT_TRUE(watcherTurn(kTimeoutWatcherPeriodMs));
    EXPECT_TRUE(alpha.quiet());
    EXPECT_TRUE(beta.quiet());
}

TEST(ServerRendezvous, TimeOutAt24600MsButNot24599) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site early(loopback(2));
    Site late(loopback(3));
    bed.login(early, port, "early");  // lastSeen 1000
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 1; }));
    bed.clock.advance(1);
    bed.login(late, port, "late");  // lastSeen 1001
    early.expect('h');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 2; }));

    const std::uint64_t waits = bed.clock.waitsStarted();
    bed.clock.advance(24599);  // one watcher pass at 25600: ages 24600 and 24599
    ASSERT_TRUE(bed.clock.waitForWaitsStarted(waits + 1));
    ASSERT_TRUE(bed.pumpUntilLogged("early(" + at(early) + ") timeout.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), std::vector<std::string>{"late"});
    EXPECT_EQ(bed.dialog->registry().count(), 1u);

    const std::vector<std::uint8_t> h = late.expect('h');  // the shortened list
    ASSERT_EQ(h.size(), 120u);
    EXPECT_EQ(readClientListEntry(h, 0)->name.str(), "late");
    expectNothingBeforeALogin(early, port, "barrier");
}

TEST(ServerRendezvous, ClientsTimingOutInOnePassAreEachLogged) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site a(loopback(2)), b(loopback(3)), c(loopback(4));
    bed.login(a, port, "a");
    bed.login(b, port, "b");
    bed.login(c, port, "c");
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 3; }));
    bed.clock.advance(30000);
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().empty(); }));
    const std::vector<std::string> lines = bed.view.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "a(" + at(a) + ") timeout.\r\n");
    EXPECT_EQ(lines[4], "b(" + at(b) + ") timeout.\r\n");
    EXPECT_EQ(lines[5], "c(" + at(c) + ") timeout.\r\n");
}

TEST(ServerRendezvous, LogoutOnlyFromTheRegisteredAddress) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    Site foreign(loopback(5));
    bed.loginBoth(alpha, beta, port);

    foreign.send(port, build(Opcode::Logout, 0, sitePeer("alpha")));   // ignored
    foreign.send(port, build(Opcode::Logout, 0, sitePeer("nobody")));  // unknown: ignored
    Site alphaOtherPort(loopback(2));
    alphaOtherPort.send(port, build(Opcode::Logout, 0, sitePeer("alpha")));  // any port will do
    const std::vector<std::uint8_t> h = beta.expect('h');
    ASSERT_EQ(h.size(), 120u);  // the list without alpha, and nothing before it
    EXPECT_EQ(readClientListEntry(h, 0)->name.str(), "beta");
    ASSERT_TRUE(bed.pumpUntilLogged("alpha(" + at(alpha) + " ) logout.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), std::vector<std::string>{"beta"});
    expectNothingBeforeALogin(alpha, port, "barrier");
}

TEST(ServerRendezvous, ConnectRequestIsForwardedToAKnownTargetOnly) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    Site foreign(loopback(5));
    bed.loginBoth(alpha, beta, port);

    auto connect = [](const std::string& from, const std::string& to) {
        auto p = build(Opcode::ConnectRequest, kReachModeLan, sitePeer(from), SiteName(to));
        p[4 + 31] = 'X';  // byte 31 of the name is never part of it
        return p;
    };
    alpha.send(port, connect("alpha", "nobody"));  // unknown target
    foreign.send(port, connect("alpha", "beta"));  // not from alpha's address
    const BasicPacket shortOne = build(Opcode::ConnectRequest, 0, sitePeer("alpha"));
    alpha.send(port, shortOne);  // 120 bytes: no target
    const auto good = connect("alpha", "beta");
    alpha.send(port, good);

    const std::optional<Datagram> forwarded = beta.receive();
    ASSERT_TRUE(forwarded.has_value());
    ASSERT_EQ(forwarded->bytes.size(), 120u);
    std::vector<std::uint8_t> expected(good.begin(), good.begin() + 120);
    expected[4 + 31] = 0;
    EXPECT_EQ(forwarded->bytes, expected);
    ASSERT_TRUE(bed.pumpUntilLogged("Foward p2p_connect.\r\n"));
    EXPECT_EQ(bed.logCount("Foward p2p_connect.\r\n"), 1u);
    expectNothingBeforeALogin(beta, port, "barrier");
}

// A site asks from another port of its address where the server sees it: the echo goes back to
// that source with the source's address and port in the record, and nothing else changes. A
// name that is not registered, or another address, gets nothing.
TEST(ServerRendezvous, APortEchoTellsARegisteredSiteItsSourceAndChangesNothing) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    bed.loginBoth(alpha, beta, port);

    Site alphaNewPort(loopback(2));
    Site foreign(loopback(5));
    foreign.send(port, build(Opcode::PortEcho, 0, sitePeer("alpha")));  // not alpha's address
    alphaNewPort.send(port, build(Opcode::PortEcho, 0, sitePeer("nobody")));  // not registered
    const BasicPacket asked = build(Opcode::PortEcho, 0, sitePeer("alpha"));
    alphaNewPort.send(port, asked);
    const std::vector<std::uint8_t> echo = alphaNewPort.expect('o');
    ASSERT_EQ(echo.size(), 120u);
    const std::optional<PeerInfo> seen = readPeerInfo(echo);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name.str(), "alpha");
    EXPECT_EQ(seen->publicAddress, alphaNewPort.address());
    EXPECT_EQ(seen->publicPort, alphaNewPort.port());
    EXPECT_TRUE(alphaNewPort.quiet());
    EXPECT_TRUE(foreign.quiet());
    // Neither site heard anything of it, and alpha is still registered at its login's port.
    EXPECT_TRUE(alpha.quiet());
    EXPECT_TRUE(beta.quiet());
    const auto connect = build(Opcode::ConnectRequest, kReachModeLan, sitePeer("beta"),
                               SiteName("alpha"));
    beta.send(port, connect);
    EXPECT_EQ(alpha.expect('p').size(), 120u);
    EXPECT_TRUE(alphaNewPort.quiet());
}

// A burst from one site, more than a round takes from one source, sent with one system call:
// the service reads it itself or through its queues, and either way every request is forwarded
// once, in the order sent.
TEST(ServerRendezvous, ABurstOfConnectRequestsIsForwardedWholeAndInOrder) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    bed.loginBoth(alpha, beta, port);

    constexpr std::size_t kBurst = 100;  // within one source's queue, and beta's socket buffer
    constexpr std::size_t kMarkAt = kPeerInfoOffset + 64;  // 4 bytes forwarded as they are
    UdpSocket burst;  // alpha's address, another port
    ASSERT_TRUE(burst.open().ok());
    ASSERT_TRUE(burst.bind(alpha.address(), 0).ok());
    UdpSendBatch batch(kBurst, 256);
    for (std::size_t i = 0; i < kBurst; ++i) {
        auto request = build(Opcode::ConnectRequest, kReachModeLan, sitePeer("alpha"), SiteName("beta"));
        putU32Le(request, kMarkAt, static_cast<std::uint32_t>(i));
        EXPECT_EQ(batch.queue(burst, loopback(1), port, request), 0u);
    }
    ASSERT_EQ(batch.flush(burst), kBurst);

    std::vector<std::uint32_t> marks;
    for (std::size_t i = 0; i < kBurst; ++i) {
        const std::optional<Datagram> forwarded = beta.receive();
        if (!forwarded) break;
        ASSERT_EQ(forwarded->bytes.size(), 120u);
        marks.push_back(getU32Le(forwarded->bytes, kMarkAt));
    }
    std::vector<std::uint32_t> sent(kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) sent[i] = static_cast<std::uint32_t>(i);
    EXPECT_EQ(marks, sent);
    EXPECT_TRUE(beta.quiet());
}

// The registry holds at most as many clients as one 'h' datagram describes; a login beyond
// that is refused like a duplicate name.
TEST(ServerRendezvous, LoginBeyondTheLimitIsRefusedAndSendsNoList) {
    DialogBed bed([](ServerDialogOptions& o) { o.maxClients = 2; });
    const std::uint16_t port = bed.initAndStart();
    Site a(loopback(2)), b(loopback(3)), c(loopback(4));
    bed.login(a, port, "a");
    bed.login(b, port, "b");
    a.expect('h');
    c.send(port, build(Opcode::Login, 0, sitePeer("c")));
    for (Site* s : {&a, &b}) EXPECT_TRUE(s->quiet());
    EXPECT_TRUE(c.quiet());
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.view.lines().size() == 2; }));
    EXPECT_EQ(bed.dialog->registry().count(), 2u);
}

TEST(ServerRendezvous, AListOf545ClientsFitsOneDatagram) {
    std::vector<PeerInfo> records(kMaxClientListEntries);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] = sitePeer("site" + std::to_string(i));
    }
    const std::vector<std::uint8_t> list = buildClientList(records);
    ASSERT_EQ(list.size(), 65400u);
    Site from(loopback(2));
    Site to(loopback(3));
    from.sendTo(to.address(), to.port(), list);
    const std::optional<Datagram> got = to.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes.size(), 65400u);
}

TEST(ServerRendezvous, StopAndStartKeepTheRegistry) {
    DialogBed bed;
    std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    bed.login(alpha, port, "alpha");
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 1; }));

    bed.dialog->onStartStop();
    EXPECT_EQ(bed.dialog->startStopCaption(), "Start");
    EXPECT_FALSE(bed.dialog->service().isRunning());
    bed.dialog->onStartStop();
    ASSERT_EQ(bed.dialog->startStopCaption(), "Stop");
    port = bed.dialog->service().boundPort();

    bed.login(beta, port, "beta");
    const std::vector<std::uint8_t> h = alpha.expect('h');
    ASSERT_EQ(h.size(), 240u);
    EXPECT_EQ(readClientListEntry(h, 0)->name.str(), "alpha");
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 2; }));
}

// A time-out posted just before Stop is handled after it: the line is logged, but nothing is
// sent (the service socket is gone) and nothing breaks.
TEST(ServerRendezvous, ATimeOutHandledAfterStopSendsNothing) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site gone(loopback(2));
    Site stays(loopback(3));
    bed.login(gone, port, "gone");
    const std::uint64_t firstWaits = bed.clock.waitsStarted();
    bed.clock.advance(10000);  // a watcher pass at 11000 keeps it
    ASSERT_TRUE(bed.clock.waitForWaitsStarted(firstWaits + 1));
    bed.login(stays, port, "stays");
    gone.expect('h');

    const std::uint64_t waits = bed.clock.waitsStarted();
    bed.clock.advance(20000);  // "gone" is 30 s old, "stays" 20 s
    ASSERT_TRUE(bed.clock.waitForWaitsStarted(waits + 1));
    bed.dialog->onStartStop();  // Stop; the logins and the time-out wait in the queue
    ASSERT_FALSE(bed.dialog->service().isRunning());
    ASSERT_TRUE(bed.pumpUntilLogged("gone(" + at(gone) + ") timeout.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), std::vector<std::string>{"stays"});
    EXPECT_TRUE(stays.quiet());
}

TEST(ServerRendezvous, BindFailureKeepsTheServiceStopped) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    Site holder(0, 0);
    bed.dialog->setServicePortText(std::to_string(holder.port()));
    bed.dialog->onStartStop();
    EXPECT_EQ(bed.dialog->startStopCaption(), "Start");
    EXPECT_FALSE(bed.dialog->service().isRunning());
    EXPECT_EQ(bed.view.boxes(), std::vector<std::string>{"bind() failed 98\n"});  // EADDRINUSE
}

// The port field takes any unsigned 32-bit number; the socket takes its low 16 bits.
TEST(ServerRendezvous, PortAbove65535BindsItsLow16Bits) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    const std::uint16_t free = freePortRange(1);
    bed.dialog->setServicePortText(std::to_string(65536 + free));
    bed.dialog->onStartStop();
    ASSERT_EQ(bed.dialog->startStopCaption(), "Stop");
    EXPECT_EQ(bed.dialog->service().boundPort(), free);
    EXPECT_EQ(bed.dialog->servicePort(), 65536u + free);
}

// A name field with no terminator in its 32 bytes: the server reads 31 characters, answers
// with byte 31 zero, and takes a name that differs only in byte 31 for the same site.
TEST(ServerRendezvous, LoginNamesAreReadAsAtMost31Characters) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    const std::string cut(31, 'n');
    auto login = [](char byte31) {
        BasicPacket p = build(Opcode::Login, 0, sitePeer(std::string(31, 'n')));
        p[4 + 31] = static_cast<std::uint8_t>(byte31);
        return p;
    };
    Site first(loopback(2));
    Site second(loopback(3));
    first.send(port, login('X'));
    const std::vector<std::uint8_t> g = first.expect('g');
    ASSERT_EQ(g.size(), 120u);
    EXPECT_EQ(g[4 + 31], 0);
    EXPECT_EQ(readPeerInfo(g)->name.str(), cut);
    first.expect('h');

    second.send(port, login('Y'));  // the same 31 characters: a duplicate, refused
    EXPECT_TRUE(first.quiet());
    ASSERT_TRUE(bed.pumpUntilLogged(cut + "(" + at(first) + ")login.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), std::vector<std::string>{cut});
    EXPECT_EQ(bed.dialog->registry().count(), 1u);
    // No 'g', and the list goes to registered sites only.
    expectNothingBeforeALogin(second, port, "barrier");
}

// The receive loop takes datagrams of up to 1024 bytes; a longer one is skipped whole (never
// read cut short) and the loop goes on.
TEST(ServerRendezvous, DatagramsLongerThanTheReceiveBufferAreSkipped) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    struct Case {
        std::size_t length;
        bool answered;
    } cases[] = {{120, true}, {1024, true}, {1025, false}, {65507, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Site site(loopback(2));
        const std::string name = "site" + std::to_string(c.length);
        const BasicPacket login = build(Opcode::Login, 0, sitePeer(name));
        std::vector<std::uint8_t> datagram(c.length, 0xAB);
        std::copy(login.begin(), login.end(), datagram.begin());
        site.send(port, datagram);
        if (c.answered) {
            EXPECT_EQ(site.expect('g').size(), 120u);
        }
        EXPECT_EQ(bed.dialog->registry().find(SiteName(name)).has_value(), c.answered);
        if (!c.answered) {
            expectNothingBeforeALogin(site, port, "barrier" + std::to_string(c.length));
        }
    }
    // Still serving.
    Site last(loopback(3));
    bed.login(last, port, "last");
}

}  // namespace
}  // namespace brisel
