"""End to end, links that only the 32-port sweep makes. A sits behind a router that gives every
new flow the next port: the server sees A's login from one port, but A's flow to B leaves from
a port a little past it, so a probe to the port the server names alone never meets it; B's
sweep over the 32 ports from there does. The link comes up whichever site presses P2P Connect,
and B's audio goes straight to A's router, to the port that the sweep found.

Behind a router whose next port lies 40 past the last one, the flow to B is out of the sweep's
reach: the port search (both clients are ours, and the two routers' kinds are known) makes the
link."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import World, slots, wait_own, wait_plays  # noqa: E402

SWEEP_PORTS = 32
LINKED = r"^p2p button: Disconnect$"


def press_connect(w: World, site, peer: str, timeout: float = 120) -> str:
    """Selects the peer and presses P2P Connect; returns what it ended in: the linked button's
    line or the failure message."""
    w.step(f"{site.name} presses P2P Connect towards {peer}")
    since = site.console.mark()
    site.select(peer)
    site.console.send("connect")
    failed = rf"^message: Failed to connec to {peer}$"
    return site.console.wait(f"{LINKED}|{failed}", timeout, since).group(0)


class EndToEndSweep(unittest.TestCase):
    def test_sequential_router_against_home_router(self):
        for connecting in ("Alpha", "Bravo"):
            with self.subTest(connecting=connecting), World(f"sweep {connecting}") as w:
                w.add_server(relay=False)
                a = w.add_client_site("a", "Alpha", router=testbed.SYMMETRIC_SEQUENTIAL)
                b = w.add_client_site("b", "Bravo")
                pub_a = w.log_in(a)
                w.log_in(b)
                a.wait_peers(["Bravo"])
                b.wait_peers(["Alpha"])
                site, other = (a, b) if connecting == "Alpha" else (b, a)

                self.assertEqual(press_connect(w, site, other.name), "p2p button: Disconnect",
                                 site.console.messages())
                other.wait_caption("Disconnect")

                w.step("B's channel 5 to A's channel 2, straight to the port the sweep found")
                site.route("Bravo", "Alpha", [(5, 2)], "Normal")
                state = wait_plays(a.device, 2, b.device.source(5))
                self.assertEqual(state["from"], b.router.wan_ip)
                tx, _ = slots(b.device)
                self.assertEqual([s["destinationAddress"] for s in tx], [a.router.wan_ip])
                # Not the port the server saw: a later one, within the sweep's 32.
                offset = tx[0]["destinationPort"] - pub_a[1]
                self.assertTrue(0 < offset < SWEEP_PORTS, (tx, pub_a))
                site.clear_route()
                wait_own(a.device, 2)
                for s in (a, b):
                    self.assertEqual(s.console.messages(), [])

    def test_out_of_the_sweeps_reach_the_port_search_links(self):
        with World("sweep out of reach") as w:
            w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha", router=testbed.SYMMETRIC_SEQUENTIAL_WIDE)
            b = w.add_client_site("b", "Bravo")
            pub_a = w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            since = a.console.mark()
            self.assertEqual(press_connect(w, a, "Bravo"), "p2p button: Disconnect")
            self.assertEqual(a.console.messages(since), [])
            # The sweeps ran out before the link came (their limit is 5024 probes).
            self.assertEqual(a.links()["Bravo"]["state"], "direct")
            # The search made it: B hears A at a port out of the sweep's reach from the one the
            # server saw (A's router moved 40 ports per flow).
            port = int(b.links()["Alpha"]["address"].rsplit(":", 1)[1])
            offset = (port - pub_a[1]) % 65536
            self.assertGreaterEqual(offset, SWEEP_PORTS, (b.links(), pub_a))

if __name__ == "__main__":
    testbed.main()
