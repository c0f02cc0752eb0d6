"""Emulated devices in a test bed: start brisel-device on a bare host, drive it with register
frames built by brisel-frame (the shared device-protocol builders), read it back through its
control socket. Standard library only."""

from __future__ import annotations

import json
import os
import subprocess
from typing import Optional, Sequence

import testbed

PC_DIALOG_PORT = 19001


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
