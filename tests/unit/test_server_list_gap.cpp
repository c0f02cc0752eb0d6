// The gap between the lists for changes: a change within kListGapMs after a list goes out with
// the list at the gap's end, one list for every change of the gap, so that names that come and
// go fast cannot make the server send a list to every site for each of them. The gap is the
// service's, whatever the number of its threads: each case runs with one and with four.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/rendezvous_service.h"
#include "server_test_support.h"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;

// The parameter: the service's threads.
class ListGap : public ::testing::TestWithParam<std::size_t> {
protected:
    ListGap()
        : bed([](ServerDialogOptions& o) {
              o.listGapMs = kListGapMs;
              o.serviceThreads = GetParam();
          }) {}

    // The site's next datagram is the answer to a login retry, so no list reached it before:
    // a retry's list goes to the retrying site only. With one thread the server handles and
    // sends in order, so a list sent within the gap would come first. With several, the
    // retry may be handled on another thread than the change and its answer may overtake
    // such a list; the list then comes after, and each test's count of what reaches the site
    // in the end (nothing after the gap's one list) still finds it.
    void expectNoListBefore(Site& site, const std::string& name) {
        SCOPED_TRACE("a list reached " + name + " within the gap");
        site.send(port, build(Opcode::Login, 0, sitePeer(name)));
        site.expect('g');
        site.expect('h');
    }

    DialogBed bed;
    std::uint16_t port = bed.initAndStart();
    Site alpha{loopback(2)};
};

TEST_P(ListGap, ChangesWithinTheGapGoOutAsOneListAtItsEnd) {
    bed.login(alpha, port, "alpha");  // the first list goes at once

    // Within the gap: a site logs in and another logs in and out again, five times.
    Site beta(loopback(3));
    Site churn(loopback(4));
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    EXPECT_EQ(beta.expect('g').size(), 120u);
    for (int i = 0; i < 5; ++i) {
        churn.send(port, build(Opcode::Login, 0, sitePeer("churn")));
        churn.expect('g');
        churn.send(port, build(Opcode::Logout, 0, sitePeer("churn")));
    }
    // The last logout handled (on churn's thread, which may not be alpha's) before the gap ends.
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->registry().find(SiteName("churn")); }));
    expectNoListBefore(alpha, "alpha");

    // The gap ends: one list with both sites reaches each of them, and nothing more.
    bed.clock.advance(kListGapMs);
    const std::vector<std::uint8_t> list = alpha.expect('h');
    ASSERT_EQ(list.size(), 240u);
    EXPECT_EQ(readClientListEntry(list, 1)->name.str(), "beta");
    EXPECT_EQ(beta.expect('h'), list);
    EXPECT_TRUE(alpha.quiet());
}

TEST_P(ListGap, AChangeAfterAQuietGapGoesAtOnce) {
    bed.login(alpha, port, "alpha");
    bed.clock.advance(kListGapMs);
    Site beta(loopback(3));
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    beta.expect('g');
    EXPECT_EQ(alpha.expect('h').size(), 240u);  // no advance needed
    EXPECT_EQ(beta.expect('h').size(), 240u);
    EXPECT_TRUE(alpha.quiet());
}

// A site ignores a connect request from a site that its list does not show: a request from a
// site that logged in within the gap waits for the list, and goes right after it.
TEST_P(ListGap, AConnectRequestFromASiteNotListedYetFollowsTheList) {
    bed.login(alpha, port, "alpha");
    Site beta(loopback(3));
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    beta.expect('g');
    beta.send(port, build(Opcode::ConnectRequest, kReachModeProbe, sitePeer("beta"),
                          SiteName("alpha")));
    // One site's datagrams are handled in order (on one thread, however many run): once beta's
    // next one is answered, its request has been taken. Alpha's own datagrams may be handled on
    // another thread, so they alone say nothing of beta's request.
    expectNoListBefore(beta, "beta");
    expectNoListBefore(alpha, "alpha");  // nor the request

    bed.clock.advance(kListGapMs);
    EXPECT_EQ(alpha.expect('h').size(), 240u);
    const std::vector<std::uint8_t> request = alpha.expect('p');
    EXPECT_EQ(readPeerInfo(request)->name.str(), "beta");

    // Once listed, its requests go at once, gap or not.
    beta.send(port, build(Opcode::ConnectRequest, kReachModeProbe, sitePeer("beta"),
                          SiteName("alpha")));
    alpha.expect('p');
    EXPECT_TRUE(alpha.quiet());
}

// The list at the gap's end goes out from the watcher's thread while the service's threads
// handle datagrams. A request from a site that the list is for, handled while the list is on
// its way, is held until it has gone, like one that came before. Each trial a new site logs in
// within the gap and sends requests while the gap ends; alpha must never see one of them
// before a list that shows their sender. The sites logged in first make the list take a while
// to go out (one copy each), so that requests come while it does.
TEST_P(ListGap, NoRequestOvertakesTheListWithItsRequester) {
    constexpr int kOthers = 40;
    constexpr int kTrials = 25;
    constexpr int kRequests = 48;  // with the two sent before the gap's end, under the cap
    static_assert(kRequests + 2 < static_cast<int>(kMaxHeldConnects));
    bed.login(alpha, port, "alpha");
    std::vector<std::unique_ptr<Site>> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_unique<Site>(loopback(100 + i)));
        others.back()->send(port, build(Opcode::Login, 0, sitePeer("other" + std::to_string(i))));
        others.back()->expect('g');
    }
    bed.clock.advance(kListGapMs);
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->registry().count() == kOthers + 1; }));
    const auto drain = [&] {
        while (alpha.receive(50ms)) {
        }
    };
    drain();
    int overtaken = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const std::string name = "beta" + std::to_string(trial);
        Site beta(loopback(10 + trial));
        const auto request =
            build(Opcode::ConnectRequest, kReachModeProbe, sitePeer(name), SiteName("alpha"));
        beta.send(port, build(Opcode::Login, 0, sitePeer(name)));
        beta.expect('g');
        beta.send(port, request);
        beta.send(port, request);
        std::thread sender([&] {
            for (int i = 0; i < kRequests; ++i) beta.send(port, request);
        });
        bed.clock.advance(kListGapMs);
        sender.join();
        // What reaches alpha, in its order, until every request has come.
        bool listed = false;
        int requests = 0;
        while (requests < kRequests + 2) {
            const std::optional<Datagram> d = alpha.receive(3s);
            ASSERT_TRUE(d) << name << ": " << requests << " of " << kRequests + 2 << " requests";
            const char opcode = static_cast<char>(d->bytes.at(kOpcodeOffset));
            if (opcode == 'h') {
                for (std::size_t e = 0; e < clientListEntryCount(d->bytes); ++e) {
                    listed = listed || readClientListEntry(d->bytes, e)->name.str() == name;
                }
            } else if (opcode == 'p' && readPeerInfo(d->bytes)->name.str() == name) {
                if (!listed) ++overtaken;
                ++requests;
            }
        }
        drain();
    }
    EXPECT_EQ(overtaken, 0) << "requests that reached alpha before a list showing their sender";
}

INSTANTIATE_TEST_SUITE_P(Threads, ListGap, ::testing::Values(std::size_t{1}, std::size_t{4}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 1 ? std::string("OneThread")
                                                    : std::string("FourThreads");
                         });

}  // namespace
}  // namespace brisel::test
