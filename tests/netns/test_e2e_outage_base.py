"""End to end, a line cut at a site whose client follows the base protocol and nothing more.

Charlie's client is played by a small program on Charlie's PC behind its home router: from one
UDP port (an engine port) it logs in once ('e', up to three tries 10 s apart, until the server's
'g'), takes the record of the 'g' as its own, and then sends only its keep-alive 'k', carrying
that record, every 9 s. It answers nothing, never logs in again, and takes no second 'g'. Alpha
runs our client behind its own home router.

Charlie's line is cut for 40 s, longer than the server's time-out: the server drops Charlie and
Alpha's list loses it. After the line is back, the server alone must bring Charlie back: from
its next keep-alive, within one keep-alive period (9 s), with the log line a login gets, into
its own list and Alpha's. The test prints the time it took.

Audio is not part of this case: the program that plays Charlie has no device and makes no link
or route; the cut of a line under a route is the case of test_e2e_outage.py."""

import sys

sys.dont_write_bytecode = True

import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from server_bed import peer_info  # noqa: E402
from world import World  # noqa: E402

KEEPALIVE_S = 9.0
# Slack for reading the lists through the consoles every 0.3 s, and for the routers'
# neighbours to be resolved again after the cut.
SLACK_S = 1.5
OUTAGE_S = 40.0
ENGINE_PORT = 14350

# The base-protocol site: argv = server IP, server port, engine port, the 116-byte record (hex),
# lifetime in seconds. Prints one JSON line per datagram it sends or receives.
SITE_SCRIPT = r"""
import json, select, socket, sys, time
server = (sys.argv[1], int(sys.argv[2]))
record = bytes.fromhex(sys.argv[4])
end = time.monotonic() + float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[3])))

def say(**o):
    print(json.dumps(o), flush=True)

def receive(until):
    # Every datagram until `until`; returns the record of the first 'g' from the server.
    got = None
    while time.monotonic() < min(until, end):
        r, _, _ = select.select([s], [], [], max(0.0, min(until, end) - time.monotonic()))
        if not r:
            continue
        data, peer = s.recvfrom(65536)
        op = chr(data[2]) if len(data) >= 3 else ""
        say(got=op, size=len(data), source=f"{peer[0]}:{peer[1]}")
        if (got is None and peer == server and op == "g" and len(data) >= 120
                and data[:2] == b"pr"):
            got = data[4:120]
    return got

for attempt in range(3):
    s.sendto(b"pre\0" + record, server)
    say(sent="e")
    deadline = time.monotonic() + 10
    answer = None
    while answer is None and time.monotonic() < min(deadline, end):
        answer = receive(min(deadline, time.monotonic() + 0.2))
    if answer is not None:
        record = answer
        say(logged_in=True)
        break
else:
    say(login_failed=True)
    sys.exit(1)
while time.monotonic() < end:
    s.sendto(b"prk\0" + record, server)
    say(sent="k")
    receive(time.monotonic() + 9.0)
"""


class EndToEndOutageBaseSite(unittest.TestCase):
    def test_a_base_protocol_site_is_listed_again_after_a_line_cut(self):
        with World("outagebase") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            w.log_in(a)
            site = w.bed.add_site("c")
            record = bytearray(peer_info("Charlie", ENGINE_PORT, site.pc.ip))
            record[36:40] = bytes.fromhex(site.router.lan_mac.replace(":", ""))[2:6]
            charlie = site.pc.spawn([testbed.PYTHON, "-c", SITE_SCRIPT, w.server_address,
                                     str(testbed.SERVICE_PORT), str(ENGINE_PORT), record.hex(),
                                     "150"], "base-site")
            charlie.wait_for_json(lambda o: o.get("logged_in"), 35)
            a.wait_peers(["Charlie"])
            self.assertEqual(server.clients()["Charlie"],
                             f"{site.router.wan_ip}:{ENGINE_PORT}")

            w.step(f"Charlie's internet line is cut for {OUTAGE_S:g} s")
            since = server.console.mark()
            testbed.cut_wan(site.router)
            cut = time.monotonic()
            testbed.wait_for(lambda: "Charlie" not in server.clients() and a.peers() == [],
                             cut + OUTAGE_S - 1 - time.monotonic(), 0.5,
                             "the server to drop Charlie and Alpha's list to lose it")
            w.step("the server has dropped Charlie; Alpha lists nobody")
            time.sleep(max(0.0, cut + OUTAGE_S - time.monotonic()))
            testbed.restore_wan(site.router)
            reachable = time.monotonic()
            w.step("Charlie's line is back")

            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Charlie"} and
                             a.peers() == ["Charlie"],
                             KEEPALIVE_S + SLACK_S + 10, 0.3, "Charlie listed again")
            back = time.monotonic() - reachable
            w.step(f"Charlie is back in the lists {back:.1f} s after its line is back")
            self.assertLessEqual(back, KEEPALIVE_S + SLACK_S)
            self.assertEqual(len(server.log(r"^Charlie\(.*\) timeout\.$", since)), 1)
            self.assertEqual(
                server.log(r"^Charlie\(.*\)login\.$", since),
                [f"Charlie({site.router.wan_ip}:{ENGINE_PORT})login."])
            # The site sent nothing but its login and its keep-alives.
            self.assertEqual({o["sent"] for o in charlie.json() if "sent" in o}, {"e", "k"})
            self.assertEqual(a.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
