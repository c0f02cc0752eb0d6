"""A peer connection that cannot be made: two sites behind routers that give every
destination a random port, so the probe sweeps never meet. Brisel_Client retries three times,
each time on a new engine port after a new login, and then gives up with its message."""

import re
import sys

sys.dont_write_bytecode = True

import shutil  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from client_bed import engine_port, log_in, start_client_site, start_rendezvous  # noqa: E402


class ClientRetriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-client-retries-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_three_retries_then_the_message(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a", router=testbed.SYMMETRIC_RANDOM)
            b = bed.add_site("b", router=testbed.SYMMETRIC_RANDOM)
            server = start_rendezvous(srv, self.tmp)
            _, ca = start_client_site(a, self.tmp, "DevA", "02:00:5e:10:01:64")
            _, cb = start_client_site(b, self.tmp, "DevB", "02:00:5e:10:02:64")
            log_in(ca, srv.router.wan_ip)
            log_in(cb, srv.router.wan_ip)
            ca.p.wait_for_output(r"^peers: DevB$", 15)

            ca.cmd("select DevB", r"^selected: DevB$")
            first_port = engine_port(ca)
            since = len(ca.p.output())
            ca.send("connect")
            # Four attempts of about five seconds of sweeps each, with three new logins.
            ca.expect(r"^message: Failed to connec to DevB$", 90)
            self.assertEqual(ca.messages(), ["Failed to connec to DevB"])
            logins = re.findall(r"^log: DevA\(.*\)login\.$", server.output(), re.MULTILINE)
            self.assertEqual(len(logins), 4)
            # The retries' ports only (the start-up line shows one too). A new port is drawn at
            # random for each retry; drawing the same one again shows nothing.
            ports = [int(p) for p in re.findall(r"^engine port: (\d+)$", ca.p.output()[since:],
                                                re.MULTILINE)]
            self.assertTrue(ports, "no new engine port was shown")
            self.assertNotEqual(ports[0], first_port)
            for port in ports:
                self.assertTrue(14340 <= port <= 14399, port)
            text = ca.status()
            self.assertIn("p2p button: P2P Connect (enabled)\n", text)
            self.assertIn("remote 1 | DevB | selected\n", text)

            # After the retries the site is logged in again and keeps working.
            self.assertRegex(text, rf"(?m)^device 1 \| DevA \| .* \| O \| {a.router.wan_ip} : \d+ \| $")
            ca.send("exit")
            self.assertEqual(ca.p.wait(10), 0)


if __name__ == "__main__":
    testbed.main()
