"""Brisel_Client with its headless console on the PCs of three sites behind NAT routers, an
emulated device on each LAN, the rendezvous server on the server site: the device list from
the announcements, the current device with its forwarding filter, the settings file, the
login through the device and the remote device list."""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from client_bed import log_in, start_client_site, start_rendezvous  # noqa: E402


class ClientLoginTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-client-login-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_login_road_and_the_remote_device_list(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            b = bed.add_site("b")
            c = bed.add_site("c")
            server = start_rendezvous(srv, self.tmp)

            hall, client = start_client_site(a, self.tmp, "Hall", "02:00:5e:10:01:64", tx=4)
            # The forwarding filter: this PC's MAC and address, the match bytes 'p','r'.
            st = testbed.wait_for(
                lambda: (s := hall.status())["forwardingFilter"]["pcAddress"] == a.pc.ip and s,
                5, what="forwarding filter written")
            self.assertEqual(st["forwardingFilter"]["pcMac"], a.pc.mac)
            self.assertEqual(st["forwardingFilter"]["match"], "pr")
            self.assertEqual(st["transmitSlots"], [])
            client.expect(r"^login button: enabled$")

            # Without server.txt the fields hold 0.0.0.0 and 0: refused, nothing written.
            client.cmd("login", r"^message: Invalid server's ip or port$")
            self.assertFalse(os.path.exists(os.path.join(client.cwd, "server.txt")))

            # Login through the device: the server sees the site at its router's address.
            m = log_in(client, srv.router.wan_ip)
            self.assertEqual(m.group(1), a.router.wan_ip)
            self.assertEqual(client.server_txt(), f"{srv.router.wan_ip}\r\n7002\r\n".encode())
            counters = hall.status()["counters"]
            self.assertGreater(counters["rawFramesSent"], 0)
            self.assertGreater(counters["datagramsForwarded"], 0)
            server.send_line("clients")
            server.expect(rf"^client Hall \| {a.router.wan_ip}:{m.group(2)}$")
            text = client.status()
            self.assertRegex(text, rf"(?m)^device 1 \| Hall \| {hall.ip} \| 1205 \| O \| "
                                   rf"{a.router.wan_ip} : {m.group(2)} \| $")
            self.assertIn("login button: disabled\n", text)

            # Two more sites: each lists the others, sorted without regard to case, never
            # itself.
            _, alpha = start_client_site(b, self.tmp, "alpha", "02:00:5e:10:02:64")
            log_in(alpha, srv.router.wan_ip)
            _, zulu = start_client_site(c, self.tmp, "Zulu", "02:00:5e:10:03:64")
            log_in(zulu, srv.router.wan_ip)
            client.p.wait_for_output(r"^peers: alpha, Zulu$", 15)
            alpha.p.wait_for_output(r"^peers: Hall, Zulu$", 15)
            zulu.p.wait_for_output(r"^peers: alpha, Hall$", 15)
            client.cmd("peers", r"^remote devices: 2\nremote 1 \| alpha\nremote 2 \| Zulu$")

            # Choosing a site offers this site to transmit and the other to receive.
            client.cmd("select Zulu", r"^selected: Zulu$")
            text = client.status()
            self.assertIn("tx combo: [Hall], Zulu\n", text)
            self.assertIn("rx combo: Hall, [Zulu]\n", text)
            self.assertIn("tx channels: 4\n", text)
            self.assertIn("p2p button: P2P Connect (enabled)\n", text)
            self.assertRegex(text, rf"(?m)^peer address: {c.router.wan_ip} : \d+$")

            # Exit logs out: the others' lists lose Hall.
            client.send("exit")
            self.assertEqual(client.p.wait(10), 0)
            alpha.p.wait_for_output(r"^peers: Zulu$", 15)
            self.assertEqual(client.messages(), ["Invalid server's ip or port"])


if __name__ == "__main__":
    testbed.main()
