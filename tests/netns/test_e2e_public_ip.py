"""End to end, "Get Public IP": the server asks a real STUN server (coturn on the internet side)
through its router; the answer is the router's public address, which the server shows and
writes to its server.txt (the address line, then the service port line)."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import SERVICE_PORT, World  # noqa: E402


class EndToEndPublicIp(unittest.TestCase):
    def test_get_public_ip_from_coturn(self):
        with World("stun") as w:
            server = w.add_server(relay=False)
            stun = w.add_stun()
            c = server.console
            c.cmd(f"stun {stun.ip}", rf"^stun server: {re.escape(stun.ip)}$")
            m = c.mark()
            c.send("get-public-ip")
            c.wait(rf"^stun query: {re.escape(stun.ip)}$", 10, m)
            c.wait(rf"^public address: {re.escape(server.public_ip)}$", 15, m)
            self.assertNotEqual(server.public_ip, server.site.pc.ip)
            testbed.wait_for(lambda: server.settings_file() ==
                             f"{server.public_ip}\r\n{SERVICE_PORT}\r\n".encode(), 5, 0.1,
                             "server.txt to hold the public address")
            self.assertRegex(c.cmd("status", r"(?s)^status:\n.*?^message log: \d+ lines$")
                             .group(0), rf"(?m)^public address: {re.escape(server.public_ip)}$")
            self.assertEqual(c.messages(), [])


if __name__ == "__main__":
    testbed.main()
