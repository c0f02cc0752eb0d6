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
        # public port of the first mapping without ever having been addressed, and the first
        # host sends to it from a port the PC never addressed.
        cases = [
            # kind, keeps the local port, one mapping for all destinations, lets the third in,
            # lets the first host in from another port
            (testbed.HOME, True, True, False, False),
            (testbed.MASQUERADE, True, True, False, False),
            (testbed.FULL_CONE, True, True, True, True),
            (testbed.ADDRESS_RESTRICTED, True, True, False, True),
            (testbed.SYMMETRIC_RANDOM, False, False, False, False),
            (testbed.SYMMETRIC_SEQUENTIAL, False, False, False, False),
            (testbed.SYMMETRIC_SEQUENTIAL_WIDE, False, False, False, False),
        ]
        with Bed() as bed:
            hosts = [bed.add_internet_host(f"net{i}") for i in (1, 2, 3)]
            for h in hosts[:2]:
                h.spawn_udp("echo", "--port", str(ECHO_PORT)).wait_for_json(
                    lambda o: "listening" in o)
            sites = {kind: bed.add_site(router=kind) for kind, *_ in cases}
            for kind, keeps_port, one_mapping, lets_third_in, lets_other_port_in in cases:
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
                    other_port = ECHO_PORT + 1
                    for sender, bind, comes in ((hosts[2], ECHO_PORT, lets_third_in),
                                                (hosts[0], other_port, lets_other_port_in)):
                        sender.udp("send", "--bind", str(bind), "--to",
                                   f"{site.router.wan_ip}:{first}", "--count", "3")
                        source = f"{sender.ip}:{bind}"
                        if comes:
                            pc.wait_for_json(lambda o, s=source: o.get("from") == s)
                        else:
                            # Settle time for a datagram that must not come (delivery here
                            # takes well under a millisecond).
                            with self.assertRaises(TimeoutError):
                                pc.wait_for_json(lambda o, s=source: o.get("from") == s, 0.5)
                    pc.stop()

    def test_carrier_nat_shares_one_address_and_hairpins_when_asked(self):
        # Two home routers behind one carrier NAT are both seen at the carrier's address, each
        # keeping its port. B says hello to A's public port (which opens B's home router for
        # it); A's datagram to B's public port then reaches B, from A's public address and
        # port, only when the carrier hairpins.
        for hairpin in (True, False):
            with self.subTest(hairpin=hairpin), Bed() as bed:
                cgn = bed.add_carrier_nat(hairpin=hairpin)
                a = bed.add_site("a", behind=cgn)
                b = bed.add_site("b", behind=cgn)
                c = bed.add_site("c")
                net = bed.add_internet_host("net")
                net.spawn_udp("echo", "--port", str(ECHO_PORT)).wait_for_json(
                    lambda o: "listening" in o)
                ports = {"a": PC_PORT, "b": PC_PORT + 1}
                listeners = {}
                for site in (a, b):
                    self.assertEqual(site.router.public_ip, cgn.wan_ip)
                    hellos = ["--hello", f"{net.ip}:{ECHO_PORT}"]
                    if site is b:
                        hellos += ["--hello", f"{cgn.wan_ip}:{ports['a']}"]
                    p = site.pc.spawn_udp("echo", "--port", str(ports[site.name]), *hellos)
                    reply = p.wait_for_json(lambda o: o.get("from") == f"{net.ip}:{ECHO_PORT}")
                    self.assertEqual(reply["data"], f"seen {cgn.wan_ip}:{ports[site.name]}")
                    listeners[site.name] = p
                self.assertEqual(c.router.public_ip, c.router.wan_ip)
                a.pc.udp("send", "--bind", str(ports["a"]), "--to",
                         f"{cgn.wan_ip}:{ports['b']}", "--count", "3")
                source = f"{cgn.wan_ip}:{ports['a']}"
                if hairpin:
                    listeners["b"].wait_for_json(lambda o: o.get("from") == source)
                else:
                    with self.assertRaises(TimeoutError):
                        listeners["b"].wait_for_json(lambda o: o.get("from") == source, 0.5)
                # From the internet nothing unsolicited gets through the carrier.
                c.pc.udp("send", "--bind", str(PC_PORT), "--to", f"{cgn.wan_ip}:{ports['b']}",
                         "--count", "3")
                with self.assertRaises(TimeoutError):
                    listeners["b"].wait_for_json(
                        lambda o: o.get("from", "").startswith(c.router.wan_ip), 0.5)

    def test_carrier_hairpin_follows_a_port_it_moved(self):
        # Two home routers that use one port towards one destination: the carrier keeps the
        # port for the first and gives the second another. A hairpinned datagram goes to the
        # subscriber address and port behind the public port, from the sender's public address
        # and port, whichever side sends first (as two sites' probes cross).
        with Bed() as bed:
            cgn = bed.add_carrier_nat(hairpin=True)
            a = bed.add_site("a", behind=cgn)
            b = bed.add_site("b", behind=cgn)
            net = bed.add_internet_host("net")
            net.spawn_udp("echo", "--port", str(ECHO_PORT)).wait_for_json(
                lambda o: "listening" in o)
            seen = f"{net.ip}:{ECHO_PORT}"

            def public_port(p) -> int:
                reply = p.wait_for_json(lambda o: o.get("from") == seen)
                address, port = reply["data"].removeprefix("seen ").split(":")
                self.assertEqual(address, cgn.wan_ip)
                return int(port)

            def send(site, port: int) -> None:
                site.pc.udp("send", "--bind", str(PC_PORT), "--to", f"{cgn.wan_ip}:{port}",
                            "--count", "3")

            la = a.pc.spawn_udp("echo", "--port", str(PC_PORT), "--hello", seen)
            pa = public_port(la)
            lb = b.pc.spawn_udp("echo", "--port", str(PC_PORT), "--hello", seen)
            pb = public_port(lb)
            self.assertNotEqual(pa, pb)
            send(a, pb)  # before B has sent to A: B's home router drops it
            send(b, pa)  # B's first datagram to A: it must reach A from B's public port
            la.wait_for_json(lambda o: o.get("from") == f"{cgn.wan_ip}:{pb}")
            send(a, pb)  # and now A's reaches B from A's public port
            lb.wait_for_json(lambda o: o.get("from") == f"{cgn.wan_ip}:{pa}")
            la.stop()
            lb.stop()

if __name__ == "__main__":
    testbed.main()
