"""End to end, the road of a direct link and a route: A connects to B through both home routers
(hole punching helped by the server), sets a route of two channel pairs with the clock mode
"Recovery Clock", and B's device plays A's channels, straight from A's router; Clear Route
stops them; Disconnect reaches B."""

import re
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import World, slots, wait_own, wait_plays  # noqa: E402


class EndToEndDirectLink(unittest.TestCase):
    def test_direct_link_route_and_disconnect(self):
        with World("direct") as w:
            server = w.add_server()  # a relay is there, and the route must not use it
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])

            w.step("A selects B and presses P2P Connect")
            since = server.console.mark()
            a.select("Bravo")
            a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
            b.wait_caption("Disconnect")
            server.console.wait(r"^log: Foward p2p_connect\.$", 5, since)

            w.step("A routes its channels 1 and 2 to B's channels 3 and 4, Recovery Clock")
            a.route("Alpha", "Bravo", [(1, 3), (2, 4)], "Recovery Clock")
            for ch, origin in ((3, a.device.source(1)), (4, a.device.source(2))):
                state = wait_plays(b.device, ch, origin)
                self.assertEqual(state["from"], a.router.wan_ip)  # no relay in the path
            tx, _ = slots(a.device)
            _, rx = slots(b.device)
            self.assertEqual([(s["destinationAddress"], s["channels"]) for s in tx],
                             [(b.router.wan_ip, [1, 2])])
            self.assertEqual([(s["clockMode"], s["channels"]) for s in rx],
                             [("Recovery Clock", [3, 4])])
            self.assertEqual(server.routes(), [])
            self.assertEqual(slots(server.relay), ([], []))

            w.step("Both sites' links show the direct link; A's with its round trip")

            def link_line(site, peer):
                return site.console.cmd("links", rf"^link {peer} \| .*$", 5).group(0)

            def with_rtt():  # A's first link keep-alive goes 3 s after the link
                line = link_line(a, "Bravo")
                return line if "rtt -" not in line else None

            line = testbed.wait_for(with_rtt, 15, 0.5, "a round trip in A's links")
            self.assertRegex(line, r"^link Bravo \| direct \| " + re.escape(b.router.wan_ip) +
                             r":\d+ \| rtt [\d.]+ ms \| jitter [\d.]+ ms \| heard [\d.]+ s ago"
                             r" \| probes [1-9]\d*$")
            self.assertRegex(link_line(b, "Alpha"),
                             r"^link Alpha \| direct \| " + re.escape(a.router.wan_ip) + r":\d+ ")

            w.step("Clear Route: B's channels return to their own signal")
            a.clear_route()
            for ch in (3, 4):
                wait_own(b.device, ch)
            testbed.wait_for(lambda: slots(a.device)[0] == [] and slots(b.device)[1] == [],
                             10, 0.2, "both devices' slots zeroed")

            w.step("Disconnect reaches B")
            a.console.cmd("connect", r"^p2p button: P2P Connect$")
            b.wait_caption("P2P Connect")
            self.assertRegex(link_line(a, "Bravo"), r"^link Bravo \| none \| - \|")
            self.assertRegex(link_line(b, "Alpha"), r"^link Alpha \| none \| - \|")
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
