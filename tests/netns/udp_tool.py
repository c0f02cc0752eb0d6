"""Small UDP tools that the bed's tests run inside hosts (standard library only).

    echo  --port P [--hello IP:PORT]... answer every datagram with "seen IP:PORT"; log each;
                                        first send "hello" to each --hello target
    hello --bind P --to IP:PORT         send "hello", print the address the echo saw (JSON)
    send  --bind P --to IP:PORT --count N [--interval-ms X]
    count --port P [--idle S] [--max-wait S] [--hello IP:PORT]
                                        count datagrams until idle, print JSON
    punch --bind P --peer IP --base PORT [--width 32] [--duration S]
                                        hole punching: sweep probes to base..base+width-1,
                                        answer probes with "ack"; print JSON, exit 0 once
                                        a probe or an ack came from the peer
    stun  --bind P --to IP:PORT         STUN Binding request; print XOR-MAPPED-ADDRESS (JSON)
    rawsend --ifname IF --src-mac M --src-ip IP --src-port P --dst-mac M --dst-ip IP
            --dst-port P [--payload TEXT]  one Ethernet/IPv4/UDP frame through AF_PACKET, as
                                        an emulated device sends it (UDP checksum 0)

Every wait is bounded; every loop ends by its deadline.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time


def udp_socket(port: int, host: str = "0.0.0.0") -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:  # room for a whole burst even when this process is slow to read (root only)
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((host, port))
    return s


def address(text: str):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


def emit(obj) -> None:
    print(json.dumps(obj), flush=True)


def cmd_echo(a) -> int:
    s = udp_socket(a.port)
    emit({"listening": a.port})
    for target in a.hello:
        s.sendto(b"hello", address(target))
    deadline = time.monotonic() + a.max_wait
    while time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.5)
        if not r:
            continue
        data, peer = s.recvfrom(2048)
        text = data.decode(errors="replace")
        emit({"from": f"{peer[0]}:{peer[1]}", "data": text})
        if not text.startswith("seen "):
            s.sendto(f"seen {peer[0]}:{peer[1]}".encode(), peer)
    return 0


def cmd_hello(a) -> int:
    s = udp_socket(a.bind)
    target = address(a.to)
    for _ in range(a.tries):
        s.sendto(b"hello", target)
        r, _, _ = select.select([s], [], [], a.timeout)
        if r:
            data, peer = s.recvfrom(2048)
            text = data.decode(errors="replace")
            if text.startswith("seen "):
                ip, port = address(text[5:])
                emit({"ip": ip, "port": port, "from": f"{peer[0]}:{peer[1]}"})
                return 0
    emit({"error": "no answer"})
    return 1


def cmd_send(a) -> int:
    s = udp_socket(a.bind)
    target = address(a.to)
    next_at = time.monotonic()
    for i in range(a.count):
        s.sendto(f"seq {i}".encode(), target)
        next_at += a.interval_ms / 1000.0
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    emit({"sent": a.count})
    return 0


def cmd_count(a) -> int:
    s = udp_socket(a.port)
    for target in a.hello:  # opens the way back through the site's router
        for _ in range(3):
            s.sendto(b"hello", address(target))
    emit({"listening": a.port})
    count = 0
    start = time.monotonic()
    last = None
    while True:
        now = time.monotonic()
        if now - start > a.max_wait or (last is not None and now - last > a.idle):
            break
        r, _, _ = select.select([s], [], [], 0.05)
        if r:
            s.recvfrom(2048)
            count += 1
            last = time.monotonic()
    emit({"received": count})
    return 0


def cmd_punch(a) -> int:
    s = udp_socket(a.bind)
    s.setblocking(False)
    probes_from, acks_from = set(), set()
    start = time.monotonic()
    deadline = start + a.duration
    linger_until = None
    next_round = start

    def drain(until: float) -> None:
        nonlocal linger_until
        while True:
            timeout = until - time.monotonic()
            if timeout <= 0:
                return
            r, _, _ = select.select([s], [], [], timeout)
            if not r:
                return
            try:
                data, peer = s.recvfrom(2048)
            except BlockingIOError:
                continue
            if peer[0] != a.peer:
                continue
            if data.startswith(b"probe"):
                probes_from.add(f"{peer[0]}:{peer[1]}")
                s.sendto(b"ack", peer)
            elif data.startswith(b"ack"):
                acks_from.add(f"{peer[0]}:{peer[1]}")
            if linger_until is None:
                linger_until = time.monotonic() + a.linger  # let the other side finish too

    while True:
        now = time.monotonic()
        if now >= deadline or (linger_until is not None and now >= linger_until):
            break
        if now >= next_round and linger_until is None:
            t = time.monotonic()
            for i in range(a.width):
                s.sendto(f"probe {i}".encode(), (a.peer, a.base + i))
                t += a.spacing_ms / 1000.0
                drain(t)
            next_round = time.monotonic() + a.round_ms / 1000.0
        drain(min(next_round, deadline, linger_until or deadline))
    # A probe from the peer (answered) or an answer to one of ours: a two-way path.
    ok = bool(probes_from or acks_from)
    emit({"ok": ok, "probes_from": sorted(probes_from), "acks_from": sorted(acks_from)})
    return 0 if ok else 1


def cmd_stun(a) -> int:
    s = udp_socket(a.bind)
    target = address(a.to)
    txid = os.urandom(12)
    request = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + txid
    for _ in range(a.tries):
        s.sendto(request, target)
        r, _, _ = select.select([s], [], [], a.timeout)
        if not r:
            continue
        data, _ = s.recvfrom(2048)
        if len(data) < 20 or data[8:20] != txid or struct.unpack("!H", data[:2])[0] != 0x0101:
            continue
        at = 20
        while at + 4 <= len(data):
            kind, length = struct.unpack("!HH", data[at:at + 4])
            value = data[at + 4:at + 4 + length]
            if kind == 0x0020 and length >= 8 and value[1] == 1:
                port = struct.unpack("!H", value[2:4])[0] ^ 0x2112
                ip = bytes(x ^ y for x, y in zip(value[4:8], b"\x21\x12\xa4\x42"))
                emit({"ip": socket.inet_ntoa(ip), "port": port})
                return 0
            at += 4 + ((length + 3) & ~3)
    emit({"error": "no answer"})
    return 1


def checksum16(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def cmd_rawsend(a) -> int:
    payload = a.payload.encode()
    udp = struct.pack("!HHHH", a.src_port, a.dst_port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         socket.inet_aton(a.src_ip), socket.inet_aton(a.dst_ip))
    header = header[:10] + struct.pack("!H", checksum16(header)) + header[12:]
    frame = (bytes.fromhex(a.dst_mac.replace(":", "")) +
             bytes.fromhex(a.src_mac.replace(":", "")) + b"\x08\x00" + header + udp)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((a.ifname, 0))
    for _ in range(a.count):
        s.send(frame)
    emit({"sent": a.count, "bytes": len(frame)})
    return 0


def main() -> int:
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("echo")
    e.add_argument("--port", type=int, required=True)
    e.add_argument("--max-wait", type=float, default=300)
    e.add_argument("--hello", action="append", default=[])
    h = sub.add_parser("hello")
    h.add_argument("--bind", type=int, required=True)
    h.add_argument("--to", required=True)
    h.add_argument("--tries", type=int, default=5)
    h.add_argument("--timeout", type=float, default=1.0)
    sd = sub.add_parser("send")
    sd.add_argument("--bind", type=int, default=0)
    sd.add_argument("--to", required=True)
    sd.add_argument("--count", type=int, required=True)
    sd.add_argument("--interval-ms", type=float, default=0.5)
    c = sub.add_parser("count")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--idle", type=float, default=1.0)
    c.add_argument("--max-wait", type=float, default=20)
    c.add_argument("--hello", action="append", default=[])
    pu = sub.add_parser("punch")
    pu.add_argument("--bind", type=int, required=True)
    pu.add_argument("--peer", required=True)
    pu.add_argument("--base", type=int, required=True)
    pu.add_argument("--width", type=int, default=32)
    pu.add_argument("--duration", type=float, default=3.0)
    pu.add_argument("--spacing-ms", type=float, default=1.0)
    pu.add_argument("--round-ms", type=float, default=200.0)
    pu.add_argument("--linger", type=float, default=0.5)
    st = sub.add_parser("stun")
    st.add_argument("--bind", type=int, default=0)
    st.add_argument("--to", required=True)
    st.add_argument("--tries", type=int, default=5)
    st.add_argument("--timeout", type=float, default=1.0)
    rs = sub.add_parser("rawsend")
    for name in ("ifname", "src-mac", "src-ip", "dst-mac", "dst-ip"):
        rs.add_argument(f"--{name}", required=True)
    rs.add_argument("--src-port", type=int, required=True)
    rs.add_argument("--dst-port", type=int, required=True)
    rs.add_argument("--payload", default="raw")
    rs.add_argument("--count", type=int, default=1)
    a = p.parse_args()
    return {"echo": cmd_echo, "hello": cmd_hello, "send": cmd_send, "count": cmd_count,
            "punch": cmd_punch, "stun": cmd_stun, "rawsend": cmd_rawsend}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
