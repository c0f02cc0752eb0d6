"""End to end, lists at every size: two real sites (A and B, Brisel_Client with their devices,
each behind a home router) log in, then a load agent on the server's PC logs in many more
sites until 300, and then 545 (the registry's cap), are logged in. Each real client's remote
list then holds every other site: 299, then 544 names, none missing and none twice. The count
byte of a list keeps only the low 8 bits of the number of sites (300 gives 44, 545 gives 33),
so this fails whenever a reader trusts it instead of the datagram's length.

The load agent's sites are loopback addresses 127.20.x.y of the server's PC, all sent from one
socket (IP_PKTINFO picks each site's source address): the lists the server sends to them stay
on that PC's loopback (where the agent lets its socket drop them), so the cost of the test is
the server's, not the bed's. They keep their logins alive every few seconds.

A list of 545 sites is a datagram of 65,404 bytes, 45 IP fragments on the bed's 1500-byte
links: the devices pass every fragment on and the PCs put the list together."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import SERVICE_PORT, World  # noqa: E402

# The load agent: logs in sites "LoadNNN" from 127.20.x.y (stdin: "login FIRST END" logs in
# sites FIRST .. END-1 in bursts, and prints "logged FIRST END"), sends every logged-in site's
# keep-alive every KEEPALIVE_S, and ends at end of input or at its deadline.
LOAD_AGENT = r"""
import select, socket, struct, sys, time

server, port, lifetime = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
KEEPALIVE_S, BURST, BURST_GAP_S = 4.0, 32, 0.02
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux; older Pythons lack the name

def source(i):
    return socket.inet_aton(f"127.20.{i // 250}.{i % 250 + 1}")

def packet(opcode, i):
    info = bytearray(116)
    info[0:32] = f"Load{i:03d}".encode().ljust(32, b"\0")
    struct.pack_into("<HH", info, 32, 8, 8)
    info[40:44] = socket.inet_aton("192.168.77.100")
    struct.pack_into("<H", info, 44, 14350)
    return b"pr" + opcode + b"\0" + bytes(info)

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the lists are dropped here
s.bind(("0.0.0.0", 0))

def send(opcode, i):
    pktinfo = struct.pack("I4s4s", 0, source(i), b"\0\0\0\0")
    s.sendmsg([packet(opcode, i)], [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)], 0,
               (server, port))

logged = []
deadline = time.monotonic() + lifetime
next_keepalive = time.monotonic() + KEEPALIVE_S
print("ready", flush=True)
while time.monotonic() < deadline:
    r, _, _ = select.select([sys.stdin], [], [], 0.2)
    if r:
        line = sys.stdin.readline()
        if not line:
            break
        _, first, end = line.split()
        for at in range(int(first), int(end), BURST):
            for i in range(at, min(at + BURST, int(end))):
                send(b"e", i)
                logged.append(i)
            time.sleep(BURST_GAP_S)
        print(f"logged {first} {end}", flush=True)
    if time.monotonic() >= next_keepalive:
        for i in logged:
            send(b"k", i)
        next_keepalive = time.monotonic() + KEEPALIVE_S
"""

MAX_SITES = 545


def load_name(i: int) -> str:
    return f"Load{i:03d}"


class EndToEndScale(unittest.TestCase):
    def test_every_site_is_listed_at_300_and_at_545(self):
        with World("scale") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            b.wait_peers(["Alpha"])

            agent = server.site.pc.spawn(
                [testbed.PYTHON, "-c", LOAD_AGENT, "127.0.0.1", str(SERVICE_PORT), "150"],
                "load", stdin=True)
            agent.expect(r"^ready$", 10)
            logged = 0
            for total in (300, MAX_SITES):
                w.step(f"the load agent logs in sites until {total} are logged in")
                agent.send_line(f"login {logged} {total - 2}")
                agent.expect(rf"^logged {logged} {total - 2}$", 30)
                logged = total - 2
                loads = {load_name(i) for i in range(logged)}
                testbed.wait_for(lambda: len(server.clients()) == total, 30, 0.5,
                                 f"{total} sites logged in at the server")
                self.assertEqual(set(server.clients()), loads | {"Alpha", "Bravo"})
                for s, other in ((a, "Bravo"), (b, "Alpha")):
                    want = sorted(loads | {other})
                    seen = []

                    def whole():
                        seen[:] = s.peers()
                        return sorted(seen) == want

                    try:
                        testbed.wait_for(whole, 30, 0.5, f"{s.name}'s list of {total - 1}")
                    except TimeoutError:
                        missing = sorted(set(want) - set(seen))
                        self.fail(f"{s.name} lists {len(seen)} of {len(want)} other sites; "
                                  f"missing {len(missing)}: {missing[:5]} ...")
                    w.step(f"{s.name} lists all {len(seen)} other sites")
            agent.close_stdin()


if __name__ == "__main__":
    testbed.main()
