"""Records datagrams as a capture on the wire would: run inside a host of the bed (standard
library only, root), it reads every IPv4 frame that reaches the host's interface through an
AF_PACKET socket and keeps the UDP payloads sent to one port from one address, in the order
they came. What it keeps can be sent again, byte for byte (stranger.py replay).

    recorder.py --port PORT --source IP --seconds S --out FILE [--interface eth0]

Prints {"recording": ...} once the socket is open, then writes one JSON line per datagram to
FILE as it comes ({"at": seconds since the start, "from": "IP:PORT", "kind": the opcode letter,
"size": N, "payload": HEX}) and, when S seconds have passed (or on SIGTERM / SIGINT), one line
on stdout: {"recorded": N, "kinds": {letter: count}}.
"""

import argparse
import json
import select
import signal
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800
ETH_HEADER = 14
PACKET_OUTGOING = 4
MAX_DATAGRAMS = 10000


class Stop(Exception):
    pass


def udp_payload(frame: bytes, port: int, source: bytes):
    """(source port, payload) of an unfragmented IPv4 UDP frame from `source` to `port`."""
    if len(frame) < ETH_HEADER + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[ETH_HEADER:]
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack_from("!H", ip, 2)[0]
    flags_fragment = struct.unpack_from("!H", ip, 6)[0]
    if ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP or flags_fragment & 0x3FFF:
        return None
    if ip[12:16] != source or total > len(ip) or header + 8 > total:
        return None
    sport, dport, length = struct.unpack_from("!HHH", ip, header)
    if dport != port or length < 8 or header + length > total:
        return None
    return sport, bytes(ip[header + 8:header + length])


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--interface", default="eth0")
    a = p.parse_args(argv)
    source = socket.inet_aton(a.source)

    def stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    s.bind((a.interface, 0))
    start = time.monotonic()
    kinds = {}
    recorded = 0
    print(json.dumps({"recording": f"{a.source} -> :{a.port}", "interface": a.interface}),
          flush=True)
    with open(a.out, "w") as out:
        try:
            while recorded < MAX_DATAGRAMS:
                left = start + a.seconds - time.monotonic()
                if left <= 0:
                    break
                r, _, _ = select.select([s], [], [], left)
                if not r:
                    continue
                frame, address = s.recvfrom(70000)
                if address[2] == PACKET_OUTGOING:
                    continue
                got = udp_payload(frame, a.port, source)
                if got is None:
                    continue
                sport, payload = got
                kind = chr(payload[2]) if len(payload) >= 3 and payload[:2] == b"pr" else "?"
                kinds[kind] = kinds.get(kind, 0) + 1
                recorded += 1
                out.write(json.dumps({"at": round(time.monotonic() - start, 3),
                                      "from": f"{a.source}:{sport}", "kind": kind,
                                      "size": len(payload), "payload": payload.hex()}) + "\n")
                out.flush()
        except Stop:
            pass
    print(json.dumps({"recorded": recorded, "kinds": kinds}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
