"""The platform layer's view of a PC's network (netcfg_probe) inside a site: the adapter it
chooses, that adapter's default gateway, and the gateway's MAC from the neighbour table."""

import json
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402


def probe(host, *args) -> dict:
    result = host.run([testbed.find_program("netcfg_probe"), *args], timeout=30)
    return json.loads(result.stdout)


class NetConfigTest(unittest.TestCase):
    def test_pc_chooses_its_lan_adapter_and_resolves_the_gateway(self):
        with Bed() as bed:
            a = bed.add_site("a")
            seen = probe(a.pc)
            self.assertEqual([(x["name"], x["kind"]) for x in seen["adapters"]],
                             [("lo", "loopback"), ("eth0", "ethernet")])
            chosen = seen["chosen"]
            self.assertEqual(chosen["name"], "eth0")
            self.assertEqual(chosen["address"], a.pc.ip)
            self.assertEqual(chosen["netmask"], "255.255.255.0")
            self.assertEqual(chosen["gateway"], a.router.lan_ip)
            self.assertEqual(chosen["mac"], a.pc.mac)
            # The neighbour table was empty: resolution had to be prompted.
            self.assertEqual(seen["mac"], a.router.lan_mac)

    def test_later_ethernet_adapter_wins_tunnels_and_bare_adapters_never(self):
        with Bed() as bed:
            a = bed.add_site("a")
            pc, router = a.pc, a.router
            # eth1: a second Ethernet adapter on its own link to the router, with its own
            # default route (higher metric); eth2: Ethernet without an address; tun0: a tunnel
            # with an address. All three come after eth0 in the system's order.
            testbed.run(["ip", "link", "add", "name", "eth1", "netns", pc.ns, "type", "veth",
                         "peer", "name", "side1", "netns", router.ns])
            testbed.run(["ip", "link", "add", "name", "eth2", "netns", pc.ns, "type", "veth",
                         "peer", "name", "side2", "netns", router.ns])
            router.run("ip addr add 10.77.0.1/24 dev side1 && ip link set side1 up && "
                       "ip link set side2 up")
            pc.run("ip addr add 10.77.0.2/24 dev eth1 && ip link set eth1 up && "
                   "ip link set eth2 up && "
                   "ip route add default via 10.77.0.1 dev eth1 metric 200 && "
                   "ip tuntap add dev tun0 mode tun && ip addr add 10.8.0.2/24 dev tun0 && "
                   "ip link set tun0 up")
            seen = probe(pc)
            adapters = {x["name"]: x for x in seen["adapters"]}
            self.assertEqual([x["name"] for x in seen["adapters"]],
                             ["lo", "eth0", "eth1", "eth2", "tun0"])
            self.assertEqual(adapters["tun0"]["kind"], "tunnel")
            self.assertEqual(adapters["tun0"]["mac"], "")
            self.assertEqual(adapters["eth2"]["address"], "0.0.0.0")
            self.assertEqual(adapters["eth0"]["gateway"], a.router.lan_ip)
            self.assertEqual(seen["chosen"]["name"], "eth1")
            self.assertEqual(seen["chosen"]["gateway"], "10.77.0.1")
            self.assertEqual(seen["mac"], router.link_info("side1")["address"])

    def test_host_without_an_address_chooses_nothing(self):
        with Bed() as bed:
            dev = bed.add_site("a", pc=False).add_device()
            seen = probe(dev)
            self.assertIsNone(seen["chosen"])
            self.assertIsNone(seen["mac"])

    def test_absent_neighbour_gives_up_within_its_timeout(self):
        with Bed() as bed:
            a = bed.add_site("a")
            absent = a.address(250)
            seen = probe(a.pc, "--resolve", f"{absent}@eth0", "--timeout-ms", "1500")
            self.assertIsNone(seen["mac"])
            self.assertLess(seen["elapsed_ms"], 10000)  # did not hang
            # A neighbour that exists but is on another interface is not taken.
            seen = probe(a.pc, "--resolve", f"{a.router.lan_ip}@lo", "--timeout-ms", "300")
            self.assertIsNone(seen["mac"])


if __name__ == "__main__":
    testbed.main()
