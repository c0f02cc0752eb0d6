"""End to end, a restart of the rendezvous service: the operator presses Stop, then Start, while
A and B are logged in. They do not log in again and keep working: the server still lists them,
forwards A's connect request to B (the direct link comes up), lists C's new login to both, and
takes their keep-alives: neither times out in the 24.6 s (+ 3 s for the watcher) that follow
the Stop, though every keep-alive they sent before it is older than that by then."""

import sys

sys.dont_write_bytecode = True

import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import World  # noqa: E402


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


if __name__ == "__main__":
    testbed.main()
