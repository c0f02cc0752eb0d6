// The gap between the lists for changes: a change within kListGapMs after a list goes out with
// the list at the gap's end, one list for every change of the gap, so that names that come and
// go fast cannot make the server send a list to every site for each of them.
#include <gtest/gtest.h>

#include "server/rendezvous_service.h"
#include "server_test_support.h"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;

class ListGap : public ::testing::Test {
protected:
    ListGap() : bed([](ServerDialogOptions& o) { o.listGapMs = kListGapMs; }) {}

    // The site's next datagram is the answer to a login retry, so no list reached it before:
    // the server sends in order, and a retry's list goes to the retrying site only.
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

TEST_F(ListGap, ChangesWithinTheGapGoOutAsOneListAtItsEnd) {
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
    expectNoListBefore(alpha, "alpha");

    // The gap ends: one list with both sites reaches each of them, and nothing more.
    bed.clock.advance(kListGapMs);
    const std::vector<std::uint8_t> list = alpha.expect('h');
    ASSERT_EQ(list.size(), 240u);
    EXPECT_EQ(readClientListEntry(list, 1)->name.str(), "beta");
    EXPECT_EQ(beta.expect('h'), list);
    EXPECT_TRUE(alpha.quiet());
}

TEST_F(ListGap, AChangeAfterAQuietGapGoesAtOnce) {
    bed.login(alpha, port, "alpha");
    bed.clock.advance(kListGapMs);
    Site beta(loopback(3));
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    beta.expect('g');
    EXPECT_EQ(alpha.expect('h').size(), 240u);  // no advance needed
    EXPECT_EQ(beta.expect('h').size(), 240u);
}

// A site ignores a connect request from a site that its list does not show: a request from a
// site that logged in within the gap waits for the list, and goes right after it.
TEST_F(ListGap, AConnectRequestFromASiteNotListedYetFollowsTheList) {
    bed.login(alpha, port, "alpha");
    Site beta(loopback(3));
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    beta.expect('g');
    beta.send(port, build(Opcode::ConnectRequest, kReachModeProbe, sitePeer("beta"),
                          SiteName("alpha")));
    expectNoListBefore(alpha, "alpha");  // nor the request

    bed.clock.advance(kListGapMs);
    EXPECT_EQ(alpha.expect('h').size(), 240u);
    const std::vector<std::uint8_t> request = alpha.expect('p');
    EXPECT_EQ(readPeerInfo(request)->name.str(), "beta");

    // Once listed, its requests go at once, gap or not.
    beta.send(port, build(Opcode::ConnectRequest, kReachModeProbe, sitePeer("beta"),
                          SiteName("alpha")));
    alpha.expect('p');
}

}  // namespace
}  // namespace brisel::test
