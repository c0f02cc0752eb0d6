"""End to end, restarts of the server.

A restart of the rendezvous service: the operator presses Stop, then Start, while A and B are
logged in. They do not log in again and keep working: the server still lists them, forwards
A's connect request to B (the direct link comes up), lists C's new login to both, and takes
their keep-alives: neither times out in the 24.6 s (+ 3 s for the watcher) that follow the
Stop, though every keep-alive they sent before it is older than that by then.

A restart of the server's process, as systemd restarts a crashed service: the program is killed
(SIGKILL) and started again in the same directory (same server.txt and relay device state file)
with its service. Nobody touches the sites: their keep-alives bring them back into every list
within one keep-alive period (9 s) of the service's start; the relay device chosen before is
chosen and programmed again by itself as soon as it announces itself, with the relay slot
that relayed A's audio to B before the kill: B plays it again (checked by its content) within
30 s of the restart without anyone touching a site, A's Clear Route releases that slot, and a
new relayed route plays through the relay device."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import RELAY_PORTS, World, slots, wait_plays  # noqa: E402

# The clients' keep-alive period: a site the server does not know is back within it.
KEEPALIVE_S = 9.0
# Slack for reading the lists through the consoles every 0.3 s on a loaded machine.
SLACK_S = 1.0
# A relayed route plays again within this of the server's restart.
RELAYED_AGAIN_S = 30.0
# The server's 3 s turn that sends a restored slot's answers again, with slack.
ANSWERS_AGAIN_S = 4.0


class EndToEndServerRestart(unittest.TestCase):
    def test_logged_in_sites_outlive_a_restart(self):
        with World("restart") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            b.wait_peers(["Alpha"])

            w.step("the operator stops the service and starts it again")
            server.console.cmd("stop", r"^caption: Start$")
            stopped = time.monotonic()
            time.sleep(2)
            since = server.console.mark()
            server.start_service()
            self.assertEqual(set(server.clients()), {"Alpha", "Bravo"})

            w.step("A connects to B through the restarted service")
            a.select("Bravo")
            a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
            b.wait_caption("Disconnect")
            server.console.wait(r"^log: Foward p2p_connect\.$", 5, since)

            w.step("C logs in: A and B get the new list")
            c = w.add_client_site("c", "Charlie")
            w.log_in(c)
            a.wait_peers(["Bravo", "Charlie"])
            b.wait_peers(["Alpha", "Charlie"])

            w.step("A and B outlive a time-out counted from the Stop")
            server.check_outlived(stopped, {"Alpha", "Bravo", "Charlie"}, since)
            self.assertEqual(a.peers(), ["Bravo", "Charlie"])
            for s in (a, b, c):
                self.assertEqual(s.console.messages(), [])

    def test_a_killed_and_restarted_server_heals_by_itself(self):
        with World("restartproc") as w:
            server = w.add_server()
            relay = server.relay
            state = server.settings_file("relay_device.txt")
            self.assertRegex(state.decode(), r"^id 49442d52656c6179\nmac [0-9a-f:]{17}\n$")
            settings = server.settings_file()
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            b.wait_peers(["Alpha"])

            w.step("a relayed route from A to B plays, its slot kept in the state file")
            a.select("Bravo")
            a.route("Alpha", "Bravo", [(2, 6)])
            wait_plays(b.device, 6, a.device.source(2))
            relaying = server.settings_file("relay_device.txt").decode()
            self.assertRegex(relaying, "^" + re.escape(state.decode()) +
                             r"slot 0 aux [0-9a-f]{2} channels \d+ opened [1-9]\d* "
                             r"route [0-9a-f]{216}\n$")
            ports = (a.relay_ports(), b.relay_ports())

            w.step("the server's process is killed and started again, its service with it")
            frames_before = relay.status()["counters"]["registerFramesApplied"]
            server.kill()
            time.sleep(2)
            server.restart()
            restarted = time.monotonic()
            server.start_service()
            started = time.monotonic()

            w.step("the relay device is chosen and programmed again by itself, with its slot")
            server.console.wait(rf"^relay device: {re.escape(relay.ip)} Relay$", 5)
            # The set-up frame, sixteen clears, the slot's receive side (two frames) and its
            # transmit side towards the port B's router opened before the restart.
            st = testbed.wait_for(
                lambda: (s := relay.status())["counters"]["registerFramesApplied"] >=
                frames_before + 20 and s, 5, what="set-up, clears and the slot applied")
            self.assertEqual(st["register0006"], "0x0020")
            self.assertEqual(st["forwardingFilter"]["pcAddress"], server.site.pc.ip)
            self.assertEqual([r[5] for r in server.devices() if r[2] == "Relay"], ["O"])
            self.assertEqual(len(slots(relay)[0]), 1)

            w.step("the relayed route plays again on B, nobody touching either site")
            wait_plays(b.device, 6, a.device.source(2), timeout=RELAYED_AGAIN_S)
            played = time.monotonic() - restarted
            w.step(f"relayed audio plays again {played:.1f} s after the restart")
            self.assertLessEqual(played, RELAYED_AGAIN_S)
            self.assertEqual((a.relay_ports(), b.relay_ports()), ports)

            w.step("A and B are back in every list without anyone touching them")
            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo"} and
                             a.peers() == ["Bravo"] and b.peers() == ["Alpha"],
                             KEEPALIVE_S + SLACK_S + 5, 0.3, "both sites listed again")
            back = time.monotonic() - started
            w.step(f"back in the lists {back:.1f} s after the service started again")
            self.assertLessEqual(back, KEEPALIVE_S + SLACK_S)
            for line in ("Alpha", "Bravo"):
                self.assertEqual(len(server.log(rf"^{line}\(.*\)login\.$")), 1, line)

            w.step("A clears the route: the restored slot is released as any other")
            # A lost the route from its list while the server was away; the restored slot's
            # answers bring it back at the server's first 3 s turn with both sites registered.
            time.sleep(ANSWERS_AGAIN_S)
            a.clear_route()
            testbed.wait_for(lambda: a.relay_ports() == (0, 0) and b.relay_ports() == (0, 0),
                             10, 0.3, "both clients' relay ports released")
            testbed.wait_for(lambda: slots(relay)[0] == [], 5, 0.3, "the slot zeroed")
            testbed.wait_for(lambda: server.settings_file("relay_device.txt") == state, 5, 0.3,
                             "the state file holds the choice alone again")

            w.step("a new relayed route from A to B plays through the relay device")
            a.route("Alpha", "Bravo", [(2, 6)])
            port = testbed.wait_for(lambda: a.relay_ports()[0], 15, 0.3, "A's relay port")
            self.assertEqual(port, RELAY_PORTS[0])
            wait_plays(b.device, 6, a.device.source(2))
            self.assertEqual(len(slots(relay)[0]), 1)
            self.assertEqual(server.settings_file(), settings)  # server.txt as it was
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
