"""Attacks of a stranger on the internet on the links between sites, against the real server,
clients and devices.

The stranger is a host of its own on the internet side that knows the server's address and
nothing else. It logs in under a name of its own and asks a site for a link, as any site may:
that site then takes it for a linked peer at the stranger's address. Each row runs one attack
(tests/netns/stranger.py crafts the packets) and asserts what the sites see: the links and
routes between the real sites stand and their audio plays on.
"""

import json
import os
import re
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from test_attacks import stranger_run  # noqa: E402
from world import SERVICE_PORT, World, slots, wait_plays  # noqa: E402

STRANGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stranger.py")


def linked_with_a_route(w: World) -> tuple:
    """The server and sites A and B logged in; A linked to B, routing its channels 1 and 2 to
    B's 3 and 4, which play them."""
    w.add_server()
    a = w.add_client_site("a", "Alpha")
    b = w.add_client_site("b", "Bravo")
    w.log_in(a)
    w.log_in(b)
    a.wait_peers(["Bravo"])
    w.step("A links to B and routes its channels 1 and 2 to B's 3 and 4")
    a.select("Bravo")
    a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
    b.wait_caption("Disconnect")
    a.route("Alpha", "Bravo", [(1, 3), (2, 4)])
    for ch, origin in ((3, a.device.source(1)), (4, a.device.source(2))):
        wait_plays(b.device, ch, origin)
    return a, b


class StrangerPeerAttacks(unittest.TestCase):
    def test_a_linked_stranger_cannot_speak_for_another_site(self):
        with World("spoofed-peer") as w:
            a, b = linked_with_a_route(w)

            w.step("a stranger logs in as Mallory, gets linked by A, and from that linked "
                   "address sends a disconnect and route stops that carry Bravo's name")
            stranger = w.bed.add_internet_host("stranger")
            target = f"{w.server_address}:{SERVICE_PORT}"
            got = stranger_run(stranger, "spoof", "--server", target, "--name", "Mallory",
                               "--target", "Alpha", "--as", "Bravo", "--kinds", "y,t,s",
                               "--rounds", "3")
            w.step(f"the stranger: {got}")
            self.assertTrue(got["logged_in"], got)
            self.assertTrue(got["probed"], got)  # the forged packets reached A's engine
            self.assertTrue(got["linked"], got)

            w.step("A's link to B stands, A still transmits to B, and B's channels play on")
            links = a.links()
            self.assertEqual(links["Bravo"]["state"], "direct", links)
            self.assertEqual(a.caption(), "Disconnect")
            tx, _ = slots(a.device)
            self.assertEqual([(s["destinationAddress"], s["channels"]) for s in tx],
                             [(b.router.wan_ip, [1, 2])])
            for ch, origin in ((3, a.device.source(1)), (4, a.device.source(2))):
                state = wait_plays(b.device, ch, origin, timeout=5, window=1.5)
                self.assertEqual(state["from"], a.router.wan_ip)
            self.assertEqual(b.caption(), "Disconnect")

    def test_a_stranger_under_a_cut_sites_name_is_not_linked_or_sent_its_routes(self):
        with World("impostor") as w:
            a, b = linked_with_a_route(w)
            was = b.router.wan_ip

            w.step("B's line is cut; a stranger logs in as Bravo once the server lets the name "
                   "go, asks A for a link and answers every probe")
            since = a.console.mark()
            testbed.cut_wan(b.router)
            stranger = w.bed.add_internet_host("stranger")
            target = f"{w.server_address}:{SERVICE_PORT}"
            impostor = stranger.spawn([testbed.PYTHON, STRANGER, "impostor", "--server", target,
                                       "--name", "Bravo", "--target", "Alpha",
                                       "--seconds", "60"], "impostor")
            notice = a.console.wait(
                r"^notice: Bravo came back from (\S+) \(was (\S+)\): 'trust Bravo' links "
                r"again, 'forget Bravo' drops its link$", 60, since)
            self.assertEqual(notice.group(2), was)
            w.step(f"A: {notice.group(0)}")

            w.step("for 15 s after, A neither links to the stranger nor sends it a route")
            testbed.wait_for(lambda: not impostor.running(), 75, 0.5, "the impostor to end")
            got = json.loads([line for line in impostor.output().splitlines()
                              if line.startswith("{")][-1])
            w.step(f"the impostor: {got}")
            self.assertTrue(got["logged_in"], got)
            self.assertEqual((got["probes"], got["routes"], got["others"]), (0, 0, 0), got)
            self.assertNotEqual(a.links().get("Bravo", {}).get("state"), "direct")
            tx, _ = slots(a.device)
            self.assertNotIn(notice.group(1), [s["destinationAddress"] for s in tx])
            self.assertEqual(a.console.lines(r"^link Bravo: direct$", since), [])

            w.step("'forget Bravo' drops the link; a word for a site that waits for nothing "
                   "is refused")
            a.console.cmd("forget Bravo", r"^forgotten: Bravo$")
            a.console.cmd("trust Bravo", r"^error: no site Bravo waits for an answer$")
            self.assertRegex(a.links()["Bravo"]["state"], r"^failed$")


if __name__ == "__main__":
    testbed.main()
