"""End to end behind hard routers: A and B each sit behind a router that gives every destination
a random port (symmetric NAT); with both ports changing neither the sweeps nor the port search
can meet (against a home router the search makes the link direct: test_e2e_search.py). A's
connect fails; the client retries three times, each on a new engine port after a new login,
then shows "Failed to connec to Bravo". A relayed route still carries the audio, into A's
device through its hard router."""

import re
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import ENGINE_PORTS, World, slots, wait_own, wait_plays  # noqa: E402


class EndToEndHardRouter(unittest.TestCase):
    def test_connect_fails_and_the_relay_carries_the_audio(self):
        with World("hard") as w:
            server = w.add_server()
            a = w.add_client_site("a", "Alpha", router=testbed.SYMMETRIC_RANDOM)
            b = w.add_client_site("b", "Bravo", router=testbed.SYMMETRIC_RANDOM)
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            first_port = a.engine_port()

            w.step("A presses P2P Connect: four rounds of probe sweeps, three of them retries")
            since_a, since_srv = a.console.mark(), server.console.mark()
            a.select("Bravo")
            a.console.send("connect")
            a.console.wait(r"^message: Failed to connec to Bravo$", 120, since_a)
            self.assertEqual(a.console.messages(since_a), ["Failed to connec to Bravo"])
            self.assertEqual(a.caption(), "P2P Connect")
            relogins = server.log(r"^Alpha\(.*\)login\.$", since_srv)
            self.assertEqual(len(relogins), 3, relogins)
            ports = [int(p) for p in re.findall(r"^engine port: (\d+)$",
                                                a.console.output()[since_a:], re.MULTILINE)]
            # A new port is drawn at random for every retry (the same one again shows nothing).
            self.assertTrue(ports, "no new engine port was shown")
            for p in ports:
                self.assertTrue(ENGINE_PORTS[0] <= p <= ENGINE_PORTS[1], p)
            self.assertNotEqual(ports[0], first_port)
            self.assertEqual(len(server.log(r"^Foward p2p_connect\.$", since_srv)), 4)

            w.step("after the retries A is logged in and both still list each other")
            self.assertEqual(set(server.clients()), {"Alpha", "Bravo"})
            a.wait_peers(["Bravo"])
            b.wait_peers(["Alpha"])

            w.step("a relayed route from B's channel 5 to A's channel 2")
            a.route("Bravo", "Alpha", [(5, 2)], "Normal")
            rows = testbed.wait_for(server.routes, 20, 0.3, "the server's forward route")
            self.assertEqual([(r[0], r[2]) for r in rows], [("Bravo", "Alpha")])
            state = wait_plays(a.device, 2, b.device.source(5), timeout=20)
            self.assertEqual(state["from"], server.public_ip)

            w.step("Clear Route")
            a.clear_route()
            testbed.wait_for(lambda: server.routes() == [], 10, 0.3, "the forward route gone")
            wait_own(a.device, 2)
            testbed.wait_for(lambda: slots(server.relay) == ([], []), 10, 0.2,
                             "the relay slot zeroed")


if __name__ == "__main__":
    testbed.main()
