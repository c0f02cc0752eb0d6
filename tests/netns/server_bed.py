"""The rendezvous server in a test bed: Brisel_Server with its headless console on the server
site's PC, and rendezvous clients played by small UDP agents on the sites' PCs (they send
from one fixed port and print every datagram they receive as a JSON line). Packet builders
and readers for the wire format. Standard library only."""

from __future__ import annotations

import ipaddress
import json
import struct
from typing import Optional

import testbed

SERVER_PROGRAM = "Brisel_Server"

# Sends what it reads on stdin ("IP PORT HEX" per line) from one UDP port and prints every
# datagram it receives as {"from": "IP:PORT", "data": HEX}. Ends at end of input, bounded by
# its own deadline.
AGENT_SCRIPT = r"""
import json, select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print(json.dumps({"listening": int(sys.argv[1])}), flush=True)
deadline = time.monotonic() + float(sys.argv[2])
buf = ""
while time.monotonic() < deadline:
    r, _, _ = select.select([s, sys.stdin], [], [], 0.5)
    if s in r:
        data, peer = s.recvfrom(65536)
        print(json.dumps({"from": f"{peer[0]}:{peer[1]}", "data": data.hex()}), flush=True)
    if sys.stdin in r:
        chunk = sys.stdin.readline()
        if not chunk:
            break
        ip, port, hexdata = chunk.split()
        s.sendto(bytes.fromhex(hexdata), (ip, int(port)))
"""


def ip_bytes(text: str) -> bytes:
    return ipaddress.IPv4Address(text).packed


def name_field(name: str) -> bytes:
    return name.encode()[:31].ljust(32, b"\0")


def peer_info(name: str, engine_port: int = 14350, device: str = "192.168.1.100",
              peer_address: str = "0.0.0.0", peer_port: int = 0) -> bytes:
    """A 116-byte PeerInfo as a client fills it before it logs in."""
    b = bytearray(116)
    b[0:32] = name_field(name)
    struct.pack_into("<HH", b, 32, 8, 8)
    b[40:44] = ip_bytes(device)
    struct.pack_into("<H", b, 44, engine_port)
    b[56:60] = ip_bytes(peer_address)
    struct.pack_into("<H", b, 60, peer_port)
    return bytes(b)


def packet(opcode: str, peer: bytes, tail: bytes = b"", aux: int = 0) -> bytes:
    return b"pr" + opcode.encode() + bytes([aux]) + peer + tail


def route_info(tx_address: str, tx_port: int, rx_address: str, rx_port: int, channels: int,
               tx_name: str, rx_name: str, clock_mode: int = 0) -> bytes:
    """A 108-byte CRouteInfo of a relay request (role 2)."""
    b = bytearray(108)
    struct.pack_into("<HH", b, 0, 2, clock_mode << 14)
    b[4:8] = ip_bytes(tx_address)
    struct.pack_into("<HBB", b, 8, tx_port, 0, channels)
    b[12:12 + channels] = bytes(range(1, channels + 1))
    b[24:28] = ip_bytes(rx_address)
    struct.pack_into("<HBB", b, 28, rx_port, 0, channels)
    b[32:32 + channels] = bytes(range(1, channels + 1))
    b[44:76] = name_field(tx_name)
    b[76:108] = name_field(rx_name)
    return bytes(b)


def read_peer(data: bytes, at: int = 4) -> dict:
    name = data[at:at + 32].split(b"\0", 1)[0].decode(errors="replace")
    public_address = str(ipaddress.IPv4Address(data[at + 48:at + 52]))
    (public_port,) = struct.unpack_from("<H", data, at + 52)
    return {"name": name, "publicAddress": public_address, "publicPort": public_port}


def read_route(data: bytes, at: int = 120) -> dict:
    (tx_port,) = struct.unpack_from("<H", data, at + 8)
    (rx_port,) = struct.unpack_from("<H", data, at + 28)
    return {"txAddress": str(ipaddress.IPv4Address(data[at + 4:at + 8])), "txPort": tx_port,
            "rxAddress": str(ipaddress.IPv4Address(data[at + 24:at + 28])), "rxPort": rx_port,
            "txChannels": list(data[at + 12:at + 20])}


class Agent:
    """A UDP agent on a host: send() datagrams, expect() the next one of an opcode."""

    def __init__(self, host: testbed.Host, port: int, lifetime: float = 150):
        self.host = host
        self.process = host.spawn([testbed.PYTHON, "-c", AGENT_SCRIPT, str(port), str(lifetime)],
                                  f"agent{port}", stdin=True)
        self.process.wait_for_json(lambda o: "listening" in o)
        self._seen = 0

    def send(self, ip: str, port: int, data: bytes) -> None:
        self.process.send_line(f"{ip} {port} {data.hex()}")

    def datagrams(self) -> list:
        return [o for o in self.process.json() if "data" in o]

    def expect(self, opcode: str, timeout: float = 10) -> bytes:
        """The next datagram not yet taken whose opcode is `opcode` (others are skipped)."""
        def find():
            got = self.datagrams()
            for i in range(self._seen, len(got)):
                data = bytes.fromhex(got[i]["data"])
                if len(data) >= 3 and chr(data[2]) == opcode:
                    self._seen = i + 1
                    return data
            return None
        return testbed.wait_for(find, timeout, 0.02, f"'{opcode}' at {self.host.name}")


def start_server(host: testbed.Host, cwd: str, *args: str) -> testbed.Process:
    """Brisel_Server --headless on a host, its console on stdin/stdout, server.txt in cwd."""
    p = host.spawn([testbed.find_program(SERVER_PROGRAM), "--headless", *args], "server",
                   stdin=True, cwd=cwd)
    return p


def mac_text(mac: str) -> str:
    return mac.lower()


def console(p: testbed.Process, line: str, answer: str, timeout: float = 10):
    """Sends one console line and waits for the answer pattern after the previous one."""
    p.send_line(line)
    return p.expect(answer, timeout)


def status(p: testbed.Process) -> str:
    p.send_line("status")
    return p.expect(r"(?s)^status:\n.*?^message log: \d+ lines\n").group(0)


def json_status(text: str) -> Optional[dict]:
    return json.loads(text) if text.strip().startswith("{") else None
