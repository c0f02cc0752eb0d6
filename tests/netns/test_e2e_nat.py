"""End to end, what kind of NAT a site is behind: one site behind each router kind of the bed
logs in, and its `nat` command judges the router from the server's view of the site (is the
engine port kept?) and from two STUN answers to the PC's one socket (the same mapping for two
destinations, or a new port for each?). The STUN server is a small responder written here on an
internet host, answering on two ports."""

import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from world import CLIENT_PROGRAM, Console, World  # noqa: E402

STUN_PORTS = (3478, 3479)

# A STUN Binding responder on every port given (RFC 5389: XOR-MAPPED-ADDRESS of the request's
# source). It serves at most 600 s and 10000 requests.
STUN_RESPONDER = r"""
import selectors, socket, struct, sys, time
ip, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
sel = selectors.DefaultSelector()
for port in ports:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    sel.register(s, selectors.EVENT_READ)
print("listening", flush=True)
end, served = time.monotonic() + 600, 0
while time.monotonic() < end and served < 10000:
    for key, _ in sel.select(1.0):
        data, (addr, port) = key.fileobj.recvfrom(2048)
        if len(data) < 20 or data[0:2] != b"\x00\x01" or data[4:8] != b"\x21\x12\xa4\x42":
            continue
        a = struct.unpack("!I", socket.inet_aton(addr))[0] ^ 0x2112A442
        attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ 0x2112, a)
        key.fileobj.sendto(b"\x01\x01" + struct.pack("!H", len(attr)) + data[4:20] + attr,
                           (addr, port))
        served += 1
"""

# Router kind of the bed -> what the site's `nat` says.
CASES = [
    ("home", testbed.HOME, "cone, port kept"),
    ("fullcone", testbed.FULL_CONE, "cone, port kept"),
    ("addrrestr", testbed.ADDRESS_RESTRICTED, "cone, port kept"),
    ("cgnhome", "cgn-home", "cone, port kept"),
    ("seq", testbed.SYMMETRIC_SEQUENTIAL, "symmetric, sequential ports"),
    ("random", testbed.SYMMETRIC_RANDOM, "symmetric, random ports"),
]


class EndToEndNatKind(unittest.TestCase):
    def test_nat_kind_of_every_router_kind(self):
        with World("nat") as w:
            w.add_server(relay=False)
            stun = w.bed.add_internet_host("stun")
            responder = stun.spawn([testbed.PYTHON, "-c", STUN_RESPONDER, stun.ip,
                                    *map(str, STUN_PORTS)], "stun-responder")
            responder.expect(r"^listening$", 10)
            stun_args = [a for p in STUN_PORTS for a in ("--stun", f"{stun.ip}:{p}")]
            sites = []
            for i, (label, kind, _) in enumerate(CASES):
                behind = w.bed.add_carrier_nat(f"cgn{i}") if kind == "cgn-home" else None
                s = w.add_client_site(label, f"Site{label}",
                                      testbed.HOME if behind else kind, start=False,
                                      behind=behind)
                p = s.pc.spawn([testbed.find_program(CLIENT_PROGRAM), "--headless",
                                *stun_args], f"client-{label}", stdin=True, cwd=s.cwd)
                s.console = Console(p, f"Brisel_Client {label}")
                s.console.wait(r"^ready$", 20)
                sites.append(s)
            for s, (label, kind, want) in zip(sites, CASES):
                w.step(f"{label} ({kind}): log in and judge the NAT")
                public = w.log_in(s)
                self.assertEqual(public[0], s.public_ip)
                c = s.console
                got = c.cmd("nat", r"(?s)^nat: (.*?)\nnat address: (\S+)\nnat rests on: (.*?)\n"
                            r"nat means: (.*?)$", 20)
                w.step(f"{label}: nat: {got.group(1)}; rests on: {got.group(3)}")
                with self.subTest(router=kind):
                    self.assertEqual(got.group(1), want, got.group(0))
                    self.assertEqual(got.group(2), f"{public[0]}:{public[1]}")
                    self.assertIn(f"the server sees this site at {public[0]}:{public[1]}",
                                  got.group(3))
                    self.assertIn(f"by {stun.ip}:{STUN_PORTS[1]}", got.group(3))
                    self.assertTrue(got.group(4))
                    # The status shows it with the site's own address.
                    self.assertRegex(s.status(), rf"(?m)^nat: {re.escape(public[0])}:"
                                                 rf"{public[1]} \| {re.escape(want)}$")


if __name__ == "__main__":
    testbed.main()
