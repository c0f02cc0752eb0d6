"""End to end, outages of a site: its internet line cut for a while, its home router rebooted.

A and B, each behind its home router, are linked directly and A's channel 1 plays on B's
channel 3. Nobody touches either program while the outage lasts or after it.

Line cut: A's line is cut outside its router (every frame through its WAN port dropped both
ways, ARP too) for 40 s, longer than the server's time-out, and then put back. The router itself
stays up with its connection table: what is away is the line, as with a dead DSL line or an ISP
outage; a router that reboots is the other case. While the line is away the server drops A and
B's list loses it, and B's channel plays its own signal. After it: A is back in the server's and
B's lists within one keep-alive period (9 s) of the line being back, and B's channel plays A's
audio again within 30 s, over a direct link again.

Router reboot: A's router is away for a few seconds, forgets every connection and NAT mapping,
and comes back mapping A's flows to new public ports. The server takes A's keep-alive from the
new port and lists it so; the direct link, which no longer reaches A, is made again through the
server; B's channel plays A's audio again within 30 s, and B's link shows A's new port.

Each case prints the times from "reachable again" to "back in the lists" and to "audio playing
again"."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from device_bed import check_audio  # noqa: E402
from world import World, wait_own, wait_plays  # noqa: E402

# The clients' keep-alive period: a site the server dropped is back within it.
KEEPALIVE_S = 9.0
# Slack for reading the lists through the consoles every 0.3 s on a loaded machine, and for the
# routers' neighbours to be resolved again after the cut.
SLACK_S = 1.5
# From the line being back to the receiving device playing the sending device's audio again.
AUDIO_BACK_S = 30.0
# The line cut: longer than the server's time-out (24.6 s, seen within 3 s more).
OUTAGE_S = 40.0
# How long a rebooted router is away: shorter than the time-out, so the server still lists the
# site when its keep-alive comes from the new port.
REBOOT_S = 5.0
# Where A's channel 1 plays at B.
TX_CHANNEL, RX_CHANNEL = 1, 3


def link_and_route(w: World, closed: bool = False):
    """The server, A and B logged in, A linked directly with B, A's channel 1 playing on B's
    channel 3 straight from A's router. Returns (server, a, b). `closed`: A and B are the
    members of a closed community, with their keys."""
    server = w.add_server(relay=False)
    a = w.add_client_site("a", "Alpha")
    b = w.add_client_site("b", "Bravo")
    if closed:
        for s in (a, b):
            s.use_key(server.add_member(s.name))
    w.log_in(a)
    w.log_in(b)
    a.wait_peers(["Bravo"])
    b.wait_peers(["Alpha"])
    a.select("Bravo")
    a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
    b.wait_caption("Disconnect")
    a.route("Alpha", "Bravo", [(TX_CHANNEL, RX_CHANNEL)])
    state = wait_plays(b.device, RX_CHANNEL, a.device.source(TX_CHANNEL))
    if state["from"] != a.router.wan_ip:
        raise AssertionError(f"the route does not come straight from A's router: {state}")
    return server, a, b


class EndToEndOutage(unittest.TestCase):
    CLOSED = False  # a closed community's run sets it (test_e2e_closed_outage.py)

    def audio_back(self, w: World, a, b, reachable: float) -> float:
        """Waits until B's channel plays A's audio again and checks it (origin device and
        channel, no wrong samples); returns the seconds from `reachable` to the first block
        of it."""
        origin = a.device.source(TX_CHANNEL)
        left = reachable + AUDIO_BACK_S + 5 - time.monotonic()
        b.device.wait_plays(RX_CHANNEL, origin, max(left, 1))
        played = time.monotonic() - reachable
        w.step(f"audio plays again {played:.1f} s after A was reachable again")
        self.assertLessEqual(played, AUDIO_BACK_S)
        check_audio(b.device, RX_CHANNEL, origin)
        return played

    def links_direct(self, w: World, a, b, reachable: float) -> dict:
        """Waits until both sites show their link direct again; returns B's link to A."""
        def both():
            la, lb = a.links().get("Bravo"), b.links().get("Alpha")
            return lb if la and lb and la["state"] == lb["state"] == "direct" else None

        link = testbed.wait_for(both, 10, 0.5, "both links direct again")
        w.step(f"both links direct {time.monotonic() - reachable:.1f} s after A was reachable "
               f"again; B's: {link}")
        return link

    def test_a_line_cut_for_40_s_heals_by_itself(self):
        with World("outage") as w:
            server, a, b = link_and_route(w, self.CLOSED)
            before = b.links()["Alpha"]["address"]

            w.step(f"A's internet line is cut for {OUTAGE_S:g} s")
            since = server.console.mark()
            testbed.cut_wan(a.router)
            cut = time.monotonic()
            wait_own(b.device, RX_CHANNEL)
            testbed.wait_for(lambda: "Alpha" not in server.clients() and b.peers() == [],
                             cut + OUTAGE_S - 1 - time.monotonic(), 0.5,
                             "the server to drop A and B's list to lose it")
            w.step("the server has dropped A; B lists nobody and plays its own signal")

            # A finds its link dead at its third keep-alive after the cut (two unanswered
            # periods), up to 24 s after it; B when the list without A comes.
            def dead():
                links = {"A": a.links()["Bravo"], "B": b.links()["Alpha"]}
                return links if all(v["state"] != "direct" for v in links.values()) else None

            links = testbed.wait_for(dead, cut + OUTAGE_S - 1 - time.monotonic(), 0.5,
                                     "both links not direct")
            w.step(f"the links while the line is away: {links}")
            for side, link in links.items():
                self.assertIn(link["state"], ("lost", "probing"), side)
            time.sleep(max(0.0, cut + OUTAGE_S - time.monotonic()))
            testbed.restore_wan(a.router)
            reachable = time.monotonic()
            w.step("A's line is back")

            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo"} and
                             b.peers() == ["Alpha"] and a.peers() == ["Bravo"],
                             KEEPALIVE_S + SLACK_S + 10, 0.3, "A listed again everywhere")
            back = time.monotonic() - reachable
            w.step(f"A is back in the lists {back:.1f} s after its line is back")
            self.assertLessEqual(back, KEEPALIVE_S + SLACK_S)
            self.assertEqual(len(server.log(r"^Alpha\(.*\) timeout\.$", since)), 1)
            self.assertEqual(len(server.log(r"^Alpha\(.*\)login\.$", since)), 1)

            self.audio_back(w, a, b, reachable)
            link = self.links_direct(w, a, b, reachable)
            self.assertEqual(link["address"], before)  # the line cut kept A's public port
            check_audio(b.device, RX_CHANNEL, a.device.source(TX_CHANNEL))
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])

    def test_a_rebooted_router_with_new_ports_heals_by_itself(self):
        with World("reboot") as w:
            server, a, b = link_and_route(w, self.CLOSED)
            old = server.clients()["Alpha"]

            w.step(f"A's router reboots: away for {REBOOT_S:g} s, its connections forgotten, "
                   "new public ports")
            testbed.reboot_router(a.router)
            down = time.monotonic()
            wait_own(b.device, RX_CHANNEL, REBOOT_S)
            time.sleep(max(0.0, down + REBOOT_S - time.monotonic()))
            testbed.restore_wan(a.router)
            reachable = time.monotonic()
            w.step("A's router is up again")

            def new_port():
                now = server.clients().get("Alpha", old)
                return now if now != old else None

            new = testbed.wait_for(new_port, KEEPALIVE_S + SLACK_S + 10, 0.3,
                                   "the server to list A's new public port")
            back = time.monotonic() - reachable
            w.step(f"the server lists A at {new} (was {old}) {back:.1f} s after its router is "
                   "up again")
            self.assertLessEqual(back, KEEPALIVE_S + SLACK_S)
            address, port = re.fullmatch(r"(\S+):(\d+)", new).groups()
            self.assertEqual(address, a.router.wan_ip)
            self.assertTrue(testbed.REBOOT_PORTS[0] <= int(port) <= testbed.REBOOT_PORTS[1], new)

            self.audio_back(w, a, b, reachable)
            link = self.links_direct(w, a, b, reachable)
            self.assertEqual(link["address"], new)  # B reaches A at its new port
            self.assertEqual(set(server.clients()), {"Alpha", "Bravo"})
            self.assertEqual(b.peers(), ["Alpha"])
            check_audio(b.device, RX_CHANNEL, a.device.source(TX_CHANNEL))
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
