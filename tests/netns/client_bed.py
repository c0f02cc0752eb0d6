"""The site client in a test bed: Brisel_Client with its headless console on a site's PC, an
emulated device on the site's LAN as its current device, and the rendezvous server
(Brisel_Server, headless) on the server site's PC. Standard library only."""

from __future__ import annotations

import os
import re
from typing import Optional

import testbed
from device_bed import Device
from server_bed import start_server

CLIENT_PROGRAM = "Brisel_Client"


class Client:
    """Brisel_Client --headless on a host; its server.txt lives in `cwd`."""

    def __init__(self, host: testbed.Host, cwd: str, name: str = "client",
                 server_txt: Optional[bytes] = None):
        self.host = host
        self.cwd = cwd
        os.makedirs(cwd, exist_ok=True)
        if server_txt is not None:
            with open(os.path.join(cwd, "server.txt"), "wb") as f:
                f.write(server_txt)
        self.p = host.spawn([testbed.find_program(CLIENT_PROGRAM), "--headless"], name,
                            stdin=True, cwd=cwd)
        self.p.expect(r"^ready$", 15)

    def send(self, line: str) -> None:
        self.p.send_line(line)

    def cmd(self, line: str, answer: str, timeout: float = 10) -> re.Match:
        """Sends one console line and waits for the answer after the previous one."""
        self.p.send_line(line)
        return self.p.expect(answer, timeout)

    def expect(self, pattern: str, timeout: float = 10) -> re.Match:
        return self.p.expect(pattern, timeout)

    def status(self) -> str:
        self.p.send_line("status")
        return self.p.expect(r"(?s)^status:\n.*?^end status\n").group(0)

    def wait_status(self, needle: str, timeout: float = 10) -> str:
        """Asks for the status until it holds the line `needle`."""
        def look():
            text = self.status()
            return text if re.search(needle, text, re.MULTILINE) else None
        return testbed.wait_for(look, timeout, 0.2, f"status line /{needle}/")

    def messages(self) -> list:
        return re.findall(r"^message: (.*)$", self.p.output(), re.MULTILINE)

    def server_txt(self) -> bytes:
        with open(os.path.join(self.cwd, "server.txt"), "rb") as f:
            return f.read()


def start_client_site(bed_site, tmp: str, device_name: str, mac: str, *,
                      server_txt: Optional[bytes] = None, tx: int = 8, rx: int = 8):
    """An emulated device on the site's LAN and the client on its PC, the device chosen as the
    current device (row 1). Returns (device, client)."""
    device = Device(bed_site.add_device(), device_name, mac, tmp,
                    extra=["--announce-interval-ms", "200", "--tx-channels", str(tx),
                           "--rx-channels", str(rx)])
    client = Client(bed_site.pc, os.path.join(tmp, f"client-{device_name}"),
                    f"client-{device_name}", server_txt)
    client.expect(rf"^device: 1 \| {re.escape(device_name)} \| {re.escape(device.ip)} \| 1205$",
                  15)
    client.cmd("choose 1", rf"^current device: {re.escape(device_name)}$")
    return device, client


def start_rendezvous(srv, tmp: str) -> testbed.Process:
    """Brisel_Server on the server site's PC, its service started on port 7002."""
    cwd = os.path.join(tmp, "server")
    os.makedirs(cwd, exist_ok=True)
    server = start_server(srv.pc, cwd)
    server.send_line("start")
    server.expect(r"^caption: Stop \(service on port 7002\)$")
    return server


def log_in(client: Client, server_ip: str, port: int = 7002) -> re.Match:
    """Types the server into the fields and presses Login; waits for the public address."""
    client.cmd(f"server {server_ip} {port}", rf"^server fields: {re.escape(server_ip)} {port}$")
    client.send("login")
    return client.expect(r"^login address: (\S+) : (\d+)$", 20)


def transmit_slot(device: Device, slot: int = 0) -> Optional[dict]:
    """The device's transmit slot as it reports it, or None while the slot is zero."""
    for s in device.status()["transmitSlots"]:
        if s["slot"] == slot:
            return s
    return None


def receive_slot(device: Device, slot: int = 0) -> Optional[dict]:
    """The device's receive slot (descriptor and binding), or None while both are zero."""
    for s in device.status()["receiveSlots"]:
        if s["slot"] == slot:
            return s
    return None


def engine_port(client: Client) -> int:
    return int(re.search(r"^engine port: (\d+)$", client.status(), re.MULTILINE).group(1))
