"""Attacks of a stranger on a closed community, against the real server, clients and devices.

The server's operator has made Alpha, Bravo and Charlie members (site-add); Alpha and Bravo run
our client with their site keys, linked directly, Alpha's channels 1 and 2 playing on Bravo's 3
and 4. Charlie is a member whose site is not running. The strangers are hosts of their own on
the internet side that know the server's address and the sites' public addresses, but hold no
key; stranger.py crafts their packets, recorder.py records Alpha's datagrams as they reach the
server's PC (a capture on the wire) so that a stranger can send them again.

One world serves the rows in order: what one row leaves behind is what the next row starts from,
and every row checks that the members' records, lists, link and audio are as they were.

    1  a stranger's logins (invented names, members' names, proofs made up) are refused with one
       'n' saying why, at most once a second, and never listed; its relay requests reserve and
       send nothing; an impostor under the offline member's name gets in nowhere and nothing
       reaches it; a stranger that asks Alpha for a link is never linked
    2  Alpha's recorded datagrams (its login, keep-alives, connect request) sent again from a
       stranger's host change nothing and get no answer
    3  Bravo's line is cut; a stranger tries to log in as Bravo until and after the server has
       dropped it: refused throughout; the line comes back and Bravo is listed again, its link
       direct again and its audio playing, by itself
    4  a minute after it was recorded, Alpha's traffic sent again from Alpha's own PC (its own
       public address) changes nothing either
    5  no program's output, and no file the programs keep other than their key files, holds a
       site key or its secret (as text, hex or base64), but for the one 'site key NAME:' line
       of the server's console for each member
"""

import base64
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from test_attacks import stranger_run  # noqa: E402
from world import SERVICE_PORT, TIMEOUT_S, WATCHER_PERIOD_S, World, slots, wait_plays  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STRANGER = os.path.join(HERE, "stranger.py")
RECORDER = os.path.join(HERE, "recorder.py")

MEMBERS = ("Alpha", "Bravo", "Charlie")  # Charlie's site does not run
ROUTE = ((1, 3), (2, 4))  # Alpha's channels to Bravo's
# How old the recorded datagrams are when Alpha's own PC sends them again: beyond the
# freshness bound that the first counter of an empty replay window must meet.
REPLAY_AGE_S = 61.0
# The clients' keep-alive period, and slack for reading the lists through the consoles.
KEEPALIVE_S = 9.0
SLACK_S = 1.5
# Refusals why: no proof at all, a proof that does not verify under any member's secret.
NO_PROOF, UNKNOWN = 1, 2


def secret_of(key: str) -> bytes:
    """The 32-byte secret of a site key text (URL-safe base64 of secret || name)."""
    return base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))[:32]


class ClosedCommunityAttacks(unittest.TestCase):
    w: World

    @classmethod
    def setUpClass(cls):
        w = cls.w = World("closed-attacks")
        try:
            cls.build(w)
        except BaseException:
            print(w.report(), file=sys.stderr, flush=True)
            w.close()
            raise

    @classmethod
    def build(cls, w: World) -> None:
        cls.server = server = w.add_server()
        w.step("the operator makes Alpha, Bravo and Charlie members; Charlie's site is not "
               "running")
        cls.keys = {name: server.add_member(name) for name in MEMBERS}
        cls.a = a = w.add_client_site("a", "Alpha")
        cls.b = b = w.add_client_site("b", "Bravo")
        a.use_key(cls.keys["Alpha"])
        b.use_key(cls.keys["Bravo"])

        w.step("the server's PC records what reaches its service port from Alpha's public "
               "address")
        cls.recording = os.path.join(w.tmp, "alpha-datagrams.jsonl")
        recorder = server.site.pc.spawn(
            [testbed.PYTHON, RECORDER, "--port", str(SERVICE_PORT), "--source",
             a.router.public_ip, "--seconds", "90", "--out", cls.recording], "recorder")
        recorder.wait_for_json(lambda o: "recording" in o, 10)

        w.log_in(a)
        w.log_in(b)
        a.wait_peers(["Bravo"])
        b.wait_peers(["Alpha"])
        w.step("A links to B and routes its channels 1 and 2 to B's 3 and 4")
        a.select("Bravo")
        a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
        b.wait_caption("Disconnect")
        a.route("Alpha", "Bravo", list(ROUTE))
        cls.check_audio(a, b)

        def kinds():
            with open(cls.recording) as f:
                seen = [json.loads(line)["kind"] for line in f if line.strip()]
            return seen if {"e", "p"} <= set(seen) and seen.count("k") >= 2 else None

        testbed.wait_for(kinds, 2 * KEEPALIVE_S + 5, 0.3,
                         "Alpha's login, connect request and two keep-alives to be recorded")
        recorder.stop()
        cls.recorded_at = time.monotonic()
        cls.recorded = [json.loads(line) for line in recorder.output().splitlines()
                        if line.startswith("{")][-1]
        w.step(f"recorded of Alpha: {cls.recorded}")
        cls.alpha_at = server.clients()["Alpha"]

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def run(self, result=None):
        """Prints what the world looked like when a row fails."""
        failures = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result is not None and len(result.failures) + len(result.errors) > failures:
            print(self.w.report(), file=sys.stderr, flush=True)
        return out

    # -- what every row leaves as it was

    @staticmethod
    def check_audio(a, b, timeout: float = 15) -> None:
        for t, r in ROUTE:
            state = wait_plays(b.device, r, a.device.source(t), timeout=timeout, window=1.0)
            if state["from"] != a.router.wan_ip:
                raise AssertionError(f"B's channel {r} does not play straight from A: {state}")

    def check_members_stand(self) -> None:
        """Alpha and Bravo listed at their own addresses everywhere, linked directly, Alpha
        sending its channels to Bravo alone, Bravo playing them; nobody else listed."""
        a, b, server = self.a, self.b, self.server
        clients = server.clients()
        self.assertEqual(clients, {"Alpha": self.alpha_at,
                                   "Bravo": clients.get("Bravo", "missing")}, clients)
        self.assertEqual(clients["Bravo"].split(":")[0], b.router.public_ip)
        members = server.members()
        self.assertEqual(members["Alpha"], ("online", self.alpha_at), members)
        self.assertEqual(members["Bravo"], ("online", clients["Bravo"]), members)
        self.assertEqual(members["Charlie"], ("offline", "-"), members)
        self.assertEqual(a.peers(), ["Bravo"])
        self.assertEqual(b.peers(), ["Alpha"])
        self.assertEqual(a.links()["Bravo"]["state"], "direct")
        self.assertEqual(b.links()["Alpha"]["state"], "direct")
        self.assertEqual(a.caption(), "Disconnect")
        tx, _ = slots(a.device)
        self.assertEqual([(s["destinationAddress"], s["channels"]) for s in tx],
                         [(b.router.wan_ip, [t for t, _ in ROUTE])])
        self.check_audio(a, b, timeout=5)

    def check_replay(self, host, what: str) -> None:
        """Sends Alpha's recorded datagrams again from `host`: no answer, no log line, no
        record moved, the datagrams counted as received."""
        w, server = self.w, self.server
        since = server.console.mark()
        figures = server.console.cmd("stats", r"^stats: (.*)$").group(1)
        received = int(re.search(r"\bin=(\d+)", figures).group(1))
        got = stranger_run(host, "replay", "--server", f"{w.server_address}:{SERVICE_PORT}",
                           "--file", self.recording, "--gap-ms", "20")
        w.step(f"{what}: {got}")
        self.assertEqual(got["sent"], self.recorded["recorded"], got)
        self.assertEqual(got["answers"], 0, got)
        figures = server.console.cmd("stats", r"^stats: (.*)$").group(1)
        arrived = int(re.search(r"\bin=(\d+)", figures).group(1)) - received
        self.assertGreaterEqual(arrived, got["sent"], figures)  # they reached the service
        self.assertEqual(server.log(r"login\.|logout\.|timeout\.|p2p_connect", since), [])
        self.check_members_stand()

    # -- the rows

    def test_1_a_stranger_gets_in_nowhere(self):
        w, server, a = self.w, self.server, self.a
        target = f"{w.server_address}:{SERVICE_PORT}"
        stranger = w.bed.add_internet_host("stranger")
        impostor_host = w.bed.add_internet_host("impostor")
        third = w.bed.add_internet_host("third")
        since = server.console.mark()
        since_sites = {s: s.console.mark() for s in (a, self.b)}

        w.step("an impostor logs in as Charlie, the member whose site is not running, asks A "
               "for a link and answers every probe, for 14 s; meanwhile the other attacks")
        impostor = impostor_host.spawn(
            [testbed.PYTHON, STRANGER, "impostor", "--server", target, "--name", "Charlie",
             "--target", "Alpha", "--seconds", "14"], "impostor")
        counter = third.spawn_udp("count", "--port", "5000", "--max-wait", "16")
        third.wait_listening(5000)

        logins = {
            "an invented name": ("Stranger", "", NO_PROOF),
            "a member's name": ("Alpha", "", NO_PROOF),
            "a member's name with a proof made up": ("Alpha", os.urandom(24).hex(), UNKNOWN),
            "the offline member's name with a proof made up": ("Charlie", os.urandom(24).hex(),
                                                              UNKNOWN),
            "no member's name with a proof made up": ("Mallory", os.urandom(24).hex(), UNKNOWN),
        }
        for what, (name, proof, why) in logins.items():
            got = stranger_run(stranger, "login", "--server", target, "--name-hex",
                               name.encode().hex(), "--proof-hex", proof)
            w.step(f"the stranger logs in under {what}: {got}")
            self.assertEqual(got["answered"], 0, what)
            self.assertEqual(got["refused"], [{"size": 120, "why": why}], what)
            self.assertEqual(got["datagrams"], 1, what)

        got = stranger_run(stranger, "names", "--server", target, "--prefix", "Fake",
                           "--count", "40", "--gap-ms", "2")
        w.step(f"the stranger makes up 40 names within 0.1 s: {got}")
        self.assertEqual(got["answered"], 0, got)
        self.assertLessEqual(got["refused"], 1, got)  # one refusal a second to an address

        clients = server.clients()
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
            got = stranger_run(stranger, "relay", "--server", target, "--name", "Stranger",
                               "--self-ip", stranger.ip, "--tx", tx, "--rx", rx,
                               "--channels", "2")
            w.step(f"the stranger asks the relay for {what}: {got}")
            self.assertEqual(got["answers"], [], what)

        w.step("a stranger logs in as Mallory, asks A for a link and would answer its probes, "
               "then sends a disconnect and route stops under Bravo's name")
        got = stranger_run(stranger, "spoof", "--server", target, "--name", "Mallory",
                           "--target", "Alpha", "--as", "Bravo", "--kinds", "y,t,s",
                           "--rounds", "3")
        w.step(f"the stranger: {got}")
        self.assertEqual((got["logged_in"], got["probed"], got["linked"]), (False, False, False),
                         got)

        testbed.wait_for(lambda: not impostor.running(), 20, 0.3, "the impostor to end")
        got = json.loads([line for line in impostor.output().splitlines()
                          if line.startswith("{")][-1])
        w.step(f"the impostor as Charlie: {got}")
        self.assertFalse(got["logged_in"], got)
        self.assertGreaterEqual(got["refused"], 1, got)  # it was told, once a second at most
        self.assertLessEqual(got["refused"], 15, got)
        self.assertEqual((got["probes"], got["routes"], got["others"]), (0, 0, 0), got)

        w.step("nothing was reserved, programmed, sent, listed or logged; the members stand")
        testbed.wait_for(lambda: not counter.running(), 20, 0.2, "the third host's count")
        self.assertEqual(counter.json()[-1]["received"], 0)
        self.assertEqual(slots(server.relay), ([], []))
        self.assertEqual(a.relay_ports(), (0, 0))
        self.assertEqual(self.b.relay_ports(), (0, 0))
        self.assertEqual(server.log(r"login\.|logout\.|timeout\.|p2p_connect", since), [])
        self.check_members_stand()
        for s, mark in since_sites.items():
            self.assertEqual(s.console.messages(), [])
            self.assertEqual(s.console.lines(r"^(?:notice|link \S+): ", mark), [])

    def test_2_a_recording_sent_again_from_another_host_changes_nothing(self):
        self.assertGreaterEqual(self.recorded["recorded"], 3, self.recorded)
        host = self.w.bed.add_internet_host("replayer")
        self.check_replay(host, "Alpha's recorded datagrams sent again from a stranger's host")

    def test_3_nobody_takes_a_name_during_an_outage(self):
        w, server, a, b = self.w, self.server, self.a, self.b
        target = f"{w.server_address}:{SERVICE_PORT}"
        was = server.clients()["Bravo"]
        stranger = w.bed.add_internet_host("taker")

        w.step("B's line is cut; a stranger tries to log in as Bravo every second, until "
               "after the server has dropped B, and would answer A's probes")
        since = server.console.mark()
        since_a = a.console.mark()
        testbed.cut_wan(b.router)
        cut = time.monotonic()
        lasting = TIMEOUT_S + WATCHER_PERIOD_S + 6
        taker = stranger.spawn([testbed.PYTHON, STRANGER, "impostor", "--server", target,
                                "--name", "Bravo", "--target", "Alpha",
                                "--seconds", f"{lasting:g}"], "taker")
        testbed.wait_for(lambda: "Bravo" not in server.clients() and a.peers() == [],
                         lasting, 0.5, "the server to drop B and A's list to lose it")
        w.step(f"the server dropped B {time.monotonic() - cut:.1f} s after the cut")
        testbed.wait_for(lambda: not taker.running(), lasting + 5, 0.3, "the stranger to end")
        got = json.loads([line for line in taker.output().splitlines()
                          if line.startswith("{")][-1])
        w.step(f"the stranger as Bravo: {got}")
        self.assertFalse(got["logged_in"], got)
        self.assertGreaterEqual(got["refused"], 1, got)
        self.assertEqual((got["probes"], got["routes"], got["others"]), (0, 0, 0), got)
        self.assertNotIn("Bravo", server.clients())
        self.assertEqual(server.members()["Bravo"], ("offline", was))
        self.assertEqual(a.console.lines(r"^link Bravo: direct$", since_a), [])
        tx, _ = slots(a.device)
        self.assertNotIn(stranger.ip, [s["destinationAddress"] for s in tx])

        testbed.restore_wan(b.router)
        reachable = time.monotonic()
        w.step("B's line is back")
        testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo"} and
                         a.peers() == ["Bravo"] and b.peers() == ["Alpha"],
                         KEEPALIVE_S + SLACK_S + 10, 0.3, "B listed again everywhere")
        w.step(f"B is back in the lists {time.monotonic() - reachable:.1f} s after its line")
        self.assertEqual(server.clients()["Bravo"], was)
        self.assertEqual(server.log(r"^Bravo\(.*\)login\.$", since),
                         [f"Bravo({was})login."])
        self.assertEqual(len(server.log(r"^Bravo\(.*\) timeout\.$", since)), 1)

        def healed():
            la, lb = a.links().get("Bravo"), b.links().get("Alpha")
            return la and lb and la["state"] == lb["state"] == "direct"

        testbed.wait_for(healed, 30, 0.5, "both links direct again")
        self.check_audio(a, b, timeout=30)
        w.step(f"linked and playing again {time.monotonic() - reachable:.1f} s after B's line")
        self.check_members_stand()
        for s in (a, b):
            self.assertEqual(s.console.messages(), [])
        self.assertEqual(a.console.lines(r"^notice: ", since_a), [])

    def test_4_a_recording_sent_again_a_minute_later_from_the_members_own_address(self):
        self.assertGreaterEqual(self.recorded["recorded"], 3, self.recorded)
        left = self.recorded_at + REPLAY_AGE_S - time.monotonic()
        if left > 0:
            self.w.step(f"waiting {left:.0f} s until the recording is {REPLAY_AGE_S:g} s old")
            time.sleep(left)
        self.check_replay(self.a.pc, "Alpha's recorded datagrams sent again from Alpha's PC "
                                     f"{time.monotonic() - self.recorded_at:.0f} s later")

    def test_5_no_output_holds_a_secret(self):
        w = self.w
        needles = {}
        for key in w.secrets:
            secret = secret_of(key)
            needles.update({
                key: "a site key",
                key[:40]: "the start of a site key",
                secret.hex(): "a secret in hex",
                secret.hex().upper(): "a secret in hex",
                base64.b64encode(secret).decode().rstrip("="): "a secret in base64",
                base64.urlsafe_b64encode(secret).decode().rstrip("="): "a secret in base64",
            })
        self.assertEqual(len(w.secrets), len(MEMBERS))
        handed = {rf"site key {name}: {re.escape(key)}"
                  for name, key in self.keys.items()}
        texts = {}
        for p in w.bed.processes:
            texts[f"{p.name} stdout"] = p.output()
            texts[f"{p.name} stderr"] = p.errors()
        keyfiles = {"members.txt", "site.key"}
        for root, _, files in os.walk(w.tmp):
            for name in files:
                path = os.path.join(root, name)
                if name in keyfiles or path == self.recording or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read(4 << 20)
                texts[os.path.relpath(path, w.tmp)] = data.decode(errors="replace")
                for key in w.secrets:
                    self.assertNotIn(secret_of(key), data, path)
        server_out = f"{self.server.console.process.name} stdout"
        for name, key in self.keys.items():
            shown = [m.group(0) for m in re.finditer(rf"^.*{re.escape(key[:40])}.*$",
                                                     texts[server_out], re.MULTILINE)]
            self.assertEqual(shown, [f"site key {name}: {key}"], name)
        texts[server_out] = re.sub("|".join(handed), "", texts[server_out])
        w.step(f"searched {len(texts)} outputs and files for {len(needles)} forms of "
               f"{len(w.secrets)} secrets")
        for where, text in texts.items():
            for needle, what in needles.items():
                self.assertNotIn(needle, text, f"{what} in {where}")


if __name__ == "__main__":
    testbed.main()
