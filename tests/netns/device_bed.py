"""Emulated devices in a test bed: start brisel-device on a bare host, drive it with register
frames built by brisel-frame (the shared device-protocol builders), read it back through its
control socket. Standard library only."""

from __future__ import annotations

import json
import os
import subprocess
import time
from dataclasses import dataclass
from typing import Optional, Sequence

import testbed

PC_DIALOG_PORT = 19001
PACKET_RATE = 100  # stream packets a second, also the play clock (the device's default)

# What a receive channel plays (Device.plays): its own signal, or a stream's blocks by their
# tag: (origin address, origin name, origin channel), or UNTAGGED.
OWN = "own"
UNTAGGED = "untagged"


def frame_tool() -> str:
    return testbed.find_program("brisel-frame")


def device_program() -> str:
    return testbed.find_program("brisel-device")


def frames(kind: str, **fields) -> list:
    """Register frames (bytes) from brisel-frame; keyword names use _ for -."""
    args = [f"{k.replace('_', '-')}={v}" for k, v in fields.items()]
    out = testbed.run([frame_tool(), kind, *args], timeout=10).stdout
    return [bytes.fromhex(line) for line in out.split()]


_SEND_SCRIPT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[2])))
for i, h in enumerate(sys.argv[4:]):
    if i:
        time.sleep(0.01)
    s.sendto(bytes.fromhex(h), (sys.argv[1], int(sys.argv[3])))
"""


def send_datagrams(host: testbed.Host, to_ip: str, datagrams: Sequence[bytes],
                   from_port: int = PC_DIALOG_PORT, to_port: int = 4440) -> None:
    """Sends datagrams from a host (10 ms apart), as the programs send register frames."""
    host.run([testbed.PYTHON, "-c", _SEND_SCRIPT, to_ip, str(from_port), str(to_port),
              *[d.hex() for d in datagrams]], timeout=20)


class Device:
    """brisel-device running on a bare host; its control socket lives in `control_dir` (the
    test's temporary directory). The bed stops the program at teardown."""

    def __init__(self, host: testbed.BareHost, name: str, mac: str, control_dir: str,
                 ip: Optional[str] = None, extra: Sequence[str] = ()):
        self.host = host
        self.name = name
        self.mac = mac
        self.ip = ip or host.ip
        self.control = os.path.join(control_dir, f"{name}.sock")
        self.process = host.spawn([device_program(), "--interface", host.ifname, "--ip", self.ip,
                                   "--mac", mac, "--name", name, "--id", f"ID-{name}",
                                   "--control", self.control, *extra], f"device-{name}")
        self.process.wait_for_output(r"^device .* ready on ", 10)

    def query(self, *args: str) -> str:
        result = subprocess.run([device_program(), "--query", self.control, *args],
                                capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise testbed.BedError(f"query {args}: {result.stderr.strip()}")
        return result.stdout

    def status(self) -> dict:
        return json.loads(self.query())

    def registers(self, first: int, count: int = 1) -> list:
        words = []
        for line in self.query("--register", f"0x{first:04x}:{count}").splitlines():
            words += [int(w, 16) for w in line.split(":", 1)[1].split()]
        return words

    def channel(self, n: int) -> dict:
        return next(c for c in self.status()["receiveChannels"] if c["channel"] == n)

    def write(self, from_host: testbed.Host, datagrams: Sequence[bytes]) -> None:
        send_datagrams(from_host, self.ip, datagrams)

    def plays(self, n: int):
        """What receive channel n plays (see plays())."""
        return plays(self.channel(n))

    def source(self, n: int) -> tuple:
        """The tag of this device's own signal on channel n: what a channel that receives it
        plays."""
        return (self.ip, self.name, n)

    def wait_plays(self, n: int, expected, timeout: float = 15) -> None:
        testbed.wait_for(lambda: self.plays(n) == expected, timeout, 0.2,
                         f"{self.name} channel {n} to play {expected}")


def plays(c: dict):
    """What a receive channel (its entry in the status) plays: OWN for the device's own signal
    (also while a stream still fills the buffer); for a stream the tag its blocks carry,
    (origin address, origin name, origin channel), or UNTAGGED for blocks without one (never
    OWN: that would hide corrupted blocks)."""
    if c["playing"] != "stream":
        return OWN
    o = c.get("origin")
    return (o["address"], o["name"], o["channel"]) if o else UNTAGGED


@dataclass(frozen=True)
class AudioLimits:
    """How far a stream may stray over a window, as shares of the blocks received in it, plus
    a few events for the window's edges. Wrong samples are never allowed."""
    gaps: float = 0.02       # sequenceGaps: blocks that do not follow the one before
    repeats: float = 0.02    # blocks equal in sequence to the one before
    underruns: float = 0.05  # play ticks with an empty buffer
    slack: int = 2


CLEAN = AudioLimits()


def check_audio(device: Device, n: int, expected: tuple, window: float = 1.0,
                limits: AudioLimits = CLEAN) -> dict:
    """Checks what receive channel n plays by its content over `window` seconds (at least one):
    at both ends it plays the stream tagged `expected` (origin address, name, channel), no
    tagged block had wrong samples (patternErrors 0), blocks kept coming at half the packet
    rate or more, and sequence gaps, repeats and underruns stayed within `limits`. Returns the
    second reading; raises AssertionError with the numbers."""
    window = max(window, 1.0)
    keys = ("packetsReceived", "sequenceGaps", "repeats", "underruns")
    first = device.channel(n)
    time.sleep(window)
    second = device.channel(n)
    where = f"{device.name} channel {n}"
    for c in (first, second):
        if plays(c) != expected:
            raise AssertionError(f"{where} plays {plays(c)}, not {expected}: {c}")
        if c.get("patternErrors", 0) != 0:
            raise AssertionError(f"{where}: {c['patternErrors']} blocks with wrong samples: {c}")
    d = {k: second.get(k, 0) - first.get(k, 0) for k in keys}
    if any(v < 0 for v in d.values()):
        raise AssertionError(f"{where} started receiving again within the window: "
                             f"{first} -> {second}")
    blocks = d["packetsReceived"]
    if blocks < PACKET_RATE * window / 2:
        raise AssertionError(f"{where}: {blocks} blocks in {window:g} s: {second}")
    for key, share in (("sequenceGaps", limits.gaps), ("repeats", limits.repeats),
                       ("underruns", limits.underruns)):
        if d[key] > share * blocks + limits.slack:
            raise AssertionError(f"{where}: {d[key]} {key} in {blocks} blocks over "
                                 f"{window:g} s (at most {share:.0%} + {limits.slack}): "
                                 f"{second}")
    return second
