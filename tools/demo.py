#!/usr/bin/python3
"""The Brisel demo (`./run demo`): builds a small internet in network namespaces (the server's
site, two home sites with a PC and an audio device each, a STUN server), runs the real programs
there and walks through the whole road while it tells what happens in plain words: devices
found, logins, the list of sites, the hole punch, a route with audio arriving, the relay, the
clean-up. It ends with a summary.

With a display, and programs built with their windows, it then opens the server's and site A's
windows so a person can click through; without, it stays in the terminal.

Needs root (network namespaces); `./run demo` builds the programs and runs this as root. Ctrl-C
at any moment tears everything down. Standard library only.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))

import testbed  # noqa: E402
from device_bed import OWN, UNTAGGED, plays  # noqa: E402
from world import (CLIENT_PROGRAM, RELAY_PORTS, SERVER_PROGRAM, World,  # noqa: E402
                   need_programs, slots, wait_own, wait_plays)

WIDTH = 78
INTERACTIVE_LIMIT_S = 3600  # the windows' part ends by itself after an hour
# A pause between chapters on a terminal (BRISEL_DEMO_PACE seconds; 0: none).
PACE_S = float(os.environ.get("BRISEL_DEMO_PACE", "1" if sys.stdout.isatty() else "0"))
COLOR = sys.stdout.isatty() and os.environ.get("NO_COLOR") is None


def style(text: str, code: str) -> str:
    return f"\033[{code}m{text}\033[0m" if COLOR else text


def say(text: str) -> None:
    """One paragraph of narration."""
    for line in textwrap.wrap(text, WIDTH - 4) or [""]:
        print("  " + line, flush=True)


def detail(text: str) -> None:
    print("    " + style(text, "2"), flush=True)


class Demo:
    def __init__(self):
        self.steps: list = []  # (title, outcome, seconds, note)
        self.world: World | None = None
        self.failed = False

    # -- the frame

    def chapter(self, number: int, title: str, fn) -> bool:
        """Runs one chapter unless an earlier one failed; records its outcome."""
        if self.failed:
            self.steps.append((title, "not reached", 0.0, ""))
            return False
        print()
        if PACE_S and self.steps:
            time.sleep(PACE_S)  # a moment to read the last chapter
        print(style(f"{number}. {title}", "1"), flush=True)
        started = time.monotonic()
        try:
            note = fn() or ""
        except KeyboardInterrupt:
            raise
        except Exception as e:  # noqa: BLE001 - the demo reports and goes on to the summary
            seconds = time.monotonic() - started
            self.failed = True
            self.steps.append((title, "FAILED", seconds, str(e).splitlines()[0][:200]))
            print(style(f"  That did not work: {e}", "31;1"), flush=True)
            if self.world is not None:
                print(self.world.report(), flush=True)
            return False
        seconds = time.monotonic() - started
        self.steps.append((title, "ok", seconds, note))
        print(style(f"  done in {seconds:.1f} s", "32"), flush=True)
        return True

    def summary(self, total: float) -> None:
        print()
        print(style("Summary", "1"))
        for title, outcome, seconds, note in self.steps:
            mark = {"ok": style("ok  ", "32;1"), "FAILED": style("FAIL", "31;1")}.get(
                outcome, style("--  ", "33"))
            line = f"  {mark} {title:<34} {seconds:5.1f} s"
            print(line + (f"  {note}" if note else ""))
        print()
        if self.failed:
            say(style("Something did not work; what the programs printed and what the devices "
                      "reported is shown above, where it failed.", "31;1"))
        else:
            say(f"Everything worked, in {total:.0f} s: two sites found their devices, logged "
                "in through them, found each other, punched a hole through both home routers, "
                "and one site's audio device played the other's channels, directly and through "
                "the server's relay device.")

    # -- the road

    def run(self) -> int:
        started = time.monotonic()
        print(style("Brisel demo", "1"))
        say("Brisel links audio devices at sites across the internet. This demo builds a "
            "small internet on this machine out of network namespaces and runs the real "
            "programs in it: the rendezvous server, two site clients and emulated audio "
            "devices. Press Ctrl-C at any time to stop; everything is cleaned up.")
        with World("demo") as w:
            self.world = w
            self.chapter(1, "The world", self.build)
            self.chapter(2, "The server", self.server)
            self.chapter(3, "Devices found", self.devices)
            self.chapter(4, "Logins", self.logins)
            self.chapter(5, "The list of sites", self.lists)
            self.chapter(6, "The hole punch", self.hole_punch)
            self.chapter(7, "A route, and the audio", self.route)
            self.chapter(8, "Clear Route and Disconnect", self.clear)
            self.chapter(9, "The relay", self.relay)
            self.chapter(10, "Clean-up", self.cleanup)
            if not self.failed:
                self.windows()
        print()
        say("The namespaces, the programs and their files are gone.")
        self.summary(time.monotonic() - started)
        return 1 if self.failed else 0

    def build(self):
        w = self.world
        say("Building the internet: a hub that plays the provider, the server's site behind "
            "its router, a STUN server on the internet, and two home sites, A and B. Each home "
            "site has a router that hides its LAN behind one public address and drops what "
            "nobody asked for, a PC that runs the client, and an audio device.")
        self.srv = w.add_server(relay=True, start=False)
        self.a = w.add_client_site("a", "Alpha", start=False)
        self.b = w.add_client_site("b", "Bravo", start=False)
        self.stun = w.add_stun()
        s = w.server_site
        detail(f"server site: router {s.router.wan_ip} (public), server PC {s.pc.ip}, "
               f"relay device {self.srv.relay.ip}")
        for site in (self.a, self.b):
            detail(f"site {site.label.upper()}: router {site.router.wan_ip} (public), PC "
                   f"{site.pc.ip}, device \"{site.name}\" {site.device.ip}")
        detail(f"STUN server (coturn): {self.stun.ip}")

    def server(self):
        w, srv = self.world, self.srv
        say("The server program starts on the server PC. It heard the audio device \"Relay\" "
            f"announce itself on its LAN ({srv.relay.ip}) and made it its relay device. Its "
            f"router forwards the service port 7002 to the server PC and the relay ports "
            f"{RELAY_PORTS[0]}-{RELAY_PORTS[1]} to the relay device.")
        srv.start_service()
        say("Service started on port 7002. Now \"Get Public IP\": the server asks the STUN "
            "server how its packets look from outside.")
        c = srv.console
        c.cmd(f"stun {self.stun.ip}", r"^stun server: ")
        m = c.mark()
        c.send("get-public-ip")
        got = c.wait(r"^public address: (\S+)$", 15, m).group(1)
        say(f"The answer is {got}: the router's public address, not the PC's {w.server_site.pc.ip}. "
            "The server wrote it to its server.txt, to hand to the sites:")
        for line in srv.settings_file().decode(errors="replace").splitlines():
            detail(line)
        return f"public address {got}"

    def devices(self):
        for s in (self.a, self.b):
            s.start()
            s.choose_device()
            row = s.own_row()
            say(f"Site {s.label.upper()}'s client heard the device \"{s.name}\" announce itself "
                f"on its LAN ({row[2]}, FPGA {row[3]}) and made it its current device: from "
                "now on every packet of this client leaves through that device.")

    def logins(self):
        w = self.world
        since = self.srv.console.mark()
        for s in (self.a, self.b):
            pub = s.login(w.server_address)
            say(f"{s.name} logged in. The server sees it at {pub[0]}:{pub[1]}, its router's "
                "public address; the client shows that address in its device list.")
        for line in self.srv.log(r"login\.$", since):
            detail(f"server log: {line}")

    def lists(self):
        self.a.wait_peers(["Bravo"])
        self.b.wait_peers(["Alpha"])
        say("The server sent its list of sites to both. Alpha's list of remote devices shows "
            "Bravo, and Bravo's shows Alpha; neither lists itself.")

    def hole_punch(self):
        a, b, srv = self.a, self.b, self.srv
        say("Alpha selects Bravo and presses \"P2P Connect\". The server forwards the request "
            "to Bravo; both sites now fire probes at 32 ports of the other's public address. "
            "Each probe that leaves opens a door in its own router, and the first probe that "
            "finds an open door gets through.")
        a.select("Bravo")
        t = time.monotonic()
        a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
        b.wait_caption("Disconnect")
        took = time.monotonic() - t
        peer = " ".join(a.status_value("peer address").split())
        say(f"Linked after {took:.1f} s: the button now reads \"Disconnect\" on both sides. "
            f"Alpha reaches Bravo at {peer}.")
        for line in srv.log(r"p2p", 0):
            detail(f"server log: {line}")
        return f"{took:.1f} s"

    def route(self):
        a, b = self.a, self.b
        say("Alpha drags its transmit channels 1 and 2 onto Bravo's receive channels 3 and 4, "
            "chooses the clock mode \"Recovery Clock\" and presses \"Set Route\". Each client "
            "programs its own device; the audio goes from device to device, not through the "
            "PCs.")
        a.route("Alpha", "Bravo", [(1, 3), (2, 4)], "Recovery Clock")
        for ch, origin in ((3, a.device.source(1)), (4, a.device.source(2))):
            wait_plays(b.device, ch, origin)
        notes = []
        for ch in (3, 4):
            t0, n0 = timed_read(b.device, ch)
            time.sleep(1.0)
            t1, c = timed_read(b.device, ch)
            rate = (c["packetsReceived"] - n0["packetsReceived"]) / (t1 - t0)
            say(f"Bravo's channel {ch} plays Alpha's channel {c['origin']['channel']}: about "
                f"{rate:.0f} packets a second, from {c['from']} (Alpha's router), "
                f"{c['sequenceGaps']} gaps in {c['packetsReceived']} packets.")
            notes.append(f"{rate:.0f}/s")
        return "audio arriving, " + ", ".join(notes)

    def clear(self):
        a, b = self.a, self.b
        a.clear_route()
        for ch in (3, 4):
            wait_own(b.device, ch)
        say("\"Clear Route\": both devices' stream registers are zeroed; Bravo's channels 3 "
            "and 4 play their own test signal again.")
        a.console.cmd("connect", r"^p2p button: P2P Connect$")
        b.wait_caption("P2P Connect")
        say("\"Disconnect\": Alpha tells Bravo, and both buttons read \"P2P Connect\" again.")

    def relay(self):
        a, b, srv = self.a, self.b, self.srv
        say("Without a direct link, a route goes through the server: Alpha sets a route from "
            "its channel 5 to Bravo's channel 6. The server reserves a slot of its relay "
            "device; Bravo opens the relay port through its router; the server programs the "
            "relay device to pass the stream on.")
        a.route("Alpha", "Bravo", [(5, 6)], "Interpolation")
        port = testbed.wait_for(lambda: a.relay_ports()[0], 15, 0.3, "the relay port")
        rows = testbed.wait_for(srv.routes, 15, 0.3, "the server's forward route")
        detail(f"relay slot {port - RELAY_PORTS[0]}, port {port}")
        for r in rows:
            detail(f"server's forward route: {r[0]} {r[1]} -> {r[2]} {r[3]}, relay channel {r[4]}")
        c = wait_plays(b.device, 6, a.device.source(5))
        say(f"Bravo's channel 6 plays Alpha's channel 5, arriving from {c['from']}: the "
            "server's public address, where the relay device sits.")
        a.clear_route()
        testbed.wait_for(lambda: srv.routes() == [], 10, 0.3, "the slot freed")
        testbed.wait_for(lambda: slots(srv.relay) == ([], []), 10, 0.2, "the relay zeroed")
        wait_own(b.device, 6)
        say("\"Clear Route\" again: the server frees the slot and zeroes the relay device.")
        return f"relay port {port}"

    def cleanup(self):
        srv = self.srv
        since = srv.console.mark()
        for s in (self.a, self.b):
            code = s.exit()
            if code != 0:
                raise RuntimeError(f"{s.name}'s client ended with status {code}")
        testbed.wait_for(lambda: srv.clients() == {}, 10, 0.3, "both logouts")
        for line in srv.log(r"logout\.$", since):
            detail(f"server log: {line}")
        say("Both clients pressed Exit and logged out; the server's list is empty.")
        if not self.windows_possible():
            srv.console.send("exit")
            srv.console.process.wait(10)
            say("The server stopped.")

    # -- the windows

    def windows_possible(self) -> bool:
        return bool(os.environ.get("DISPLAY")) and has_window(SERVER_PROGRAM) and \
            has_window(CLIENT_PROGRAM)

    def windows(self) -> None:
        if not os.environ.get("DISPLAY"):
            print()
            say("No display: the demo stays in the terminal. (With DISPLAY set, and the "
                "programs built with their windows, it would now open the server's and site "
                "A's windows.)")
            return
        if not self.windows_possible():
            print()
            say("These programs were built without their windows; the demo stays in the "
                "terminal.")
            return
        print()
        print(style("Your turn: the windows", "1"))
        w, srv, a, b = self.world, self.srv, self.a, self.b
        env = {k: v for k, v in os.environ.items() if k in ("DISPLAY", "XAUTHORITY")}
        srv.console.send("exit")
        srv.console.process.wait(10)
        server_win = w.server_site.pc.spawn(
            [testbed.find_program(SERVER_PROGRAM), "--start"], "server-window", env=env,
            cwd=srv.cwd)
        time.sleep(3)
        if not server_win.running():
            say("The server's window could not open here (is the display reachable from a "
                "network namespace? A display over TCP, as with ssh -X, is not). The demo "
                "ends in the terminal.")
            detail(server_win.errors().strip()[-300:])
            return
        b.start()
        b.choose_device()
        b.login(w.server_address)
        client_win = a.pc.spawn([testbed.find_program(CLIENT_PROGRAM)], "client-window-a",
                                env=env, cwd=a.cwd)
        time.sleep(3)
        if not client_win.running():
            say("Site A's client window could not open; the demo ends here.")
            detail(client_win.errors().strip()[-300:])
            return
        say("Two windows are open: the server (already started) and site A's client. Bravo "
            "is logged in from the terminal side. Try this:")
        say("- in the server window, double-click \"Relay\" in the device list;")
        say("- in the client window, double-click \"Alpha\", press Login, select Bravo in the "
            "remote list, press \"P2P Connect\";")
        say("- drag a channel from the transmit list onto a receive channel, press \"Set "
            "Route\": what Bravo's device plays is reported here.")
        say("Close both windows, or press Ctrl-C here, to end the demo.")
        shown: dict = {}
        deadline = time.monotonic() + INTERACTIVE_LIMIT_S
        while time.monotonic() < deadline and (server_win.running() or client_win.running()):
            for d in (a.device, b.device):
                try:
                    channels = d.status()["receiveChannels"]
                except Exception:  # noqa: BLE001 - the device may be busy; next round
                    continue
                for c in channels:
                    now = plays(c)
                    key = (d.name, c["channel"])
                    if shown.get(key, OWN) != now:
                        if now == OWN:
                            say(f"{d.name}'s channel {c['channel']} plays its own signal again.")
                        elif now == UNTAGGED:
                            say(f"{d.name}'s channel {c['channel']} now plays blocks without "
                                f"a tag, from {c.get('from')}.")
                        else:
                            say(f"{d.name}'s channel {c['channel']} now plays {now[1]}'s channel "
                                f"{now[2]}, from {c.get('from')}.")
                        shown[key] = now
            time.sleep(1.0)
        say("The windows are closed.")


def timed_read(device, ch: int) -> tuple:
    """A receive channel's state with the moment it was read (the middle of the query)."""
    before = time.monotonic()
    state = device.channel(ch)
    return (before + time.monotonic()) / 2, state


def has_window(program: str) -> bool:
    """Whether the program was built with its window (it links Qt Widgets)."""
    try:
        path = testbed.find_program(program)
        out = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=10).stdout
    except Exception:  # noqa: BLE001
        return False
    return "libQt6Widgets" in out


def interrupted(signum, frame):
    raise KeyboardInterrupt()


def main() -> int:
    reason = testbed.unavailable_reason()
    if reason:
        print(f"demo: {reason} (run it through ./run demo, which asks for root)",
              file=sys.stderr)
        return 2
    # SIGTERM and SIGHUP end the demo like Ctrl-C: the world is torn down on the way out.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    os.environ.setdefault("BRISEL_BUILD_DIR", os.path.join(ROOT, "build"))
    try:
        need_programs()
    except AssertionError as e:
        print(f"demo: {e} (./run demo builds them)", file=sys.stderr)
        return 2
    demo = Demo()
    try:
        return demo.run()
    except KeyboardInterrupt:
        print()
        say("Stopped. Everything the demo made has been removed.")
        return 130


if __name__ == "__main__":
    sys.exit(main())
