// The current device vanishes under a logged-in client and comes back: the client waits on
// nothing the device would answer, so its dialog keeps answering; the device, once announced
// again, is the same row; chosen again it carries the keep-alives; Exit logs out through it,
// and no thread or socket is left afterwards.
#include <gtest/gtest.h>

#include "client_dialog_harness.h"
#include "common/wire/forwarding_filter.h"
#include "process_resources.h"

namespace brisel::test {
namespace {

// Advances the clock by keep-alive periods until the device has sent `count` keep-alives
// (bounded: a few periods).
bool keepAliveThrough(ClientHarness& h, const FakeDevice& device, std::size_t count) {
    for (int period = 0; period < 5; ++period) {
        h.clock.advance(9000);
        if (eventually([&] { return device.rawSends('k').size() >= count; }, 500ms)) return true;
    }
    return false;
}

TEST(ClientDeviceVanishes, TheClientOutlivesItsDeviceAndTakesItBack) {
    const std::size_t threads = baselineThreadCount();
    const std::size_t files = openFileCount();
    {
        ClientHarness h;
        Endpoint server(h.net.server(), 7002);
        auto device = std::make_unique<FakeDevice>(h.net.device(0), "Stage");
        const PeerInfo own = h.logIn(*device, server);
        h.sendList(server, {own, siteRecord("B", ipv4FromOctets(203, 0, 113, 20), 40100)});
        ASSERT_TRUE(h.waitOnDialog(
            [](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 1; }));
        ASSERT_TRUE(keepAliveThrough(h, *device, 1));

        // The device goes: keep-alives, Login, Set Route and Clear Route go nowhere, and the
        // dialog answers every one of them.
        device.reset();
        h.clock.advance(9000);
        h.onDialog([](CBrisel_ClientDlg& d) {
            d.OnLogin();              // logged in already: nothing
            d.selectRemoteDevice(0);  // TX this site, RX B
            if (auto text = d.OnBeginChannelDrag(0)) d.dropOnRxRow(0, *text);
            EXPECT_EQ(d.pendingPairs().count(), 1);
            d.OnSetRoute();  // a relay request, lost with the device
            EXPECT_EQ(d.pendingPairs().count(), 0);
            d.OnClearRoute();  // no route yet: "No route."
        });
        h.clock.advance(9000);
        EXPECT_TRUE(h.onDialog([](CBrisel_ClientDlg& d) { return d.engine().loggedIn(); }));

        // It comes back at its address with empty registers: still one row; chosen again it
        // gets the forwarding filter and carries the keep-alives.
        device = std::make_unique<FakeDevice>(h.net.device(0), "Stage");
        h.announce(*device);
        EXPECT_EQ(h.onDialog([](CBrisel_ClientDlg& d) { return d.deviceRows().size(); }), 1u);
        h.onDialog([](CBrisel_ClientDlg& d) { d.ChooseCurrentDevice(0); });
        ASSERT_TRUE(
            eventually([&] { return !device->writesTo(kForwardingFilterRegister).empty(); }));
        ASSERT_TRUE(keepAliveThrough(h, *device, 1));
        const RawSend k = device->rawSends('k').front();
        EXPECT_EQ(k.destination, server.address());
        EXPECT_EQ(k.sourcePort, h.enginePort());

        // Exit: one logout through the device, and the dialog ends.
        h.onDialog([](CBrisel_ClientDlg& d) { d.OnExit(); });
        EXPECT_EQ(device->waitForRawSends('f').size(), 1u);
        EXPECT_TRUE(h.view.ended);
        // The only box is Clear Route's answer for a site without a route.
        EXPECT_EQ(h.view.boxes(), std::vector<std::string>{"No route."});
    }
    EXPECT_EQ(threadCountOnceAt(threads), threads);
    EXPECT_EQ(openFileCount(), files);
}

}  // namespace
}  // namespace brisel::test
