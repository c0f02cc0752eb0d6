#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora, fuzz/corpus/<target>/<seed>, from the same byte
tables the unit tests use. Run it again after changing a table here; the seeds are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ip(a, b, c, d):
    return bytes([a, b, c, d])


def name(text):
    raw = text.encode()
    return raw + bytes(32 - len(raw))


def peer_info(site="Studio-A"):
    """The record of tests/unit/test_packet.cpp fullPeer(): every field set."""
    return b"".join([
        name(site),
        struct.pack("<HH", 16, 8),
        bytes([0x22, 0x33, 0x44, 0x55]),
        ip(192, 168, 1, 10), struct.pack("<H", 14367), bytes(2),
        ip(203, 0, 113, 7), struct.pack("<H", 40000), bytes(2),
        ip(198, 51, 100, 20), struct.pack("<H", 51234), bytes(2),
        struct.pack("<I", 0xDEADBEEF),
        bytes([1, 2, 0, 0, 0, 0, 0, 0]),
        bytes([7, 8, 0, 0, 0, 0, 0, 0]),
        name("Remote-Hall"),
    ])


def route_info():
    """fullRoute(): a relay request with the interpolation clock."""
    def half(address, port, slot, channels, device):
        return address + struct.pack("<HBB", port, slot, len(channels)) + \
            bytes(channels + [0] * (8 - len(channels))) + device
    return b"".join([
        struct.pack("<HH", 2, 1 << 14),
        half(ip(203, 0, 113, 7), 40000, 3, [5, 6], ip(192, 168, 1, 10)),
        half(ip(198, 51, 100, 20), 41000, 4, [1, 2], ip(10, 0, 0, 7)),
        name("Studio-A"), name("Stage-B"),
    ])


def packet(opcode, aux=0, tail=b"", site="Studio-A"):
    return b"pr" + opcode.encode() + bytes([aux]) + peer_info(site) + tail


def block_write(reg, data):
    if len(data) % 2:
        data += b"\0"
    return b"qzvtrw" + struct.pack(">HHH", reg, 0xC000 | len(data), 0) + data


def word_writes(pairs):
    return b"qzvtrw" + b"".join(struct.pack(">HHHH", r, 0x8000, 0, v) for r, v in pairs)


def raw_frame(payload):
    """The raw frame of tests/unit/test_raw_frame.cpp: 14350 -> 203.0.113.7:7002."""
    n = len(payload)
    return b"".join([
        struct.pack(">H", n + 42),
        bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 8, 0]),
        bytes([0x45, 0]), struct.pack(">H", n + 28), bytes([0x6C, 0xF6, 0, 0, 0x80, 0x11, 0x7A, 0xD3]),
        ip(192, 168, 1, 50), ip(203, 0, 113, 7),
        struct.pack(">HHH", 14350, 7002, n + 8), bytes([0x22, 0x33]),
        payload,
    ])


def transmit_descriptor():
    """Channel 3 from 192.168.1.50:14350 to 203.0.113.7:14367 (test_stream_descriptor.cpp)."""
    d = bytearray(64)
    d[1] = 0xC2
    d[8], d[9] = 0x60, 0x67
    d[16:22] = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55])
    d[22:28] = bytes([0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE])
    d[28:32] = bytes([8, 0, 0x45, 0xB8])
    d[32:34] = struct.pack(">H", 144 + 40)
    d[34:40] = bytes([2, 1, 0x40, 0, 0x80, 0x11])
    d[42:46] = ip(192, 168, 1, 50)
    d[46:50] = ip(203, 0, 113, 7)
    d[50:56] = struct.pack(">HHH", 14350, 14367, 144 + 20)
    d[56:58] = b"\xff\xff"
    d[59], d[60] = 1, 1
    return bytes(d)


def receive_descriptor():
    d = bytearray(24)
    d[2], d[3] = 7, 60
    d[6:8] = struct.pack(">H", 14350)
    d[8:16] = bytes([0xC1, 0xC0, 0, 0, 0, 0, 0, 0])
    d[16], d[17] = 0x67, 0x30
    d[22:24] = struct.pack(">H", 1 << 14)
    return bytes(d)


def receive_binding():
    return bytes([2, 0]) + struct.pack("<H", 14350) + ip(10, 0, 7, 60) + ip(203, 0, 113, 7)


def stun(attributes, kind=0x0101):
    """A STUN message with the transaction ID A0..AB of tests/unit/test_stun.cpp."""
    body = b""
    for t, v in attributes:
        body += struct.pack(">HH", t, len(v)) + v + bytes(-len(v) % 4)
    return struct.pack(">HHI", kind, len(body), 0x2112A442) + bytes(range(0xA0, 0xAC)) + body


MAPPED = (0x0001, bytes([0, 1, 0x4A, 0x3A, 203, 0, 113, 7]))
XOR_MAPPED = (0x0020, bytes([0, 1, 0x6B, 0x28, 0xEA, 0x12, 0xD5, 0x45]))
SOFTWARE5 = (0x8022, b"abcde")
RESPONSE_ORIGIN = (0x802B, bytes([0, 1, 0x0D, 0x96, 192, 0, 2, 1]))


def announcement():
    """sampleFields() of tests/unit/test_announcement.cpp."""
    a = bytearray(88)
    a[0:21] = bytes([0xAB, 0x10, 0xF0, 0x01, 0x00, 0x52, 0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E,
                     0, 0, 0, 0, 0x12, 0x05, 8, 16, 9])
    a[21:30] = b"SN-000123"
    a[39] = 10
    a[40:50] = b"Stage Left"
    return bytes(a)


def record(kind, body):
    """One record of the device target's input: kind, length (BE16), body."""
    return bytes([kind]) + struct.pack(">H", len(body)) + body


def to_device(port, source, payload):
    return record(1, struct.pack(">H", port) + source + payload)


def clock(ms):
    return bytes([3]) + struct.pack(">H", ms)


DEVICE = ip(10, 0, 0, 7)
PC_MAC = bytes([0x02, 0xEE, 0, 0, 0, 1])
PC = ip(10, 0, 0, 100)


def filter_block():
    """The client's forwarding filter block: PC MAC and address, 'p','r', 0000, FFFF FFFF."""
    return PC_MAC + PC + b"pr" + bytes(4) + b"\xff" * 4


def stream_payload(blocks):
    return bytes([0, blocks, 1, 0, 0, 0]) + struct.pack(">I", 1) + bytes([0, 0]) + \
        b"".join(b"brch" + ip(203, 0, 113, 9) + bytes([i + 1, 0]) + struct.pack(">I", 1) +
                 bytes(130) for i in range(blocks))


def arp_request():
    return b"\xff" * 6 + PC_MAC + b"\x08\x06" + bytes([0, 1, 8, 0, 6, 4, 0, 1]) + PC_MAC + PC + \
        bytes(6) + DEVICE + bytes(18)


def device_receive_slot():
    d = bytearray(receive_descriptor())
    d[2], d[3] = 0, 7
    b = bytes([2, 0]) + struct.pack("<H", 14350) + DEVICE + ip(203, 0, 113, 9)
    return bytes(d), b


def to_service(site, port_offset, datagram):
    """A datagram to the server's service socket from site (0..3: 198.51.100.1, .2,
    203.0.113.3, .4) and port 14340 + port_offset."""
    return record(0, bytes([site, port_offset]) + datagram)


def to_relay_port(slot, site, datagram):
    return record(1, bytes([slot, site]) + datagram)


def relay_route(tx_site, rx_site):
    """A relay request's route from Studio-A (198.51.100.1:14341) to Stage-B
    (198.51.100.2:14342), two channels."""
    r = bytearray(route_info())
    r[0:2] = struct.pack("<H", 2)
    r[4:8] = ip(198, 51, 100, 1)
    r[8:10] = struct.pack("<H", 14341)
    r[24:28] = ip(198, 51, 100, 2)
    r[28:30] = struct.pack("<H", 14342)
    r[44:76] = name(tx_site)
    r[76:108] = name(rx_site)
    return bytes(r)


def server_clock(steps):
    return bytes([3]) + struct.pack(">H", steps)


def to_engine(source, datagram):
    """A datagram to the engine socket from source (0: the server 198.51.100.1:7002, 1: the
    server's address at 7003, 2..5: 198.51.100.2, 203.0.113.3, 203.0.113.4, 192.168.1.10 at
    port 40000, 6..7: the first two of those at 40001)."""
    return bytes([source]) + struct.pack(">H", len(datagram)) + datagram


def client_list(sites):
    return b"".join(packet("h", len(sites), site=s) for s in sites)


LOGGED_IN = to_engine(0, packet("g", site="Studio-A")) + \
    to_engine(0, client_list(["Studio-A", "Stage-B", "Hall-C"]))


SEEDS = {
    "packet": {
        "login_e": packet("e"),
        "relay_release_x": packet("x", tail=struct.pack("<H", 14370)),
        "connect_request_p": packet("p", 1, name("Stage-B")),
        "route_request_q": packet("q", tail=route_info()),
        "probe_answer_m": packet("m", tail=peer_info("Stage-B")),
        "client_list_h3": b"".join(packet("h", 3, site=s) for s in ("A", "Studio-A", "Stage-B")),
    },
    "records": {
        "peer_info": peer_info(),
        "route_info": route_info(),
    },
    "register_frame": {
        "block_binding": block_write(0x0810, receive_binding()),
        "relay_setup": word_writes([(0x0006, 0x0020), (0x0022, 0xFFFF), (0x0023, 0xFFFF),
                                    (0x001A, 0x0011), (0x001B, 0x2233), (0x001C, 0x4455),
                                    (0x001D, 0xC0A8), (0x001E, 0x0132)]),
        "block_raw_odd": block_write(0x0EFF, raw_frame(bytes(range(0x30, 0x37)))),
    },
    "raw_frame": {
        "udp_120": raw_frame(bytes((0x30 + i) & 0xFF for i in range(120))),
        "udp_login": raw_frame(packet("e")),
        "arp_frame": struct.pack(">H", 42) + bytes(12) + b"\x08\x06" + bytes(28),
    },
    "stream_descriptor": {
        "transmit": transmit_descriptor(),
        "receive": receive_descriptor(),
        "binding": receive_binding(),
    },
    "stun": {
        "coturn_answer": stun([XOR_MAPPED, MAPPED, RESPONSE_ORIGIN, SOFTWARE5]),
        "padded_then_mapped": stun([SOFTWARE5, MAPPED]),
        "error_response": stun([XOR_MAPPED], 0x0111),
    },
    "announcement": {
        "stage_left": announcement(),
    },
    "server": {
        "login_keepalive_logout": to_service(0, 1, packet("e", site="Studio-A")) +
        to_service(0, 9, packet("k", site="Studio-A")) +
        to_service(0, 9, packet("i", site="Studio-A")) +
        to_service(0, 9, packet("f", site="Studio-A")),
        "connect_request": to_service(0, 1, packet("e", site="Studio-A")) +
        to_service(1, 2, packet("e", site="Stage-B")) +
        to_service(0, 1, packet("p", 0, name("Stage-B"), site="Studio-A")),
        "relay_open_release": to_service(0, 1, packet("e", site="Studio-A")) +
        to_service(1, 2, packet("e", site="Stage-B")) +
        to_service(0, 1, packet("r", tail=relay_route("Studio-A", "Stage-B"), site="Studio-A")) +
        to_relay_port(0, 1, packet("w", site="Stage-B")) +
        to_service(1, 2, packet("x", tail=struct.pack("<H", 14367), site="Stage-B")),
        "timeouts": to_service(2, 0, packet("e", site="A")) + server_clock(100) +
        to_service(3, 0, packet("e", site="B")) + server_clock(150) + server_clock(250),
        "stun_answer": record(2, stun([XOR_MAPPED, MAPPED, RESPONSE_ORIGIN, SOFTWARE5])),
    },
    "engine": {
        "login_and_list": LOGGED_IN,
        "probe_then_route": LOGGED_IN + to_engine(2, packet("l", site="Stage-B")) +
        to_engine(2, packet("q", tail=route_info(), site="Stage-B")) +
        to_engine(2, packet("z", site="Stage-B")) + to_engine(2, packet("y", site="Stage-B")),
        "connect_request": LOGGED_IN + to_engine(0, packet("p", 0, site="Stage-B")) +
        to_engine(3, packet("m", tail=peer_info("Studio-A"), site="Hall-C")),
        "relay_answers": LOGGED_IN + to_engine(0, packet("u", tail=route_info())) +
        to_engine(0, packet("v", tail=route_info())) + to_engine(0, packet("s", tail=route_info())) +
        to_engine(0, packet("t", tail=route_info())) + to_engine(0, packet("i", site="Stage-B")),
        "stranger": to_engine(4, packet("g", site="Studio-A")) + to_engine(1, client_list(["X"])),
    },
    "device": {
        "filter_then_forward": record(0, block_write(0x001A, filter_block())) +
        to_device(14367, ip(203, 0, 113, 7), packet("e")),
        "receive_stream": record(0, block_write(0x0800, device_receive_slot()[0])) +
        record(0, block_write(0x0810, device_receive_slot()[1])) +
        to_device(14350, ip(203, 0, 113, 9), stream_payload(2)) +
        to_device(14350, ip(203, 0, 113, 9), stream_payload(2)) + clock(30),
        "transmit_stream": record(0, block_write(0x0400, transmit_descriptor())) + clock(25) +
        record(0, block_write(0x0400, bytes(64))) + clock(11),
        "raw_transmit": record(0, block_write(0x0EFF, raw_frame(packet("k")))),
        "relay_setup": record(0, word_writes([(0x0006, 0x0020), (0x0022, 0xFFFF), (0x0023, 0xFFFF),
                                              (0x001A, 0x02EE), (0x001B, 0x0000), (0x001C, 0x0001),
                                              (0x001D, 0x0A00), (0x001E, 0x0064)])) +
        to_device(14370, ip(198, 51, 100, 20), packet("w")),
        "arp_and_announce": record(2, arp_request()) + clock(200) + clock(200) + clock(200) +
        clock(200) + clock(250),
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
