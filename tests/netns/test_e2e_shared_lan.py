"""End to end on a shared LAN: sites C and D are two PCs with their devices on one LAN behind
one router (the same gateway, the same public address). C's connect takes the LAN path: one
probe to D's device, no request through the server; a route then carries the audio across the
LAN, from C's device straight to D's."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import World, slots, wait_own, wait_plays  # noqa: E402


class EndToEndSharedLan(unittest.TestCase):
    def test_lan_path(self):
        with World("lan") as w:
            server = w.add_server(relay=False)
            c = w.add_client_site("c", "Charlie")
            d = w.add_client_site("d", "Delta", share=c)
            pub_c = w.log_in(c, also_listed=["Delta"])
            pub_d = w.log_in(d, also_listed=["Charlie"])
            self.assertEqual(pub_c[0], pub_d[0])  # one router, one public address
            c.wait_peers(["Delta"])
            d.wait_peers(["Charlie"])

            w.step("C connects to D on the LAN")
            since = server.console.mark()
            c.select("Delta")
            c.console.cmd("connect", r"^p2p button: Disconnect$", 15)

            w.step("a route from C's channel 7 to D's channel 1 across the LAN")
            c.route("Charlie", "Delta", [(7, 1)], "Interpolation")
            state = wait_plays(d.device, 1, c.device.source(7))
            self.assertEqual(state["from"], c.device.ip)  # not through the router
            tx, _ = slots(c.device)
            self.assertEqual([(s["destinationAddress"], s["destinationPort"]) for s in tx],
                             [(d.device.ip, d.engine_port())])
            c.clear_route()
            wait_own(d.device, 1)

            w.step("Disconnect; nothing went through the server")
            c.console.cmd("connect", r"^p2p button: P2P Connect$")
            self.assertEqual(server.log(r"p2p_connect", since), [])
            for s in (c, d):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
