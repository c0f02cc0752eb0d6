"""End to end, a site that dies: B's client is killed (no logout). The server's time-out watcher
drops B within 24.6 s (the time-out) + 3 s (the watcher's period) of B's last keep-alive, logs
it, and A's remote list loses B; A, which keeps its login alive, stays."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import TIMEOUT_S, WATCHER_PERIOD_S, World  # noqa: E402


class EndToEndSiteDies(unittest.TestCase):
    def test_a_killed_client_times_out(self):
        with World("dies") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            a_logged_in = time.monotonic()
            pub_b = w.log_in(b)
            a.wait_peers(["Bravo"])

            w.step("B's client is killed")
            since = server.console.mark()
            b.kill()
            killed = time.monotonic()
            line = f"{b.name}({pub_b[0]}:{pub_b[1]}) timeout."
            # The last keep-alive went out at the latest when B was killed: the bound holds
            # from the kill (with a second for a loaded machine).
            server.console.wait(rf"^log: {re.escape(line)}$", TIMEOUT_S + WATCHER_PERIOD_S + 1,
                                since, "B's time-out in the server's log")
            w.step(f"the server dropped B {time.monotonic() - killed:.1f} s after the kill")
            a.wait_peers([], timeout=10)

            # A, logged in before B, has outlived a time-out by now only thanks to its
            # keep-alives through its device and router.
            server.check_outlived(a_logged_in, {"Alpha"}, since, dropped=[line])


if __name__ == "__main__":
    testbed.main()
