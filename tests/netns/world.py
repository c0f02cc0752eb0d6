"""The whole Brisel system in a test bed, run the way users run it.

A World is a bed (testbed.Bed) with the rendezvous server's site (router forwarding the service
port and the relay ports, the server PC running `Brisel_Server --headless`, an emulated relay
device) and client sites (a home router, a PC running `Brisel_Client --headless`, an emulated
device that the client makes its current device). Every program is driven line by line through
its console, as a person would click through the windows; audio is followed through the
emulated devices' control interface (which device and channel a receive channel plays).

The end-to-end scenarios (test_e2e_*.py) and the demo (tools/demo.py) are built on it.

    with World("relay") as w:
        server = w.add_server()                    # starts the service, chooses the relay
        a = w.add_client_site("a", "Alpha")
        b = w.add_client_site("b", "Bravo")
        for s in (a, b):
            s.login(w.server_address)
        a.wait_peers(["Bravo"])

When the block ends with an exception the world prints what it saw (every program's output,
every device's slots, channels and counters) before it tears everything down. Every wait is
bounded. Standard library only.
"""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import sys
import tempfile
import time
from typing import Callable, Iterable, Optional, Sequence

import testbed
from device_bed import CLEAN, OWN, AudioLimits, Device, check_audio
from testbed import Bed, BedError

SERVER_PROGRAM = "Brisel_Server"
CLIENT_PROGRAM = "Brisel_Client"
SERVICE_PORT = testbed.SERVICE_PORT
RELAY_PORTS = testbed.RELAY_PORTS
ENGINE_PORTS = (14340, 14399)
CLOCK_MODES = ("Normal", "Interpolation", "Recovery Clock")
# The server drops a site silent for longer than TIMEOUT_S; its watcher looks every
# WATCHER_PERIOD_S.
TIMEOUT_S = 24.6
WATCHER_PERIOD_S = 3.0

# Announcements five times a second: a client lists its devices within a fraction of a second.
ANNOUNCE_MS = "200"


def secret_of(key: str) -> bytes:
    """The 32-byte secret of a site key text (URL-safe base64 of secret || name)."""
    return base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))[:32]


class ScenarioError(AssertionError):
    """Something a user would see went wrong (raised by the helpers' checks)."""


# --------------------------------------------------------------------------------------------
# A program with a line console


class Console:
    """Brisel_Server or Brisel_Client with its headless console. Waits search the output from a
    mark (an offset taken before the action), so a notice printed at any moment is never
    skipped by an earlier wait."""

    def __init__(self, process: testbed.Process, label: str):
        self.process = process
        self.label = label

    def output(self) -> str:
        return self.process.output()

    def mark(self) -> int:
        return len(self.output())

    def send(self, line: str) -> None:
        if not self.process.running():
            raise ScenarioError(f"{self.label} has ended (exit {self.process.returncode}); "
                                f"cannot send {line!r}")
        self.process.send_line(line)

    def wait(self, pattern: str, timeout: float = 10, since: int = 0,
             what: Optional[str] = None) -> re.Match:
        """Waits until the output after `since` matches (multi-line mode); fails at once when
        the program has ended without printing it."""
        rx = re.compile(pattern, re.MULTILINE)

        def find():
            m = rx.search(self.output(), since)
            if m:
                return m
            if not self.process.running():
                m = rx.search(self.output(), since)  # what it printed before it ended
                if m:
                    return m
                raise ScenarioError(f"{self.label} ended (exit {self.process.returncode}) "
                                    f"before printing /{pattern}/")
            return None

        try:
            return testbed.wait_for(find, timeout, 0.05, what or f"{self.label}: /{pattern}/")
        except TimeoutError as e:
            after = self.output()[since:].strip().splitlines()[-4:]
            raise ScenarioError(f"{self.label}: no /{pattern}/ within {timeout:g} s "
                                f"({what or 'waiting'}); it printed since: "
                                f"{' | '.join(after) or 'nothing'}") from e

    def cmd(self, line: str, answer: str, timeout: float = 10) -> re.Match:
        """Sends a console line and waits for its answer."""
        m = self.mark()
        self.send(line)
        return self.wait(answer, timeout, since=m, what=f"answer to {line!r}")

    def table(self, line: str, head: str, row: str, timeout: float = 10) -> list:
        """Sends a command whose answer is a count line `head` (one group: the count) followed
        by that many lines `row`; returns the rows' matches."""
        m = self.mark()
        self.send(line)
        h = self.wait(head, timeout, since=m, what=f"answer to {line!r}")
        count = int(h.group(1))
        rx = re.compile(row, re.MULTILINE)

        def rows():
            text = self.output()
            found, at = [], h.end()
            for _ in range(count):
                r = rx.match(text, at + 1)  # the row after the line end
                if not r or not text.startswith("\n", r.end()):  # only whole lines
                    return None
                found.append(r)
                at = r.end()
            return found

        if count == 0:
            return []
        return testbed.wait_for(rows, timeout, 0.05, f"{self.label}: {count} rows of {line!r}")

    def lines(self, pattern: str, since: int = 0) -> list:
        return list(re.compile(pattern, re.MULTILINE).finditer(self.output(), since))

    def messages(self, since: int = 0) -> list:
        return [m.group(1) for m in self.lines(r"^message: (.*)$", since)]


# --------------------------------------------------------------------------------------------
# The server


class Server:
    """Brisel_Server --headless on the server site's PC; `server.txt` (and the relay device's
    state file `relay_device.txt`) in its own directory."""

    def __init__(self, world: "World", site: testbed.Site, cwd: str):
        self.world = world
        self.site = site
        self.cwd = cwd
        os.makedirs(cwd, exist_ok=True)
        self.starts = 0
        self.console = self._spawn()
        self.relay: Optional[Device] = None

    def _spawn(self) -> Console:
        self.starts += 1
        name = "server" if self.starts == 1 else f"server-{self.starts}"
        p = self.site.pc.spawn([testbed.find_program(SERVER_PROGRAM), "--headless"], name,
                               stdin=True, cwd=self.cwd)
        return Console(p, "Brisel_Server" if self.starts == 1 else
                       f"Brisel_Server (start {self.starts})")

    def kill(self) -> None:
        """Ends the server at once (SIGKILL), as a crash would: nothing is saved on the way."""
        import signal

        self.console.process.signal(signal.SIGKILL)
        self.console.process.wait(10)

    def restart(self) -> None:
        """Starts the program again in the same directory (same `server.txt` and state file),
        as systemd restarts the service; the service itself is not started."""
        self.console = self._spawn()

    @property
    def public_ip(self) -> str:
        return self.site.router.wan_ip

    def devices(self) -> list:
        """The device list: [(row, id, name, ip, fpga, status)]."""
        rows = self.console.table("devices", r"^devices: (\d+)$",
                                  r"^device (\d+) \| (.*?) \| (.*?) \| (\S+) \| (\S*) \| (\S*)$")
        return [r.groups() for r in rows]

    def choose_relay(self, name: str, timeout: float = 15) -> str:
        """Waits until the device list shows the device `name`, double-clicks its row; returns
        the relay device's address."""
        def row():
            return next((r for r in self.devices() if r[2] == name), None)

        found = testbed.wait_for(row, timeout, 0.3, f"the server to list the device {name}")
        m = self.console.cmd(f"relay {found[0]}", rf"^relay device: (\S+) {re.escape(name)}$")
        return m.group(1)

    def start_service(self, port: int = SERVICE_PORT) -> None:
        c = self.console
        c.cmd(f"port {port}", rf"^port field: {port}$")
        c.cmd("start", rf"^caption: Stop \(service on port {port}\)$")
        self.site.pc.wait_listening(port, 10)

    def clients(self) -> dict:
        """The logged-in clients: name -> 'PUBLIC:PORT'."""
        rows = self.console.table("clients", r"^clients: (\d+)$",
                                  r"^client (.*?) \| (\S+)(?: \| p2p \S+)?$")
        return {r.group(1): r.group(2) for r in rows}

    def routes(self) -> list:
        """The forward routes: [(tx name, tx 'ip : port', rx name, rx 'ip : port', channels)]."""
        rows = self.console.table("routes", r"^routes: (\d+)$",
                                  r"^route \d+ \| (.*?) \| (.*?) \| (.*?) \| (.*?) \| (\S*)$")
        return [r.groups() for r in rows]

    def log(self, pattern: str, since: int = 0) -> list:
        """The message log lines (without 'log: ') that match."""
        rx = re.compile(pattern)
        return [m.group(1) for m in self.console.lines(r"^log: (.*)$", since)
                if rx.search(m.group(1))]

    def check_outlived(self, start: float, clients: Iterable[str], since: int,
                       dropped: Sequence[str] = ()) -> None:
        """Sleeps until a site silent since `start` (time.monotonic()) would have been dropped
        (the time-out, one watcher period and a second for a loaded machine); then the server
        must list exactly `clients` and its log after `since` hold no time-out or logout line
        but `dropped`."""
        rest = start + TIMEOUT_S + WATCHER_PERIOD_S + 1 - time.monotonic()
        if rest > 0:
            time.sleep(rest)
        listed = set(self.clients())
        if listed != set(clients):
            raise ScenarioError(f"the server lists {sorted(listed)}, not {sorted(clients)}")
        ends = self.log(r"timeout\.$|logout\.$", since)
        if ends != list(dropped):
            raise ScenarioError(f"the server dropped {ends}, not {list(dropped)}")

    def add_member(self, name: str) -> str:
        """The operator's site-add: the community is closed from now on; returns the site key
        that the console printed once."""
        m = self.console.cmd(f"site-add {name}", rf"^site key {re.escape(name)}: (\S+)$")
        self.world.secrets.append(m.group(1))
        return m.group(1)

    def remove_member(self, name: str) -> None:
        self.console.cmd(f"site-remove {name}", rf"^site removed: {re.escape(name)}$")

    def members(self) -> dict:
        """The operator's `sites`: name -> (state, address)."""
        rows = self.console.table("sites", r"^sites: (\d+) \(.*\)$",
                                  r"^site (.*?) \| (\S+) \| (\S+) \| .*$")
        return {r.group(1): (r.group(2), r.group(3)) for r in rows}

    def settings_file(self, name: str = "server.txt") -> bytes:
        """A file of the server's directory (`server.txt` by default); empty if missing."""
        try:
            with open(os.path.join(self.cwd, name), "rb") as f:
                return f.read()
        except OSError:
            return b""


# --------------------------------------------------------------------------------------------
# A client site


class ClientSite:
    """A site with a PC running Brisel_Client --headless and its own emulated device `name`
    (the site's name in the rendezvous: the current device's name)."""

    def __init__(self, world: "World", label: str, name: str, site: testbed.Site,
                 pc: testbed.Host, device_host: testbed.BareHost):
        self.world = world
        self.label = label
        self.name = name
        self.site = site
        self.pc = pc
        self.device = Device(device_host, name, device_host.mac, world.tmp,
                             extra=["--announce-interval-ms", ANNOUNCE_MS])
        self.cwd = os.path.join(world.tmp, f"client-{label}")
        os.makedirs(self.cwd, exist_ok=True)
        self.console: Optional[Console] = None
        self.public: Optional[tuple] = None  # (address, port) from the login

    @property
    def router(self) -> testbed.Router:
        return self.site.router

    @property
    def public_ip(self) -> str:
        """Where the internet sees the site: its router's address, or its carrier NAT's."""
        return self.site.router.public_ip

    # -- the program

    def start(self) -> "ClientSite":
        p = self.pc.spawn([testbed.find_program(CLIENT_PROGRAM), "--headless"],
                          f"client-{self.label}", stdin=True, cwd=self.cwd)
        self.console = Console(p, f"Brisel_Client {self.label} ({self.name})")
        self.console.wait(r"^ready$", 20)
        return self

    def kill(self) -> None:
        """Ends the client at once (SIGKILL): no logout, no goodbye."""
        import signal

        self.console.process.signal(signal.SIGKILL)
        self.console.process.wait(10)

    def exit(self, timeout: float = 15) -> int:
        self.console.send("exit")
        return self.console.process.wait(timeout)

    # -- devices and login

    def devices(self) -> list:
        """The device list: [(row, name, ip, ver, status, login address, p2p port)]."""
        rows = self.console.table(
            "devices", r"^devices: (\d+)$",
            r"^device (\d+) \| (.*?) \| (\S+) \| (\S*) \| (\S*) \| (.*?) \| ?(.*)$")
        return [r.groups() for r in rows]

    def choose_device(self, also_listed: Iterable[str] = (), timeout: float = 15) -> None:
        """Waits until the device list shows this site's device (and the others named), then
        double-clicks its row: the current device."""
        wanted = {self.name, *also_listed}

        def listed():
            rows = self.devices()
            return rows if wanted <= {r[1] for r in rows} else None

        rows = testbed.wait_for(listed, timeout, 0.3, f"{self.label}'s devices {sorted(wanted)}")
        row = next(r for r in rows if r[1] == self.name)
        self.console.cmd(f"choose {row[0]}", rf"^current device: {re.escape(self.name)}$")

    def login(self, server_ip: str, port: int = SERVICE_PORT, presses: int = 3,
              timeout: float = 35) -> tuple:
        """Types the server into the fields and presses Login; presses again after "Login
        failed." (at most `presses` times). Returns the public address and port that the
        device row shows in its login column."""
        c = self.console
        c.cmd(f"server {server_ip} {port}", rf"^server fields: {re.escape(server_ip)} {port}$")
        for press in range(presses):
            m = c.mark()
            c.send("login")
            got = c.wait(r"^(?:login address: (\S+) : (\d+)|message: Login failed\.)$",
                         timeout, since=m, what=f"{self.name} logged in (press {press + 1})")
            if got.group(1):
                self.public = (got.group(1), int(got.group(2)))
                return self.public
            self.world.step(f"{self.name}: \"Login failed.\" after three tries; pressing again")
        raise ScenarioError(f"{self.name}: Login failed {presses} times")

    # -- the remote list and the link

    def peers(self) -> list:
        rows = self.console.table("peers", r"^remote devices: (\d+)$",
                                  r"^remote \d+ \| (.*?)( \| selected)?$")
        return [r.group(1) for r in rows]

    def wait_peers(self, names: Sequence[str], timeout: float = 20) -> list:
        """Waits until the remote device list is exactly `names` (in its order)."""
        want = list(names)
        testbed.wait_for(lambda: self.peers() == want, timeout, 0.3,
                         f"{self.name}'s remote list to be {want}")
        return want

    def select(self, name: str) -> None:
        self.console.cmd(f"select {name}", rf"^selected: {re.escape(name)}$")

    def status(self) -> str:
        return self.console.cmd("status", r"(?s)^status:\n.*?^end status$").group(0)

    def status_value(self, key: str) -> str:
        m = re.search(rf"^{re.escape(key)}: (.*)$", self.status(), re.MULTILINE)
        return m.group(1) if m else ""

    def caption(self) -> str:
        """The P2P Connect / Disconnect button's caption."""
        return re.sub(r" \((?:en|dis)abled\)$", "", self.status_value("p2p button"))

    def wait_caption(self, caption: str, timeout: float = 20) -> None:
        testbed.wait_for(lambda: self.caption() == caption, timeout, 0.3,
                         f"{self.name}'s button to read {caption!r}")

    def links(self) -> dict:
        """The `links` command: name -> {state, address, rtt, probes} (rtt None when not
        known yet)."""
        rows = self.console.table(
            "links", r"^links: (\d+)$",
            r"^link (.*?) \| (\S+) \| (\S+) \| rtt (\S+)(?: ms)? \| .*\| probes (\d+)$")
        return {r.group(1): {"state": r.group(2), "address": r.group(3),
                             "rtt": None if r.group(4) == "-" else float(r.group(4)),
                             "probes": int(r.group(5))} for r in rows}

    def engine_port(self) -> int:
        return int(self.status_value("engine port"))

    def relay_ports(self) -> tuple:
        m = re.match(r"tx (\d+) rx (\d+)", self.status_value("relay ports"))
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    def own_row(self) -> tuple:
        """This site's device row (row, name, ip, ver, status, login address, p2p port)."""
        return next(r for r in self.devices() if r[1] == self.name)

    # -- routes

    def route(self, tx: str, rx: str, pairs: Sequence[tuple], clock: str = "Normal") -> None:
        """Chooses the transmitting and receiving sites, drags the channel pairs (TX row onto
        RX row), picks the clock mode and presses Set Route."""
        c = self.console
        combos = r"^tx combo: (.*)\nrx combo: (.*)$"
        c.cmd(f"tx {tx}", combos)
        m = c.cmd(f"rx {rx}", combos)
        if f"[{tx}]" not in m.group(1) or f"[{rx}]" not in m.group(2):
            raise ScenarioError(f"{self.name}: could not choose TX {tx} and RX {rx}: "
                                f"{m.group(0)!r}")
        for n, (t, r) in enumerate(pairs, 1):
            c.cmd(f"drag {t} {r}", rf"^dropped: .* on RX row {r} \(pending pairs: {n}\)$")
        c.cmd(f"clock {clock}", rf"^clock mode: {re.escape(clock)}$")
        c.cmd("set-route", r"^set route: pending pairs 0$")

    def use_key(self, key: str) -> None:
        """The site engineer's site-key: the key the server's operator handed over."""
        self.console.cmd(f"site-key {key}", rf"^site key: for {re.escape(self.name)}")

    def clear_route(self) -> None:
        self.console.cmd("clear-route", r"^clear route: done$")


# --------------------------------------------------------------------------------------------
# Audio, as the devices report it


def wait_plays(device: Device, n: int, origin: tuple, timeout: float = 15,
               window: float = 1.0, limits: AudioLimits = CLEAN) -> dict:
    """Waits until receive channel n plays the stream tagged `origin` (address, name, channel:
    `Device.source(ch)` of the sending device), then checks its audio by content over `window`
    seconds (device_bed.check_audio). Returns the channel's state at the window's end."""
    device.wait_plays(n, origin, timeout)
    return check_audio(device, n, origin, window, limits)


def wait_own(device: Device, n: int, timeout: float = 10) -> None:
    """Waits until receive channel n plays the device's own signal again."""
    device.wait_plays(n, OWN, timeout)


def slots(device: Device) -> tuple:
    """(transmit slots, receive slots) that the device reports as set."""
    st = device.status()
    return st["transmitSlots"], st["receiveSlots"]


def device_summary(device: Device) -> str:
    """A device's status in a few lines: slots, the channels that play a stream, counters."""
    try:
        st = device.status()
    except Exception as e:  # noqa: BLE001 - a report must never fail
        return f"device {device.name}: no status ({e})"
    out = [f"device {device.name} {device.ip}: filter -> "
           f"{st['forwardingFilter'].get('pcAddress')}"]
    for s in st["transmitSlots"]:
        out.append(f"  tx slot {s['slot']}: {s['sourcePort']} -> {s['destinationAddress']}:"
                   f"{s['destinationPort']} channels {s['channels']} active={s['active']} "
                   f"sent={s['packetsSent']}")
    for s in st["receiveSlots"]:
        out.append(f"  rx slot {s['slot']}: port {s['localPort']} from {s['sourceAddress']} "
                   f"channels {s['channels']} {s['clockMode']} active={s['active']} "
                   f"received={s['packetsReceived']}")
    for c in st["receiveChannels"]:
        if c["playing"] == "stream" or c.get("buffering"):
            o = c.get("origin") or {}
            out.append(f"  channel {c['channel']}: {c['playing']} from {c.get('from')} origin "
                       f"{o.get('name')}#{o.get('channel')} packets={c.get('packetsReceived')} "
                       f"gaps={c.get('sequenceGaps')} repeats={c.get('repeats')} "
                       f"patternErrors={c.get('patternErrors')} "
                       f"underruns={c.get('underruns')}")
    counters = {k: v for k, v in st["counters"].items() if v}
    out.append(f"  counters: {json.dumps(counters)}")
    return "\n".join(out)


# --------------------------------------------------------------------------------------------
# The world


class World:
    """A bed with the server site and client sites; a context manager. `say` (if given) is
    called with a line of plain words at every step the world takes itself."""

    def __init__(self, title: str = "world", *, keep_logs: Optional[bool] = None,
                 say: Optional[Callable[[str], None]] = None):
        self.title = title
        self.say = say or (lambda text: None)
        self.started = time.monotonic()
        self.tmp = tempfile.mkdtemp(prefix=f"brisel-e2e-{re.sub(r'[^a-z0-9]', '', title)}-")
        self.bed = Bed(keep_logs=keep_logs)
        self.server: Optional[Server] = None
        self.server_site: Optional[testbed.Site] = None
        self.stun_host: Optional[testbed.Host] = None
        self.sites: list = []
        self.devices: list = []
        # The site keys the operator was handed (add_member): no output may show them.
        self.secrets: list = []
        self._closed = False

    # -- context

    def __enter__(self) -> "World":
        return self

    def secrets_shown(self, skip_files: Iterable[str] = ()) -> list:
        """Where a site key the operator was handed (add_member) shows: in any program's
        output or in a file of the world's directory, as the key's text (or its start), the
        secret's bytes, hex or base64. The server's one 'site key NAME: KEY' line per key and
        the files that keep the keys (members.txt, site.key) are where they belong. Returns
        '<what> in <where>' lines, empty when none."""
        needles = {}
        for key in self.secrets:
            secret = secret_of(key)
            needles.update({
                key: "a site key", key[:40]: "the start of a site key",
                secret.hex(): "a secret in hex", secret.hex().upper(): "a secret in hex",
                base64.b64encode(secret).decode().rstrip("="): "a secret in base64",
                base64.urlsafe_b64encode(secret).decode().rstrip("="): "a secret in base64",
            })
        handed = re.compile(r"^site key .*: \S+$", re.MULTILINE)
        texts = {}
        for p in self.bed.processes:
            texts[f"{p.name} stdout"] = handed.sub("", p.output())
            texts[f"{p.name} stderr"] = p.errors()
        found = []
        skip = set(skip_files)
        for root, _, files in os.walk(self.tmp):
            for name in files:
                path = os.path.join(root, name)
                if name in ("members.txt", "site.key") or path in skip or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read(4 << 20)
                texts[os.path.relpath(path, self.tmp)] = data.decode(errors="replace")
                found += [f"a secret's bytes in {path}" for key in self.secrets
                          if secret_of(key) in data]
        for where, text in texts.items():
            found += [f"{what} in {where}" for needle, what in needles.items() if needle in text]
        return found

    def __exit__(self, exc_type, exc, tb):
        # A closed community's run shows no secret anywhere, whatever the test checked.
        if exc_type is None and self.secrets:
            shown = self.secrets_shown()
            if shown:
                exc = ScenarioError("; ".join(shown))
                print(self.report(), file=sys.stderr, flush=True)
                self.close()
                raise exc
        if exc_type is not None and exc_type is not KeyboardInterrupt:
            print(self.report(), file=sys.stderr, flush=True)
        self.close()
        return False

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self.bed.close()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def step(self, text: str) -> None:
        """Prints a step with the time since the world began (ctest shows it on failure)."""
        print(f"[{self.elapsed():6.1f} s] {text}", flush=True)

    # -- building

    @property
    def server_address(self) -> str:
        """Where clients find the server: its router's public address."""
        return self.server_site.router.wan_ip

    def add_server(self, relay: bool = True, router: str = testbed.HOME,
                   start: bool = True, relay_channels: int = 8) -> Server:
        """The server's site: a router forwarding the service port to the PC and the relay
        ports to the relay device; Brisel_Server on the PC; the relay device "Relay" chosen
        (relay=True), with `relay_channels` transmit and receive channels; the service started
        (start=True)."""
        srv = self.bed.add_server_site(router=router)
        self.server_site = srv
        if relay:
            channels = str(relay_channels)
            dev = Device(srv.relay, "Relay", srv.relay.mac, self.tmp,
                         extra=["--announce-interval-ms", ANNOUNCE_MS,
                                "--tx-channels", channels, "--rx-channels", channels])
            self.devices.append(dev)
        self.server = Server(self, srv, os.path.join(self.tmp, "server"))
        if relay:
            self.server.relay = self.devices[-1]
            self.server.choose_relay("Relay")
            self.say(f"The server found the audio device \"Relay\" at {self.server.relay.ip} on "
                     "its LAN and made it its relay device.")
        if start:
            self.server.start_service()
            self.say(f"The server listens on UDP port {SERVICE_PORT}; its router "
                     f"{srv.router.wan_ip} forwards that port to it, and the relay ports "
                     f"{RELAY_PORTS[0]}-{RELAY_PORTS[1]} to the relay device.")
        return self.server

    def add_stun(self) -> testbed.Host:
        """A STUN server (coturn) on the internet side."""
        self.stun_host = self.bed.add_internet_host("stun")
        self.bed.start_stun(self.stun_host)
        return self.stun_host

    def add_client_site(self, label: str, name: str, router: str = testbed.HOME,
                        share: Optional[ClientSite] = None, start: bool = True,
                        behind: Optional[testbed.CarrierNat] = None) -> ClientSite:
        """A site with its own router (or, with `share`, one more PC and device on the LAN of
        that site; with `behind`, a router behind that carrier-grade NAT), the device `name`
        and the client on the PC, started (start=True)."""
        if share is None:
            site = self.bed.add_site(label, router=router, behind=behind)
            pc = site.pc
        else:
            site = share.site
            pc = site.add_host(f"pc{label}")
        s = ClientSite(self, label, name, site, pc, site.add_device(f"dev{label}"))
        self.sites.append(s)
        self.devices.append(s.device)
        if start:
            s.start()
        return s

    def log_in(self, s: ClientSite, also_listed: Iterable[str] = ()) -> tuple:
        """Chooses the site's device and logs it in to the server."""
        s.choose_device(also_listed)
        public = s.login(self.server_address)
        return public

    # -- when something fails

    def report(self) -> str:
        """Every program's output and every device's state, for reading a failure."""
        out = [f"===== {self.title}: what the world looked like after {self.elapsed():.1f} s ====="]
        if self.server_site is not None:
            out.append(f"server site: router {self.server_site.router.wan_ip}, "
                       f"PC {self.server_site.pc.ip}")
        for s in self.sites:
            out.append(f"site {s.label}: {s.name}, router {s.router.wan_ip} ({s.router.kind}), "
                       f"PC {s.pc.ip}, device {s.device.ip}, public {s.public}")
        for d in self.devices:
            out.append(device_summary(d))
        for p in self.bed.processes:
            out.append(p.tail(60))
        return "\n".join(t for t in out if t)


def need_programs() -> None:
    """Fails early, with the reason, when a program of the build is missing."""
    for name in (SERVER_PROGRAM, CLIENT_PROGRAM, "brisel-device"):
        try:
            testbed.find_program(name)
        except BedError as e:
            raise ScenarioError(str(e)) from e
