"""The server's site: the router forwards the service port to the server PC and the relay
ports to the relay device; a bare host (the emulated device's place) has no address of its
own and sends raw frames that the LAN and the router take like any host's."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

CLIENT_PORT = 14350


class ServerSiteTest(unittest.TestCase):
    def test_port_forwards_reach_server_pc_and_relay(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            net = bed.add_internet_host("net")
            srv.relay.assign_address()  # a kernel socket stands in for the relay device here
            wan = srv.router.wan_ip
            listeners = {
                testbed.SERVICE_PORT: srv.pc.spawn_udp("echo", "--port", "7002"),
                14367: srv.relay.spawn_udp("echo", "--port", "14367"),
                14398: srv.relay.spawn_udp("echo", "--port", "14398"),
                14399: srv.relay.spawn_udp("echo", "--port", "14399"),
                7003: srv.pc.spawn_udp("echo", "--port", "7003"),
            }
            for p in listeners.values():
                p.wait_for_json(lambda o: "listening" in o)
            for port, forwarded in [(7002, True), (14367, True), (14398, True),
                                    (14399, False), (7003, False)]:
                for client, public_ip in [(a.pc, a.router.wan_ip), (net, net.ip)]:
                    with self.subTest(port=port, client=client.name):
                        seen = client.udp("hello", "--bind", str(CLIENT_PORT), "--to",
                                          f"{wan}:{port}", "--tries", "3" if forwarded else "1",
                                          "--timeout", "1" if forwarded else "0.5")
                        if forwarded:
                            self.assertEqual(seen.get("ip"), public_ip, seen)
                            self.assertEqual(seen.get("from"), f"{wan}:{port}")
                        else:
                            self.assertEqual(seen, {"error": "no answer"})
            got = {o["from"].split(":")[0] for o in listeners[7002].json() if "from" in o}
            self.assertEqual(got, {a.router.wan_ip, net.ip})

    def test_bare_host_has_no_address_and_its_raw_frames_are_routed(self):
        with Bed() as bed:
            a = bed.add_site("a")
            dev = a.add_device()
            net = bed.add_internet_host("net")
            self.assertEqual(dev.ip, a.address(testbed.LAN_DEVICE_HOST))
            self.assertEqual(dev.run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout,
                             "")
            self.assertIn("UP", dev.link_info("eth0")["flags"])

            pc_echo = a.pc.spawn_udp("echo", "--port", "19001")
            net_echo = net.spawn_udp("echo", "--port", "7002")
            for p in (pc_echo, net_echo):
                p.wait_for_json(lambda o: "listening" in o)
            # To the PC on the LAN, then through the router to the internet: a device sends
            # with its own MAC and IP, IPv4 checksum filled in, UDP checksum 0.
            for dst_mac, dst_ip, dst_port, echo, seen_ip in [
                    (a.pc.mac, a.pc.ip, 19001, pc_echo, dev.ip),
                    (a.router.lan_mac, net.ip, 7002, net_echo, a.router.wan_ip)]:
                with self.subTest(to=dst_ip):
                    dev.udp("rawsend", "--ifname", "eth0", "--src-mac", "02:00:00:00:00:64",
                            "--src-ip", dev.ip, "--src-port", "4440", "--dst-mac", dst_mac,
                            "--dst-ip", dst_ip, "--dst-port", str(dst_port), "--payload",
                            "from the device")
                    got = echo.wait_for_json(lambda o: o.get("data") == "from the device")
                    self.assertEqual(got["from"], f"{seen_ip}:4440")


if __name__ == "__main__":
    testbed.main()
