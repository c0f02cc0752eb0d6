"""A stranger on the internet: rendezvous packets crafted by hand, run inside a host of the bed
(standard library only). It knows the server's address and nothing else: no site's help, no
secret. Each command prints one JSON line when it ends.

    names   --server IP:PORT --prefix P --count N [--gap-ms G]
            logs in N invented names P0000.. from this host; counts the login answers 'g'
            and the refusals 'n'
    login   --server IP:PORT --name-hex HEX [--proof-hex HEX]
            one login under a name given as bytes (newlines, ESC, invalid UTF-8 ...), the
            bytes of --proof-hex after it (a proof made up without the key); counts the
            answers 'g' and prints the reason byte of each refusal 'n'
    churn   --server IP:PORT --name NAME --per-second R --seconds S
            logs the name in and out again R times a second
    observe --server IP:PORT --name NAME --seconds S
            a site of its own that logs in, keeps alive every 4 s and counts the client lists
            'h' it receives: in all and the most within any one second
    relay   --server IP:PORT --name NAME --self-ip IP --tx SITE --rx SITE --channels N
            [--count K] [--hold S]
            logs in as NAME, then sends K relay requests 'r' for N channels each (receiving
            channels 1.., 9.., ... so that none repeats another), SITE being NAME@IP:PORT or
            "self" (NAME at --self-ip and this socket's port); keeps alive for S seconds (0:
            never) and goes silent; prints the relay ports of the answers it got
    spoof   --server IP:PORT --name NAME --target SITE --as OTHER --kinds y,t,s [--rounds R]
            logs in as NAME, asks the server for a link to SITE and answers SITE's probes as a
            peer of its own would; from that linked address it then sends each kind (R times)
            carrying OTHER's name: a disconnect 'y', stops 't' and 's' of a route SITE->OTHER
    impostor --server IP:PORT --name NAME --target SITE --seconds S
            tries to log in as NAME (a site's name, free once its line is cut) until the server
            answers, keeps alive, asks for a link to SITE, answers every probe as a peer would
            and counts what reaches it from anyone but the server: probes, route requests and
            the rest (audio)

Every loop ends by its deadline or its count.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

INFO_SIZE = 116
KEEPALIVE_S = 4.0


def endpoint(text: str):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


def record(name: bytes) -> bytes:
    info = bytearray(INFO_SIZE)
    info[0:31] = name[:31].ljust(31, b"\0")
    struct.pack_into("<HH", info, 32, 8, 8)  # channel counts
    info[40:44] = socket.inet_aton("192.168.77.100")  # a device address on a LAN of its own
    struct.pack_into("<H", info, 44, 14350)  # engine port
    return bytes(info)


def packet(opcode: bytes, name: bytes) -> bytes:
    return b"pr" + opcode + b"\0" + record(name)


def route_packet(opcode: bytes, name: bytes, tx_name: bytes, rx_name: bytes) -> bytes:
    route = bytearray(108)  # CRouteInfo: the two names at 44 and 76, the rest zero
    route[44:75] = tx_name[:31].ljust(31, b"\0")
    route[76:107] = rx_name[:31].ljust(31, b"\0")
    return packet(opcode, name) + bytes(route)


def sock() -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.setblocking(False)
    return s


def drain(s: socket.socket, seconds: float):
    """Every datagram that arrives within `seconds` (and is already queued)."""
    out = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        r, _, _ = select.select([s], [], [], max(left, 0))
        if not r:
            return out
        try:
            out.append(s.recv(70000))
        except BlockingIOError:
            pass
        if len(out) > 100000:
            return out


def emit(obj) -> None:
    print(json.dumps(obj), flush=True)


def cmd_names(a) -> int:
    s = sock()
    server = endpoint(a.server)
    answered = refused = 0
    for i in range(a.count):
        s.sendto(packet(b"e", f"{a.prefix}{i:04d}".encode()), server)
        for d in drain(s, a.gap_ms / 1000.0):
            answered += len(d) == 120 and d[2:3] == b"g"
            refused += d[2:3] == b"n"
    for d in drain(s, 1.0):
        answered += len(d) == 120 and d[2:3] == b"g"
        refused += d[2:3] == b"n"
    emit({"sent": a.count, "answered": answered, "refused": refused})
    return 0


def cmd_login(a) -> int:
    s = sock()
    s.sendto(packet(b"e", bytes.fromhex(a.name_hex)) + bytes.fromhex(a.proof_hex),
             endpoint(a.server))
    got = drain(s, 2.0)
    answers = [d for d in got if d[2:3] == b"g"]
    refusals = [{"size": len(d), "why": d[3]} for d in got if d[2:3] == b"n" and len(d) >= 4]
    emit({"answered": len(answers), "refused": refusals, "datagrams": len(got)})
    return 0


def cmd_churn(a) -> int:
    s = sock()
    server = endpoint(a.server)
    name = a.name.encode()
    cycles = 0
    period = 1.0 / a.per_second
    next_at = time.monotonic()
    end = next_at + a.seconds
    while time.monotonic() < end and cycles < a.per_second * a.seconds + 1:
        s.sendto(packet(b"e", name), server)
        drain(s, 0.005)
        s.sendto(packet(b"f", name), server)
        cycles += 1
        next_at += period
        drain(s, max(next_at - time.monotonic(), 0))
    emit({"cycles": cycles})
    return 0


def route_info(tx, rx, channels: int, first_rx: int) -> bytes:
    """A CRouteInfo of a relay request (108 bytes): tx and rx are (name, ip, port)."""
    r = bytearray(108)
    struct.pack_into("<HH", r, 0, 2, 0)  # role: a relay request; clock word
    for at, (name, ip, port), first in ((4, tx, 1), (24, rx, first_rx)):
        r[at:at + 4] = socket.inet_aton(ip)
        struct.pack_into("<H", r, at + 4, port)
        r[at + 7] = channels
        for k in range(min(channels, 8)):
            r[at + 8 + k] = first + k
        r[at + 16:at + 20] = socket.inet_aton("192.168.77.100")
    r[44:75] = tx[0].encode()[:31].ljust(31, b"\0")
    r[76:107] = rx[0].encode()[:31].ljust(31, b"\0")
    return bytes(r)


def cmd_relay(a) -> int:
    s = sock()
    server = endpoint(a.server)
    name = a.name.encode()
    own = (a.name, a.self_ip, s.getsockname()[1])

    def site(text):
        if text == "self":
            return own
        site_name, at = text.split("@", 1)
        ip, port = endpoint(at)
        return site_name, ip, port

    tx, rx = site(a.tx), site(a.rx)
    s.sendto(packet(b"e", name), server)
    drain(s, 0.5)
    answers = []
    for i in range(a.count):
        s.sendto(packet(b"r", name) + route_info(tx, rx, a.channels, 1 + 8 * i), server)
        for d in drain(s, 0.3):
            if len(d) == 228 and d[2:3] in (b"u", b"v"):
                at = 120 + (28 if d[2:3] == b"u" else 8)  # the relay port: rxPort or txPort
                answers.append(struct.unpack_from("<H", d, at)[0])
    start = time.monotonic()
    next_keepalive = start
    while a.hold > 0 and time.monotonic() - start < a.hold:
        if time.monotonic() >= next_keepalive:
            s.sendto(packet(b"k", name), server)
            next_keepalive += KEEPALIVE_S
        drain(s, 0.2)
    emit({"answers": answers})
    return 0


def cmd_observe(a) -> int:
    s = sock()
    server = endpoint(a.server)
    name = a.name.encode()
    s.sendto(packet(b"e", name), server)
    lists = []
    start = time.monotonic()
    end = start + a.seconds
    next_keepalive = start + KEEPALIVE_S
    while time.monotonic() < end:
        for d in drain(s, min(0.1, max(end - time.monotonic(), 0))):
            if len(d) >= 120 and d[2:3] == b"h":
                lists.append(time.monotonic())
        if time.monotonic() >= next_keepalive:
            s.sendto(packet(b"k", name), server)
            next_keepalive += KEEPALIVE_S
    most = 0
    first = 0
    for last, at in enumerate(lists):
        while at - lists[first] >= 1.0:
            first += 1
        most = max(most, last - first + 1)
    emit({"lists": len(lists), "most_in_a_second": most})
    return 0


def cmd_spoof(a) -> int:
    s = sock()
    server = endpoint(a.server)
    name = a.name.encode()
    s.sendto(packet(b"e", name), server)
    logged_in = any(d[2:3] == b"g" for d in drain(s, 2.0))
    s.sendto(packet(b"k", name), server)
    drain(s, 1.0)  # the target's list names this one by now
    s.sendto(packet(b"p", name) + a.target.encode()[:31].ljust(32, b"\0"), server)
    site = None
    deadline = time.monotonic() + 10
    while site is None and time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.2)
        if not r:
            continue
        d, source = s.recvfrom(70000)
        if source != server and len(d) >= 120 and d[2:3] == b"l":
            site = source
            seen = d[4:120]
    linked = False
    if site is not None:
        # Probe back and answer, as a peer does: the target links this address.
        s.sendto(packet(b"l", name), site)
        s.sendto(packet(b"m", name) + seen, site)
        for d in drain(s, 1.0):
            linked = linked or d[2:3] in (b"m", b"i")
        other = a.as_name.encode()
        forged = {
            "y": packet(b"y", other),
            "t": route_packet(b"t", other, a.target.encode(), other),
            "s": route_packet(b"s", other, a.target.encode(), other),
        }
        for _ in range(a.rounds):
            for kind in a.kinds.split(","):
                s.sendto(forged[kind], site)
            drain(s, 0.1)
    emit({"logged_in": logged_in, "probed": site is not None, "linked": linked,
          "site": f"{site[0]}:{site[1]}" if site else ""})
    return 0


def cmd_impostor(a) -> int:
    s = sock()
    server = endpoint(a.server)
    name = a.name.encode()
    start = time.monotonic()
    end = start + a.seconds
    logged_in_at = None
    next_login = start
    next_keepalive = None
    counts = {"probes": 0, "routes": 0, "others": 0}
    refused = 0
    while time.monotonic() < end:
        now = time.monotonic()
        if logged_in_at is None and now >= next_login:
            s.sendto(packet(b"e", name), server)
            next_login = now + 1.0
        if next_keepalive is not None and now >= next_keepalive:
            s.sendto(packet(b"k", name), server)
            next_keepalive = now + KEEPALIVE_S
        r, _, _ = select.select([s], [], [], 0.1)
        if not r:
            continue
        d, source = s.recvfrom(70000)
        if source == server:
            refused += d[2:3] == b"n"
            if d[2:3] == b"g" and logged_in_at is None:
                logged_in_at = time.monotonic()
                next_keepalive = logged_in_at + KEEPALIVE_S
                drain(s, 1.0)  # the list names this one at the target by now
                s.sendto(packet(b"p", name) + a.target.encode()[:31].ljust(32, b"\0"), server)
            continue
        if len(d) >= 120 and d[:2] == b"pr" and d[2:3] == b"l":
            counts["probes"] += 1
            s.sendto(packet(b"m", name) + d[4:120], source)
        elif len(d) >= 228 and d[:2] == b"pr" and d[2:3] == b"q":
            counts["routes"] += 1
        else:
            counts["others"] += 1
    emit({"logged_in": logged_in_at is not None,
          "after": round(logged_in_at - start, 1) if logged_in_at else None,
          "refused": refused, **counts})
    return 0


def cmd_replay(a) -> int:
    with open(a.file) as f:
        recorded = [json.loads(line) for line in f if line.strip()]
    s = sock()
    server = endpoint(a.server)
    kinds = {}
    answers = []
    for r in recorded[:10000]:
        s.sendto(bytes.fromhex(r["payload"]), server)
        kinds[r["kind"]] = kinds.get(r["kind"], 0) + 1
        answers += drain(s, a.gap_ms / 1000.0)
    answers += drain(s, 2.0)
    emit({"sent": len(recorded[:10000]), "kinds": kinds, "answers": len(answers),
          "answer_kinds": sorted({chr(d[2]) for d in answers if len(d) >= 3})})
    return 0


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    n = sub.add_parser("names")
    n.add_argument("--server", required=True)
    n.add_argument("--prefix", required=True)
    n.add_argument("--count", type=int, required=True)
    n.add_argument("--gap-ms", type=float, default=2.0)
    n.set_defaults(run=cmd_names)
    lg = sub.add_parser("login")
    lg.add_argument("--server", required=True)
    lg.add_argument("--name-hex", required=True)
    lg.add_argument("--proof-hex", default="")
    lg.set_defaults(run=cmd_login)
    c = sub.add_parser("churn")
    c.add_argument("--server", required=True)
    c.add_argument("--name", required=True)
    c.add_argument("--per-second", type=float, required=True)
    c.add_argument("--seconds", type=float, required=True)
    c.set_defaults(run=cmd_churn)
    o = sub.add_parser("observe")
    o.add_argument("--server", required=True)
    o.add_argument("--name", required=True)
    o.add_argument("--seconds", type=float, required=True)
    o.set_defaults(run=cmd_observe)
    r = sub.add_parser("relay")
    r.add_argument("--server", required=True)
    r.add_argument("--name", required=True)
    r.add_argument("--self-ip", required=True)
    r.add_argument("--tx", required=True)
    r.add_argument("--rx", required=True)
    r.add_argument("--channels", type=int, required=True)
    r.add_argument("--count", type=int, default=1)
    r.add_argument("--hold", type=float, default=0)
    r.set_defaults(run=cmd_relay)
    sp = sub.add_parser("spoof")
    sp.add_argument("--server", required=True)
    sp.add_argument("--name", required=True)
    sp.add_argument("--target", required=True)
    sp.add_argument("--as", dest="as_name", required=True)
    sp.add_argument("--kinds", default="y,t,s")
    sp.add_argument("--rounds", type=int, default=3)
    sp.set_defaults(run=cmd_spoof)
    im = sub.add_parser("impostor")
    im.add_argument("--server", required=True)
    im.add_argument("--name", required=True)
    im.add_argument("--target", required=True)
    im.add_argument("--seconds", type=float, required=True)
    im.set_defaults(run=cmd_impostor)
    rp = sub.add_parser("replay")
    rp.add_argument("--server", required=True)
    rp.add_argument("--file", required=True)
    rp.add_argument("--gap-ms", type=float, default=5.0)
    rp.set_defaults(run=cmd_replay)
    a = p.parse_args(argv)
    return a.run(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
