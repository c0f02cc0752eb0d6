"""End to end, the road of a login: the server's site (its router forwards the service port and
the relay ports), sites A and B each behind a home router with a PC and a device. Both clients
choose their device and log in through it; each sees the other, never itself, in its remote
list and its own public address (its router's) in its device row; the server logs both logins
with those addresses."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import World  # noqa: E402


class EndToEndLogin(unittest.TestCase):
    def test_two_sites_log_in_and_see_each_other(self):
        with World("login") as w:
            server = w.add_server()
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")

            w.step("both sites choose their device and log in")
            since = server.console.mark()
            pub_a = w.log_in(a)
            pub_b = w.log_in(b)
            self.assertEqual(pub_a[0], a.router.wan_ip)
            self.assertEqual(pub_b[0], b.router.wan_ip)

            w.step("each remote list holds the other site only")
            a.wait_peers(["Bravo"])
            b.wait_peers(["Alpha"])

            w.step("column 5 of each device row: the site's public address")
            for s, pub in ((a, pub_a), (b, pub_b)):
                row = s.own_row()
                self.assertEqual(row[4], "O", row)  # the current device's mark
                self.assertEqual(row[5], f"{pub[0]} : {pub[1]}", row)

            w.step("the server logged both logins with their public addresses")
            for s, pub in ((a, pub_a), (b, pub_b)):
                line = f"{s.name}({pub[0]}:{pub[1]})login."
                server.console.wait(rf"^log: {re.escape(line)}$", 5, since)
            self.assertEqual(server.clients(), {"Alpha": f"{pub_a[0]}:{pub_a[1]}",
                                                "Bravo": f"{pub_b[0]}:{pub_b[1]}"})
            for s in (a, b):
                self.assertEqual(s.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
