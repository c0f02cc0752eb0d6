"""End to end, a relayed route: with no direct link A sets a route to B; the server reserves a
slot on its relay device, shows the forward route once B's opening has come through B's router,
the server's router and the relay device's forwarding filter, and A's audio reaches B through
the relay device; Clear Route frees the slot on the server. B's router gives every new flow a
new port, so the port B's opening came from is not the one B logged in from: the relay must
send to the former."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from device_bed import OWN  # noqa: E402
from world import RELAY_PORTS, World, slots, wait_own, wait_plays  # noqa: E402


class EndToEndRelay(unittest.TestCase):
    def test_relayed_route(self):
        with World("relay") as w:
            server = w.add_server()
            relay = server.relay
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo", router=testbed.SYMMETRIC_SEQUENTIAL)
            pub_a = w.log_in(a)
            pub_b = w.log_in(b)
            a.wait_peers(["Bravo"])

            w.step("A (not linked) routes its channel 2 to B's channel 6")
            a.select("Bravo")
            self.assertEqual(a.caption(), "P2P Connect")
            a.route("Alpha", "Bravo", [(2, 6)], "Interpolation")
            port = testbed.wait_for(lambda: a.relay_ports()[0], 15, 0.3, "A's relay port")
            self.assertTrue(RELAY_PORTS[0] <= port <= RELAY_PORTS[1], port)
            slot = port - RELAY_PORTS[0]
            testbed.wait_for(lambda: b.relay_ports() == (0, port), 15, 0.3, "B's relay port")

            w.step("the forward route appears once B's opening arrived")
            rows = testbed.wait_for(server.routes, 15, 0.3, "the server's forward route")
            self.assertEqual(len(rows), 1, rows)
            self.assertEqual(rows[0][:4], ("Alpha", f"{pub_a[0]} : {pub_a[1]}",
                                           "Bravo", f"{pub_b[0]} : {pub_b[1]}"))
            self.assertRegex(rows[0][4], r"^\d+$")  # one channel of the relay device
            tx, rx = slots(relay)
            self.assertEqual([(s["slot"], s["sourceAddress"]) for s in rx if s["active"]],
                             [(slot, a.router.wan_ip)])
            # The relay sends to the mapping that B's opening made in B's router (a later port
            # than B's login; the audio below shows it is the right one).
            self.assertEqual([(s["slot"], s["destinationAddress"]) for s in tx],
                             [(slot, b.router.wan_ip)])
            self.assertGreater(tx[0]["destinationPort"], pub_b[1])

            w.step("A's audio reaches B through the relay device")
            state = wait_plays(b.device, 6, a.device.source(2))
            self.assertEqual(state["from"], server.public_ip)
            a_tx, _ = slots(a.device)
            self.assertEqual([(s["destinationAddress"], s["destinationPort"]) for s in a_tx],
                             [(server.public_ip, port)])

            w.step("Clear Route frees the slot on the server")
            a.clear_route()
            testbed.wait_for(lambda: server.routes() == [], 10, 0.3, "the forward route gone")
            testbed.wait_for(lambda: slots(relay) == ([], []), 10, 0.2, "the relay slot zeroed")
            testbed.wait_for(lambda: a.relay_ports() == (0, 0) and b.relay_ports() == (0, 0),
                             10, 0.3, "both clients' relay ports released")
            wait_own(b.device, 6)
            self.assertEqual(slots(b.device), ([], []))
            self.assertEqual(b.device.plays(6), OWN)
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
