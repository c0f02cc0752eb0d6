"""Brisel_Server with its headless console on the PC of the server's site: the network
set-up on real interfaces (adapter, gateway and its MAC), logins from another site through
two NAT routers, the public address from coturn written to server.txt, and the ways the
program ends (exit, end of input, SIGTERM)."""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from server_bed import Agent, packet, peer_info, read_peer, start_server, status  # noqa: E402


class ServerHeadlessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-server-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_console_session(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            stun = bed.add_internet_host("stun")
            bed.start_stun(stun)
            server = start_server(srv.pc, self.tmp)

            text = status(server)
            self.assertIn("caption: Start\n", text)
            self.assertIn("port field: 7002\n", text)
            self.assertIn(f"lan address: {srv.pc.ip}\n", text)
            self.assertIn(f"adapter: eth0 {srv.pc.mac}\n", text)
            self.assertIn(f"gateway: {srv.router.lan_ip} {srv.router.lan_mac}\n", text)
            self.assertIn("public address: \n", text)

            server.send_line("launch")
            server.expect(r"^error: unknown command 'launch' \(try help\)$")
            server.send_line("port seven")
            server.expect(r"^error: port: N must be digits only, got 'seven'$")
            server.send_line("start")
            server.expect(r"^caption: Stop \(service on port 7002\)$")

            alpha = Agent(a.pc, 14350)
            alpha.send(srv.router.wan_ip, 7002, packet("e", peer_info("alpha")))
            g = read_peer(alpha.expect("g"))
            self.assertEqual(g["publicAddress"], a.router.wan_ip)
            alpha.expect("h")
            server.expect(rf"^log: alpha\({a.router.wan_ip}:{g['publicPort']}\)login\.$")
            server.send_line("clients")
            server.expect(rf"^clients: 1\nclient alpha \| {a.router.wan_ip}:{g['publicPort']}$")

            server.send_line(f"stun {stun.ip}")
            server.expect(rf"^stun server: {stun.ip}$")
            server.send_line("get-public-ip")
            server.expect(rf"^public address: {srv.router.wan_ip}$")
            with open(os.path.join(self.tmp, "server.txt"), "rb") as f:
                self.assertEqual(f.read(), f"{srv.router.wan_ip}\r\n7002\r\n".encode())

            alpha.send(srv.router.wan_ip, 7002, packet("f", peer_info("alpha")))
            server.expect(rf"^log: alpha\({a.router.wan_ip}:{g['publicPort']} \) logout\.$")
            server.send_line("exit")
            self.assertEqual(server.wait(10), 0)

    def test_start_option_end_of_input_and_sigterm(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            with open(os.path.join(self.tmp, "server.txt"), "wb") as f:
                f.write(b"203.0.113.1\r\n7002\r\n")
            server = start_server(srv.pc, self.tmp, "--start")
            srv.pc.wait_listening(7002)
            alpha = Agent(a.pc, 14351)
            alpha.send(srv.router.wan_ip, 7002, packet("e", peer_info("alpha")))
            alpha.expect("g")
            server.expect(r"^log: alpha\(.*\)login\.$")
            server.close_stdin()  # end of input: leave like exit
            self.assertEqual(server.wait(10), 0)

            again = start_server(srv.pc, self.tmp, "--start")
            srv.pc.wait_listening(7002)
            text = status(again)
            self.assertIn("public address: 203.0.113.1\n", text)
            self.assertIn("caption: Stop (service on port 7002)\n", text)
            again.signal(signal.SIGTERM)
            self.assertEqual(again.wait(10), 0)


    def test_a_strangers_name_cannot_forge_clear_or_colour_a_line(self):
        """A host on the internet logs in under a name with a line end, a false figures line
        and an ANSI clear-screen: the console (under systemd: the journal) shows the name
        escaped on its own line, and no byte of it steers the terminal."""
        with Bed() as bed:
            srv = bed.add_server_site()
            stranger_host = bed.add_internet_host("stranger")
            server = start_server(srv.pc, self.tmp, "--start")
            srv.pc.wait_listening(7002)
            name = "\nstats: sites=0 relay=0/32\x1b[2J"
            shown = re.escape("\\x0astats: sites=0 relay=0/32\\x1b[2J")
            stranger = Agent(stranger_host, 14352)
            stranger.send(srv.router.wan_ip, 7002, packet("e", peer_info(name)))
            g = read_peer(stranger.expect("g"))
            address = re.escape(f"{g['publicAddress']}:{g['publicPort']}")
            server.expect(rf"^log: {shown}\({address}\)login\.$")
            server.send_line("clients")
            server.expect(rf"^clients: 1\nclient {shown} \| {address}$")
            server.send_line("exit")
            self.assertEqual(server.wait(10), 0)
            with open(server.out_path, "rb") as f:
                out = f.read()
            self.assertNotIn(b"\x1b", out)
            self.assertFalse([line for line in out.split(b"\n") if line.startswith(b"stats:")],
                             out)
            self.assertFalse([b for b in out if b < 0x20 and b != 0x0A], out)


if __name__ == "__main__":
    testbed.main()
