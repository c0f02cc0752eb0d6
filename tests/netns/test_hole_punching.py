"""UDP hole punching between two sites with a 32-port sweep, as the clients do it: each side
learns its public address from a rendezvous host, then both sweep the other's public port and
the 31 above it, 1 ms apart, and answer the first probe that arrives."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

RENDEZVOUS_PORT = 7002
A_PORT, B_PORT = 14351, 14377


class HolePunchingTest(unittest.TestCase):
    def test_sweep_between_router_kinds(self):
        cases = [
            (testbed.HOME, testbed.HOME, True),
            (testbed.FULL_CONE, testbed.SYMMETRIC_RANDOM, True),
            (testbed.SYMMETRIC_SEQUENTIAL, testbed.HOME, True),
            (testbed.SYMMETRIC_SEQUENTIAL_WIDE, testbed.HOME, False),
            (testbed.SYMMETRIC_RANDOM, testbed.SYMMETRIC_RANDOM, False),
            (testbed.HOME, testbed.SYMMETRIC_RANDOM, False),
            (testbed.ADDRESS_RESTRICTED, testbed.SYMMETRIC_SEQUENTIAL_WIDE, True),
            (testbed.ADDRESS_RESTRICTED, testbed.SYMMETRIC_RANDOM, True),
        ]
        with Bed() as bed:
            rendezvous = bed.add_internet_host("rdv")
            rendezvous.spawn_udp("echo", "--port", str(RENDEZVOUS_PORT)).wait_for_json(
                lambda o: "listening" in o)
            pairs = []
            for kind_a, kind_b, expected in cases:
                a, b = bed.add_site(router=kind_a), bed.add_site(router=kind_b)
                public = {}
                for site, port in ((a, A_PORT), (b, B_PORT)):
                    seen = site.pc.udp("hello", "--bind", str(port), "--to",
                                       f"{rendezvous.ip}:{RENDEZVOUS_PORT}")
                    self.assertEqual(seen.get("ip"), site.router.wan_ip, seen)
                    public[site.name] = seen["port"]
                pairs.append((kind_a, kind_b, expected, a, b, public))
            # All pairs punch at the same time: they share nothing but the internet bridge.
            runs = []
            for kind_a, kind_b, expected, a, b, public in pairs:
                sides = [
                    site.pc.spawn_udp("punch", "--bind", str(port), "--peer",
                                      other.router.wan_ip, "--base", str(public[other.name]),
                                      "--duration", "3", name=f"punch-{site.name}")
                    for site, port, other in ((a, A_PORT, b), (b, B_PORT, a))
                ]
                runs.append((kind_a, kind_b, expected, a, b, sides))
            for kind_a, kind_b, expected, a, b, sides in runs:
                with self.subTest(a=kind_a, b=kind_b):
                    results = []
                    for p in sides:
                        p.wait(15)
                        results.append(p.json()[-1])
                    self.assertEqual([r["ok"] for r in results], [expected, expected],
                                     f"{results}\n{a.router.conntrack()}\n{b.router.conntrack()}")


if __name__ == "__main__":
    testbed.main()
