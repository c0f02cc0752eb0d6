"""End to end, what every link is doing as `links` shows it, in one world of five sites:

- Bravo and Charlie link directly to Alpha through home routers, with a delay on Bravo's side:
  a small user-space forwarder written here sits between Bravo's router and Bravo's device and
  holds every frame DELAY_MS each way (the kernel here has no netem). Bravo's round trip to
  Alpha carries the delay four times (the link keep-alive and its answer each pass Bravo's
  device port twice: the PC to the device, the device out); Charlie's, without one, does not.
  (A site keeps one link of its own at a time: each of them connects to Alpha.)
- Delta, on Alpha's LAN behind the same router, links on the LAN, at Alpha's device address.
- Echo, behind a random symmetric router and with no link, routes to Alpha through the relay:
  relayed on both sides, at the server's address and a relay port.
- Charlie's router is cut: its link keep-alive to Alpha stays unanswered for two periods (16 s)
  and its link is lost; Alpha, which hears nothing more from Charlie, loses it too."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import RELAY_PORTS, World  # noqa: E402

DELAY_MS = 50

# Relays Ethernet frames between two interfaces, each after DELAY_MS; serves at most 600 s.
FRAME_DELAY = r"""
import heapq, select, socket, sys, time
delay = float(sys.argv[3]) / 1000.0
def open_raw(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((ifname, 0))
    s.setblocking(False)
    return s
a, b = open_raw(sys.argv[1]), open_raw(sys.argv[2])
other = {a: b, b: a}
queue, seq = [], 0
print("relaying", flush=True)
end = time.monotonic() + 600
while time.monotonic() < end:
    wait = min(1.0, max(0.0, queue[0][0] - time.monotonic())) if queue else 1.0
    ready, _, _ = select.select([a, b], [], [], wait)
    for s in ready:
        for _ in range(256):
            try:
                frame, address = s.recvfrom(65536)
            except BlockingIOError:
                break
            if address[2] == socket.PACKET_OUTGOING:
                continue
            seq += 1
            heapq.heappush(queue, (time.monotonic() + delay, seq, other[s], frame))
    now = time.monotonic()
    while queue and queue[0][0] <= now:
        _, _, out, frame = heapq.heappop(queue)
        try:
            out.send(frame)
        except OSError:
            pass
"""


def delay_device_port(w: World, site) -> testbed.Process:
    """Moves the site's device's port off the router's LAN bridge and puts the frame delay
    between it and a new bridge port."""
    ns = site.router.ns
    mac = site.device.mac
    fdb = testbed.run(["bridge", "-n", ns, "fdb", "show", "br", testbed.LAN_BRIDGE]).stdout
    port = re.search(rf"^{re.escape(mac)} dev (\S+)", fdb, re.MULTILINE | re.IGNORECASE)
    if port is None:
        raise AssertionError(f"no bridge port for {mac}: {fdb}")
    port = port.group(1)
    testbed.run(["ip", "netns", "exec", ns, "sh", "-c", "\n".join([
        "set -e",
        "ip link add dl0 type veth peer name dl1",
        f"ip link set {port} nomaster",
        f"ip link set {port} promisc on up",
        f"ip link set dl0 master {testbed.LAN_BRIDGE} up",
        "ip link set dl1 promisc on up",
        *[f"ethtool -K {i} tx off >/dev/null 2>&1 || true" for i in (port, "dl0", "dl1")],
    ])])
    p = w.bed.spawn(ns, [testbed.PYTHON, "-c", FRAME_DELAY, port, "dl1", str(DELAY_MS)],
                    "frame-delay")
    p.expect(r"^relaying$", 10)
    return p


class EndToEndLinks(unittest.TestCase):
    def test_links_direct_delayed_lan_relayed_and_lost(self):
        with World("links") as w:
            server = w.add_server()
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            c = w.add_client_site("c", "Charlie")
            d = w.add_client_site("d", "Delta", share=a)
            e = w.add_client_site("e", "Echo", router=testbed.SYMMETRIC_RANDOM)
            for s in (a, b, c, d, e):
                w.log_in(s, also_listed=["Alpha"] if s is d else ["Delta"] if s is a else [])
            testbed.wait_for(lambda: set(a.peers()) == {"Bravo", "Charlie", "Delta", "Echo"},
                             20, 0.3, "Alpha's remote list")

            w.step(f"a {DELAY_MS} ms delay each way on Bravo's device port")
            delay_device_port(w, b)

            def connect(site, peer):
                site.select(peer)
                site.console.cmd("connect", r"^p2p button: Disconnect$", 30)

            def link(site, peer, pattern, timeout=20):
                def look():
                    line = site.console.cmd("links", rf"^link {peer} \| .*$", 5).group(0)
                    return line if re.match(pattern, line) else None
                return testbed.wait_for(look, timeout, 0.5,
                                        f"{site.name}'s link to {peer} /{pattern}/")

            rtt = r"rtt ([\d.]+) ms"
            w.step("Charlie, Delta and Bravo connect to Alpha")
            connect(c, "Alpha")
            connect(d, "Alpha")
            connect(b, "Alpha")

            w.step("direct links with their round trips; the LAN link at the device address")
            from_bravo = link(b, "Alpha", rf"^link Alpha \| direct \| "
                              rf"{re.escape(a.router.wan_ip)}:\d+ \| {rtt} ")
            to_alpha = link(c, "Alpha", rf"^link Alpha \| direct \| "
                            rf"{re.escape(a.router.wan_ip)}:\d+ \| {rtt} ")
            delayed = float(re.search(rtt, from_bravo).group(1))
            plain = float(re.search(rtt, to_alpha).group(1))
            w.step(f"round trips: Bravo-Alpha {delayed} ms, Charlie-Alpha {plain} ms")
            self.assertGreaterEqual(delayed, 4 * DELAY_MS * 0.9)
            self.assertLess(delayed, 4 * DELAY_MS + 150)
            self.assertLess(plain, DELAY_MS)
            # The peers' probe answers carry Alpha as they heard it: through its home router,
            # on the port the server saw (the LAN peer's view is not counted).
            nat = a.console.cmd("nat", r"(?s)^nat: .*?^nat rests on: (.*?)$", 10)
            self.assertRegex(nat.group(1), r"(Bravo|Charlie) hears it at the same port")
            self.assertNotIn("Delta", nat.group(1))
            link(d, "Alpha", rf"^link Alpha \| LAN \| {re.escape(a.device.ip)}:\d+ \|")
            link(a, "Delta", rf"^link Delta \| LAN \| {re.escape(d.device.ip)}:\d+ \|")

            w.step("Echo, behind a random symmetric router and with no link, routes to Alpha: "
                   "relayed")
            e.select("Alpha")
            e.route("Echo", "Alpha", [(1, 2)])
            port = testbed.wait_for(lambda: e.relay_ports()[0], 15, 0.3, "Echo's relay port")
            self.assertTrue(RELAY_PORTS[0] <= port <= RELAY_PORTS[1], port)
            link(e, "Alpha", rf"^link Alpha \| relayed \| {re.escape(server.public_ip)}:{port} \|")
            link(a, "Echo", rf"^link Echo \| relayed \| {re.escape(server.public_ip)}:\d+ \|")

            w.step("Charlie's router is cut: its link keep-alive goes unanswered")
            m, ma = c.console.mark(), a.console.mark()
            cut = time.monotonic()
            # Nothing comes in through its WAN port any more.
            c.router.nft(f'table netdev cut {{\n  chain ingress {{ type filter hook ingress '
                         f'device "{testbed.WAN_IF}" priority -500; policy drop; }}\n}}\n')
            c.console.wait(r"^link Alpha: lost$", 45, m)
            after = time.monotonic() - cut
            w.step(f"Charlie's link to Alpha lost {after:.1f} s after the cut")
            # Lost when a keep-alive finds no answer for two periods (16 s) since the last one,
            # which came up to one period (8 s) before the cut.
            self.assertGreaterEqual(after, 7.5)
            # Alpha, which does not send that link's keep-alive, finds Charlie silent.
            a.console.wait(r"^link Charlie: lost$", 30, ma)
            # Bravo's link is untouched.
            link(a, "Bravo", rf"^link Bravo \| direct \| {re.escape(b.router.wan_ip)}:\d+ \|")


if __name__ == "__main__":
    testbed.main()
