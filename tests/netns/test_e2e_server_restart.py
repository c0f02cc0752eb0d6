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
chosen and programmed again by itself as soon as it announces itself; and a relayed route
plays again through it."""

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

            w.step("a relayed route from A to B plays, and is cleared")
            a.select("Bravo")
            a.route("Alpha", "Bravo", [(2, 6)])
            wait_plays(b.device, 6, a.device.source(2))
            a.clear_route()
            testbed.wait_for(lambda: a.relay_ports() == (0, 0) and b.relay_ports() == (0, 0),
                             10, 0.3, "both clients' relay ports released")

            w.step("the server's process is killed and started again, its service with it")
            frames_before = relay.status()["counters"]["registerFramesApplied"]
            server.kill()
            time.sleep(2)
            server.restart()
            server.start_service()
            started = time.monotonic()

            w.step("the relay device is chosen and programmed again by itself")
            server.console.wait(rf"^relay device: {re.escape(relay.ip)} Relay$", 5)
            st = testbed.wait_for(
                lambda: (s := relay.status())["counters"]["registerFramesApplied"] >=
                frames_before + 17 and s, 5, what="set-up frame and sixteen clears applied")
            self.assertEqual(st["register0006"], "0x0020")
            self.assertEqual(st["forwardingFilter"]["pcAddress"], server.site.pc.ip)
            self.assertEqual(st["transmitSlots"], [])
            self.assertEqual([r[5] for r in server.devices() if r[2] == "Relay"], ["O"])

            w.step("A and B are back in every list without anyone touching them")
            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo"} and
                             a.peers() == ["Bravo"] and b.peers() == ["Alpha"],
                             KEEPALIVE_S + SLACK_S + 5, 0.3, "both sites listed again")
            back = time.monotonic() - started
            w.step(f"back in the lists {back:.1f} s after the service started again")
            self.assertLessEqual(back, KEEPALIVE_S + SLACK_S)
            for line in ("Alpha", "Bravo"):
                self.assertEqual(len(server.log(rf"^{line}\(.*\)login\.$")), 1, line)

            w.step("a relayed route from A to B plays again through the relay device")
            a.select("Bravo")
            a.route("Alpha", "Bravo", [(2, 6)])
            port = testbed.wait_for(lambda: a.relay_ports()[0], 15, 0.3, "A's relay port")
            self.assertEqual(port, RELAY_PORTS[0])
            wait_plays(b.device, 6, a.device.source(2))
            played = time.monotonic() - started
            w.step(f"audio plays again {played:.1f} s after the service started again")
            self.assertEqual(len(slots(relay)[0]), 1)
            self.assertEqual(server.settings_file(), settings)  # server.txt as it was
            self.assertEqual(server.settings_file("relay_device.txt"), state)
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
