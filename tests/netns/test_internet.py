"""The emulated internet: sites behind routers reach public hosts and are seen at their
routers' public addresses; each router kind maps and filters as documented."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

ECHO_PORT = 3000
PC_PORT = 14350


class InternetTest(unittest.TestCase):
    def test_sites_reach_internet_host_from_their_public_address(self):
        with Bed() as bed:
            a = bed.add_site("a")
            b = bed.add_site("b")
            net = bed.add_internet_host("net")
            echo = net.spawn_udp("echo", "--port", str(ECHO_PORT))
            echo.wait_for_json(lambda o: "listening" in o)
            for site in (a, b):
                seen = site.pc.udp("hello", "--bind", str(PC_PORT), "--to",
                                   f"{net.ip}:{ECHO_PORT}")
                self.assertEqual(seen.get("ip"), site.router.wan_ip, seen)
                self.assertEqual(seen.get("port"), PC_PORT)  # a home router keeps the port
            senders = {o["from"] for o in echo.json() if "from" in o}
            self.assertEqual(senders, {f"{a.router.wan_ip}:{PC_PORT}",
                                       f"{b.router.wan_ip}:{PC_PORT}"})

    def test_stun_server_reports_the_public_address(self):
        with Bed() as bed:
            a = bed.add_site("a")
            stun = bed.add_internet_host("stun")
            bed.start_stun(stun)
            mapped = a.pc.udp("stun", "--bind", str(PC_PORT), "--to", f"{stun.ip}:3478")
            self.assertEqual(mapped, {"ip": a.router.wan_ip, "port": PC_PORT})

    def test_two_sites_may_use_the_same_lan(self):
        with Bed() as bed:
            a = bed.add_site("a", lan="192.168.1.0/24")
            b = bed.add_site("b", lan="192.168.1.0/24")
            net = bed.add_internet_host("net")
            net.spawn_udp("echo", "--port", str(ECHO_PORT)).wait_for_json(
                lambda o: "listening" in o)
            self.assertEqual(a.pc.ip, b.pc.ip)
            for site in (a, b):
                seen = site.pc.udp("hello", "--bind", str(PC_PORT), "--to",
                                   f"{net.ip}:{ECHO_PORT}")
                self.assertEqual(seen.get("ip"), site.router.wan_ip)

    def test_router_kinds_map_and_filter(self):
        # The PC says hello from one port to two public hosts; a third host then sends to the
        # public port of the first mapping without ever having been addressed.
        cases = [
            # kind, keeps the local port, one mapping for all destinations, lets the third in
            (testbed.HOME, True, True, False),
            (testbed.MASQUERADE, True, True, False),
            (testbed.FULL_CONE, True, True, True),
            (testbed.SYMMETRIC_RANDOM, False, False, False),
            (testbed.SYMMETRIC_SEQUENTIAL, False, False, False),
            (testbed.SYMMETRIC_SEQUENTIAL_WIDE, False, False, False),
        ]
        with Bed() as bed:
            hosts = [bed.add_internet_host(f"net{i}") for i in (1, 2, 3)]
            for h in hosts[:2]:
                h.spawn_udp("echo", "--port", str(ECHO_PORT)).wait_for_json(
                    lambda o: "listening" in o)
            sites = {kind: bed.add_site(router=kind) for kind, *_ in cases}
            for kind, keeps_port, one_mapping, lets_third_in in cases:
                with self.subTest(kind=kind):
                    site = sites[kind]
                    pc = site.pc.spawn_udp("echo", "--port", str(PC_PORT), "--hello",
                                           f"{hosts[0].ip}:{ECHO_PORT}", "--hello",
                                           f"{hosts[1].ip}:{ECHO_PORT}")
                    seen = {}
                    for h in hosts[:2]:
                        reply = pc.wait_for_json(
                            lambda o, h=h: o.get("from") == f"{h.ip}:{ECHO_PORT}")
                        ip, port = reply["data"][len("seen "):].split(":")
                        self.assertEqual(ip, site.router.wan_ip)
                        seen[h.name] = int(port)
                    first, second = seen["net1"], seen["net2"]
                    self.assertEqual(first == PC_PORT, keeps_port, seen)
                    self.assertEqual(first == second, one_mapping, seen)
                    step = {testbed.SYMMETRIC_SEQUENTIAL: 1,
                            testbed.SYMMETRIC_SEQUENTIAL_WIDE: testbed.SEQUENTIAL_WIDE_STEP}
                    if kind in step:
                        self.assertEqual(second, first + step[kind])
                    hosts[2].udp("send", "--to", f"{site.router.wan_ip}:{first}", "--count", "3")
                    if lets_third_in:
                        pc.wait_for_json(lambda o: o.get("from", "").startswith(hosts[2].ip))
                    else:
                        # Settle time for a datagram that must not come (delivery here takes
                        # well under a millisecond).
                        with self.assertRaises(TimeoutError):
                            pc.wait_for_json(
                                lambda o: o.get("from", "").startswith(hosts[2].ip), 0.5)
                    pc.stop()


if __name__ == "__main__":
    testbed.main()
