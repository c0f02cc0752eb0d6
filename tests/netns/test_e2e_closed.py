"""End to end, a closed community: the operator adds Alpha, Bravo and Charlie as members and
hands each site its key; the sites log in with their keys and work as in an open community (a
direct link through both home routers with routes both ways and the audio checked on both
devices, a relayed route to Charlie); a site without a key is told that the server admits only
members and is never listed; the server's process is killed and started again and the members
come back by themselves; a revoked member is out of every list within one keep-alive period,
its relay slot free, and it is told so; the LAN path and the port search work closed; and no program's output shows a key or a secret's bytes."""

import base64
import sys

sys.dont_write_bytecode = True

import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import SERVICE_PORT, World, slots, wait_plays  # noqa: E402

KEEPALIVE_S = 9.0
SLACK_S = 3.0
MEMBERS_ONLY = ("message: This server admits only member sites. Ask its operator for a site "
                "key.")
REVOKED = "message: The server's operator has revoked this site's key."


def secret_texts(key: str) -> list:
    """What must never appear: the key, and its secret's 32 bytes as hex (either case)."""
    raw = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
    return [key, raw[:32].hex(), raw[:32].hex().upper()]


class EndToEndClosedCommunity(unittest.TestCase):
    def test_members_work_as_in_an_open_community_and_nobody_else_gets_in(self):
        with World("closed") as w:
            server = w.add_server()
            w.step("the operator adds three members: the community is closed")
            keys = {name: server.add_member(name) for name in ("Alpha", "Bravo", "Charlie")}
            self.assertTrue(server.log(r"^Community closed: only member sites get in\.$"))
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            c = w.add_client_site("c", "Charlie", router=testbed.SYMMETRIC_SEQUENTIAL)
            d = w.add_client_site("d", "Delta")
            for s in (a, b, c):
                s.use_key(keys[s.name])
                w.log_in(s)
            a.wait_peers(["Bravo", "Charlie"])
            testbed.wait_for(lambda: {n: st for n, (st, _) in server.members().items()} ==
                             {"Alpha": "online", "Bravo": "online", "Charlie": "online"},
                             10, 0.3, "the three members online")

            w.step("a site without a key is told why, and nobody lists it")
            d.choose_device()
            d.console.cmd(f"server {w.server_address} {SERVICE_PORT}", r"^server fields: ")
            m = d.console.mark()
            d.console.send("login")
            d.console.wait("^" + MEMBERS_ONLY.replace(".", r"\.") + "$", 15, since=m)
            self.assertNotIn("Delta", server.clients())
            self.assertNotIn("Delta", a.peers())

            w.step("A links directly to B; routes both ways play on both devices")
            a.select("Bravo")
            a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
            b.wait_caption("Disconnect")
            a.route("Alpha", "Bravo", [(1, 3)])
            state = wait_plays(b.device, 3, a.device.source(1))
            self.assertEqual(state["from"], a.router.wan_ip)  # direct: no relay in the path
            b.select("Alpha")
            b.route("Bravo", "Alpha", [(2, 5)])
            state = wait_plays(a.device, 5, b.device.source(2))
            self.assertEqual(state["from"], b.router.wan_ip)
            b.clear_route()  # each site transmits one route at a time: A's receive side is free
            time.sleep(3)  # B's stop goes twice more, 1 s apart: let it pass before A receives

            w.step("Charlie's route to A (no direct link) goes through the relay")
            c.select("Alpha")
            c.route("Charlie", "Alpha", [(4, 6)])
            state = wait_plays(a.device, 6, c.device.source(4))
            self.assertEqual(state["from"], server.public_ip)

            w.step("the server's process is killed and started again: the members come back")
            server.kill()
            time.sleep(1)
            server.restart()
            server.start_service()
            started = time.monotonic()
            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo", "Charlie"},
                             KEEPALIVE_S + SLACK_S + 5, 0.3, "the members listed again")
            self.assertLessEqual(time.monotonic() - started, KEEPALIVE_S + SLACK_S + 5)
            wait_plays(b.device, 3, a.device.source(1))  # the direct route never stopped

            w.step("Charlie is revoked: out of A's list within a keep-alive period, its relay "
                   "slot free, and told so")
            self.assertEqual(len(server.routes()), 1)
            m = c.console.mark()
            revoked = time.monotonic()
            server.remove_member("Charlie")
            testbed.wait_for(lambda: a.peers() == ["Bravo"], KEEPALIVE_S + SLACK_S, 0.3,
                             "Charlie gone from A's list")
            self.assertLessEqual(time.monotonic() - revoked, KEEPALIVE_S + SLACK_S)
            self.assertNotIn("Charlie", server.clients())
            self.assertEqual(server.members()["Charlie"][0], "revoked")
            testbed.wait_for(lambda: server.routes() == [] and slots(server.relay) == ([], []),
                             10, 0.3, "the relay slot free")
            c.console.wait("^" + REVOKED.replace(".", r"\.").replace("'", ".") + "$",
                           KEEPALIVE_S + SLACK_S + 5, since=m)
            wait_plays(b.device, 3, a.device.source(1))  # the members' route goes on

            w.step("no output shows a key or a secret, but the one line that hands it over")
            outputs = [("server", server.console.output())]
            outputs += [(s.name, s.console.output()) for s in (a, b, c, d)]
            for name, key in keys.items():
                for label, text in outputs:
                    lines = [ln for ln in text.splitlines()
                             if not ln.startswith(f"site key {name}: ")]
                    for secret in secret_texts(key):
                        self.assertFalse(any(secret in ln for ln in lines),
                                         f"{label}'s output shows {name}'s secret")


    def test_the_lan_path_and_the_port_search_work_closed(self):
        with World("closedpaths") as w:
            server = w.add_server(relay=False)
            c = w.add_client_site("c", "Charlie")
            d = w.add_client_site("d", "Delta", share=c)
            e = w.add_client_site("e", "Echo", router=testbed.SYMMETRIC_RANDOM)
            f = w.add_client_site("f", "Foxtrot")
            for s in (c, d, e, f):
                s.use_key(server.add_member(s.name))
            w.log_in(c, also_listed=["Delta"])
            w.log_in(d, also_listed=["Charlie"])
            w.log_in(e)
            w.log_in(f)
            c.wait_peers(["Delta", "Echo", "Foxtrot"])

            w.step("C links to D on their shared LAN; the audio goes across the LAN")
            c.select("Delta")
            c.console.cmd("connect", r"^p2p button: Disconnect$", 30)
            d.wait_caption("Disconnect")
            c.route("Charlie", "Delta", [(1, 2)])
            state = wait_plays(d.device, 2, c.device.source(1))
            self.assertEqual(state["from"], c.device.ip)  # straight from C's device

            w.step("F links to E behind a random-port router: the port search, both ways")
            f.select("Echo")
            f.console.cmd("connect", r"^p2p button: Disconnect$", 40)
            e.wait_caption("Disconnect", 40)
            f.route("Foxtrot", "Echo", [(3, 4)])
            state = wait_plays(e.device, 4, f.device.source(3))
            self.assertEqual(state["from"], f.router.wan_ip)
            e.select("Foxtrot")
            e.route("Echo", "Foxtrot", [(5, 6)])
            state = wait_plays(f.device, 6, e.device.source(5))
            self.assertEqual(state["from"], e.router.wan_ip)


if __name__ == "__main__":
    testbed.main()
