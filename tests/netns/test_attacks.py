"""Attacks of a stranger on the internet, against the real server, clients and devices.

The stranger is a host of its own on the internet side (198.18.2.N) that knows the server's
public address and nothing else: no site helps it and it holds no secret. Each row runs one
attack (tests/netns/stranger.py crafts the packets) and asserts what the sites see: a real site
still logs in, no line of the server's console is forged or coloured, the lists a site gets stay
few however fast names come and go.
"""

import json
import os
import re
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from world import SERVICE_PORT, TIMEOUT_S, WATCHER_PERIOD_S, World, slots, wait_plays  # noqa: E402

STRANGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stranger.py")


def stranger_run(host, *args: str, timeout: float = 60) -> dict:
    """Runs stranger.py in the host and returns its JSON line."""
    result = host.run([testbed.PYTHON, STRANGER, *args], timeout=timeout, check=False)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise AssertionError(f"stranger {' '.join(args)}: no result; {result.stderr.strip()}")
    return json.loads(lines[-1])


class StrangerAttacks(unittest.TestCase):
    def test_a_stranger_cannot_lock_out_a_studio(self):
        with World("lockout") as w:
            server = w.add_server()
            a = w.add_client_site("a", "Alpha")
            w.log_in(a)
            stranger = w.bed.add_internet_host("stranger")
            target = f"{w.server_address}:{SERVICE_PORT}"

            w.step("the stranger makes up 545 names as fast as the server answers")
            got = stranger_run(stranger, "names", "--server", target, "--prefix", "Fake",
                               "--count", "545", "--gap-ms", "2")
            w.step(f"the server answered {got['answered']} of its {got['sent']} logins")
            self.assertLessEqual(got["answered"], 16, got)

            w.step("a new studio logs in and sees the first")
            b = w.add_client_site("b", "Bravo")
            w.log_in(b)
            testbed.wait_for(lambda: "Alpha" in b.peers(), 20, 0.3, "Bravo to list Alpha")
            self.assertEqual(b.console.messages(), [])
            self.assertIn("Bravo", server.clients())

            w.step("the refused logins are counted")
            figures = server.console.cmd("stats", r"^stats: (.*)$").group(1)
            refused = int(re.search(r"\brefused=(\d+)", figures).group(1))
            self.assertGreaterEqual(refused, 545 - 16 - 10, figures)

    def test_names_that_come_and_go_fast_bring_at_most_four_lists_a_second(self):
        with World("churn") as w:
            w.add_server()
            a = w.add_client_site("a", "Alpha")
            w.log_in(a)
            target = f"{w.server_address}:{SERVICE_PORT}"
            stranger = w.bed.add_internet_host("stranger")
            observer = w.bed.add_internet_host("observer")

            w.step("a site of its own counts the lists it gets while a stranger logs a name "
                   "in and out 44 times a second")
            watch = observer.spawn([testbed.PYTHON, STRANGER, "observe", "--server", target,
                                    "--name", "Observer", "--seconds", "7"], "observer")
            testbed.wait_for(lambda: "Observer" in a.peers(), 10, 0.2, "Alpha to list Observer")
            churn = stranger_run(stranger, "churn", "--server", target, "--name", "Churn",
                                 "--per-second", "44", "--seconds", "4")
            testbed.wait_for(lambda: not watch.running(), 15, 0.2, "the observer to end")
            seen = json.loads([line for line in watch.output().splitlines()
                               if line.startswith("{")][-1])
            w.step(f"{churn['cycles']} cycles; the observer got {seen['lists']} lists, "
                   f"at most {seen['most_in_a_second']} in a second")
            self.assertGreaterEqual(seen["lists"], 4, seen)  # the churn was seen
            self.assertLessEqual(seen["most_in_a_second"], 4, seen)
            testbed.wait_for(lambda: a.peers() == ["Observer"], 5, 0.2,
                             "Alpha to list the observer alone once the churn has ended")

    def test_a_strangers_relay_request_for_others_reserves_nothing_and_sends_nothing(self):
        with World("relay-others") as w:
            server = w.add_server()
            relay = server.relay
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            clients = server.clients()
            stranger = w.bed.add_internet_host("stranger")
            third = w.bed.add_internet_host("third")
            target = f"{w.server_address}:{SERVICE_PORT}"
            counter = third.spawn_udp("count", "--port", "5000", "--max-wait", "20")
            third.wait_listening(5000)

            requests = {
                "A's channels to B, the stranger in neither end": (f"Alpha@{clients['Alpha']}",
                                                                  f"Bravo@{clients['Bravo']}"),
                "A's channels to a third host under B's name": (f"Alpha@{clients['Alpha']}",
                                                               f"Bravo@{third.ip}:5000"),
                "the stranger's channels to a third host under A's name": (
                    "self", f"Alpha@{third.ip}:5000"),
                "A's channels to the stranger, A at a third host": (f"Alpha@{third.ip}:5000",
                                                                    "self"),
            }
            for what, (tx, rx) in requests.items():
                w.step(f"the stranger asks the relay for {what}")
                got = stranger_run(stranger, "relay", "--server", target, "--name", "Stranger",
                                   "--self-ip", stranger.ip, "--tx", tx, "--rx", rx,
                                   "--channels", "2")
                self.assertEqual(got["answers"], [], what)

            w.step("nothing was reserved, programmed or sent to anyone")
            self.assertEqual(slots(relay), ([], []))
            self.assertEqual(a.relay_ports(), (0, 0))
            self.assertEqual(b.relay_ports(), (0, 0))
            testbed.wait_for(lambda: not counter.running(), 25, 0.2, "the third host's count")
            self.assertEqual(counter.json()[-1]["received"], 0)

    def test_a_stranger_cannot_take_the_whole_relay_or_keep_it(self):
        with World("relay-take") as w:
            server = w.add_server(relay_channels=32)  # as many as the relay's slots can use
            relay = server.relay
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            clients = server.clients()
            stranger = w.bed.add_internet_host("stranger")
            target = f"{w.server_address}:{SERVICE_PORT}"

            w.step("the stranger asks for four slots of eight of A's channels to itself, then "
                   "falls silent")
            got = stranger_run(stranger, "relay", "--server", target, "--name", "Stranger",
                               "--self-ip", stranger.ip, "--tx", f"Alpha@{clients['Alpha']}",
                               "--rx", "self", "--channels", "8", "--count", "4")
            granted = [port for port in got["answers"] if port != 0]
            w.step(f"relay ports granted to the stranger: {granted}")
            self.assertLessEqual(len(granted), 2, got)  # half the relay's channels at most

            # The requests beyond the stranger's share were refused to the stranger alone.
            self.assertEqual(a.console.messages(), [])

            w.step("a studio's own relayed route still gets a slot and plays")
            a.select("Bravo")
            a.route("Bravo", "Alpha", [(2, 6)], "Interpolation")
            testbed.wait_for(lambda: a.relay_ports()[1], 15, 0.3, "A's relay port")
            wait_plays(a.device, 6, b.device.source(2))
            self.assertEqual(a.console.messages(), [])

            w.step("the stranger times out: its slots go back, the studio's route plays on")
            testbed.wait_for(lambda: len(slots(relay)[1]) == 1, TIMEOUT_S + 3 * WATCHER_PERIOD_S,
                             0.5, "the relay to hold the studio's slot alone")
            self.assertNotIn("Stranger", server.clients())
            wait_plays(a.device, 6, b.device.source(2))


if __name__ == "__main__":
    testbed.main()
