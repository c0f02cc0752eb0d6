"""The emulated device at layer 2 on a site LAN: register frames, the raw transmit register
and the forwarding filter, driven with frames from the shared device-protocol builders and
read back through the device's control socket."""

import sys

sys.dont_write_bytecode = True

import hashlib  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from device_bed import Device, frames, send_datagrams  # noqa: E402

DEVICE_MAC = "02:00:5e:10:01:64"
ENGINE_PORT = 14350

# Joins 224.0.0.222 on the host's LAN address, as the programs' discovery listener does, and
# prints the first datagram that arrives on port 9887 (bounded wait).
LISTEN_SCRIPT = r"""
import json, select, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9887))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.222") + socket.inet_aton(sys.argv[1]))
if select.select([s], [], [], 5)[0]:
    data, peer = s.recvfrom(2048)
    print(json.dumps({"from": f"{peer[0]}:{peer[1]}", "data": data.hex()}))
"""

# Binds a UDP port and prints every datagram that arrives, as its sender, size and SHA-256
# (bounded wait: at most 10 s, or until a datagram starting with "pr" came).
RECEIVE_SCRIPT = r"""
import hashlib, json, select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print(json.dumps({"listening": int(sys.argv[1])}), flush=True)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    if not select.select([s], [], [], 0.2)[0]:
        continue
    data, peer = s.recvfrom(65536)
    print(json.dumps({"from": f"{peer[0]}:{peer[1]}", "size": len(data),
                      "head": data[:2].decode(errors="replace"),
                      "sha256": hashlib.sha256(data).hexdigest()}), flush=True)
    if data[:2] == b"pr":
        break
"""


class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-device-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_register_frames_change_the_device_and_malformed_ones_do_not(self):
        # Transmit checksum offload stays on: the PC's frames reach the device with their UDP
        # checksum unfilled, and the device must take them all the same.
        with Bed(checksum_offload=True) as bed:
            a = bed.add_site("a")
            dev = Device(a.add_device(), "Alpha", DEVICE_MAC, self.tmp,
                         extra=["--fpga-version", "12.05", "--tx-channels", "16"])
            before = dev.status()
            self.assertEqual(before["identity"], {
                "name": "Alpha", "id": "ID-Alpha", "mac": DEVICE_MAC, "address": dev.ip,
                "fpgaVersion": "1205", "fpgaVersionText": "1205", "txChannels": 16,
                "rxChannels": 8})
            self.assertEqual(before["forwardingFilter"]["match"], "pr")

            dev.write(a.pc, frames("forwarding-filter", pc_mac=a.pc.mac, pc_ip=a.pc.ip) +
                      frames("word-writes", writes="0x0006:0x0020,0x0123:0xbeef"))
            status = testbed.wait_for(
                lambda: (s := dev.status())["counters"]["registerFramesApplied"] == 2 and s,
                5, what="two register frames applied")
            self.assertEqual(status["forwardingFilter"]["pcMac"], a.pc.mac)
            self.assertEqual(status["forwardingFilter"]["pcAddress"], a.pc.ip)
            self.assertEqual(status["forwardingFilter"]["registers0020to0023"],
                             ["0000", "0000", "ffff", "ffff"])
            self.assertEqual(status["register0006"], "0x0020")
            self.assertGreater(status["counters"]["checksumNotReadyFrames"], 0)
            self.assertEqual(dev.registers(0x0123), [0xbeef])

            registers = dev.registers(0, 65536)
            good = frames("block-write", reg="0x0006", data="12345678")[0]
            malformed = [
                b"qzvx" + good[4:],                                 # bad magic
                good[:8] + bytes([0xC0, 0x08]) + good[10:],         # count overruns the frame
                good[:8] + bytes([0x40, 0x04]) + good[10:],         # unknown kind
                good[:9],                                           # truncated head
            ]
            dev.write(a.pc, malformed)
            testbed.wait_for(
                lambda: dev.status()["counters"]["malformedRegisterFrames"] == len(malformed),
                5, what="malformed frames counted")
            self.assertEqual(dev.registers(0, 65536), registers)
            self.assertTrue(dev.process.running())

            # A clean stop on SIGTERM.
            dev.process.signal(signal.SIGTERM)
            self.assertEqual(dev.process.wait(5), 0)

    def test_announcements_reach_the_pc(self):
        with Bed() as bed:
            a = bed.add_site("a")
            dev = Device(a.add_device(), "Alpha", DEVICE_MAC, self.tmp,
                         extra=["--announce-interval-ms", "200", "--fpga-version", "1A0F",
                                "--rx-channels", "64"])
            got = testbed.json_lines(a.pc.run([testbed.PYTHON, "-c", LISTEN_SCRIPT, a.pc.ip],
                                              timeout=10).stdout)
            self.assertTrue(got, "no announcement within 5 s")
            data = bytes.fromhex(got[0]["data"])
            self.assertEqual(got[0]["from"], f"{dev.ip}:9887")
            self.assertEqual(len(data), 88)
            self.assertEqual(data[0:6], bytes.fromhex("ab10f0010052"))
            self.assertEqual(data[6:12], bytes.fromhex(DEVICE_MAC.replace(":", "")))
            self.assertEqual(data[16:20], bytes([0x1A, 0x0F, 8, 64]))
            self.assertEqual(data[40:40 + data[39]], b"Alpha")

    def test_raw_frame_leaves_through_the_router_with_the_address_it_names(self):
        with Bed() as bed:
            a = bed.add_site("a")
            net = bed.add_internet_host("net")
            dev = Device(a.add_device(), "Alpha", DEVICE_MAC, self.tmp)
            echo = net.spawn_udp("echo", "--port", "7002")
            echo.wait_for_json(lambda o: "listening" in o)
            payload = b"pr" + b"e" + bytes(117)
            dev.write(a.pc, frames("raw", gateway_mac=a.router.lan_mac, device_mac=DEVICE_MAC,
                                   device_ip=dev.ip, src_port=ENGINE_PORT, dst_ip=net.ip,
                                   dst_port=7002, payload=payload.hex()))
            got = echo.wait_for_json(lambda o: "from" in o, timeout=5)
            # The home router keeps the port: the internet sees the site at its public address
            # and the engine port.
            self.assertEqual(got["from"], f"{a.router.wan_ip}:{ENGINE_PORT}")
            self.assertEqual(got["data"], payload.decode())
            self.assertEqual(dev.status()["counters"]["rawFramesSent"], 1)

    def test_forwarding_filter_passes_pr_datagrams_to_the_pc_unchanged(self):
        with Bed(checksum_offload=True) as bed:
            a = bed.add_site("a")
            peer = a.add_host("peer")
            net = bed.add_internet_host("net")
            dev = Device(a.add_device(), "Alpha", DEVICE_MAC, self.tmp)
            pc_socket = a.pc.spawn_udp("echo", "--port", str(ENGINE_PORT))
            pc_socket.wait_for_json(lambda o: "listening" in o)
            dev.write(a.pc, frames("forwarding-filter", pc_mac=a.pc.mac, pc_ip=a.pc.ip))
            testbed.wait_for(lambda: dev.status()["forwardingFilter"]["pcAddress"] == a.pc.ip,
                             5, what="filter written")

            # From a host on the LAN, straight to the device: a rendezvous packet is passed on,
            # anything else is not.
            send_datagrams(peer, dev.ip, [b"xy-not-for-the-pc", b"pr-from-the-lan"],
                           from_port=7002, to_port=ENGINE_PORT)
            got = pc_socket.wait_for_json(lambda o: o.get("data") == "pr-from-the-lan", 5)
            self.assertEqual(got["from"], f"{peer.ip}:7002")

            # From the internet, answering a raw frame the device sent (which opened the
            # router's mapping): the PC sees the internet host's address and port.
            dev.write(a.pc, frames("raw", gateway_mac=a.router.lan_mac, device_mac=DEVICE_MAC,
                                   device_ip=dev.ip, src_port=ENGINE_PORT, dst_ip=net.ip,
                                   dst_port=7002, payload=b"pr-open".hex()))
            send_datagrams(net, a.router.wan_ip, [b"pr-from-the-internet"], from_port=7002,
                           to_port=ENGINE_PORT)
            got = pc_socket.wait_for_json(lambda o: o.get("data") == "pr-from-the-internet", 5)
            self.assertEqual(got["from"], f"{net.ip}:7002")

            data = [o.get("data") for o in pc_socket.json() if "data" in o]
            self.assertNotIn("xy-not-for-the-pc", data)
            counters = dev.status()["counters"]
            self.assertEqual(counters["datagramsForwarded"], 2)

    def test_a_datagram_larger_than_a_frame_reaches_the_pc_whole(self):
        # 20,000 bytes at the LAN's MTU of 1500: the sender's kernel sends 14 fragments, the
        # device passes them on, the PC's kernel puts the datagram together again.
        with Bed() as bed:
            a = bed.add_site("a")
            peer = a.add_host("peer")
            dev = Device(a.add_device(), "Alpha", DEVICE_MAC, self.tmp)
            self.assertEqual(peer.link_info(peer.ifname)["mtu"], 1500)
            receiver = a.pc.spawn([testbed.PYTHON, "-c", RECEIVE_SCRIPT, str(ENGINE_PORT)],
                                  "pc-receiver")
            receiver.wait_for_json(lambda o: "listening" in o)
            dev.write(a.pc, frames("forwarding-filter", pc_mac=a.pc.mac, pc_ip=a.pc.ip))
            testbed.wait_for(lambda: dev.status()["forwardingFilter"]["pcAddress"] == a.pc.ip,
                             5, what="filter written")

            body = bytes((i * 7 + 3) % 256 for i in range(19998))
            not_for_pc, for_pc = b"xy" + body, b"pr" + body
            send_datagrams(peer, dev.ip, [not_for_pc, for_pc], from_port=7002,
                           to_port=ENGINE_PORT)
            got = receiver.wait_for_json(lambda o: o.get("head") == "pr", 10)
            self.assertEqual(got["from"], f"{peer.ip}:7002")
            self.assertEqual(got["size"], len(for_pc))
            self.assertEqual(got["sha256"], hashlib.sha256(for_pc).hexdigest())
            self.assertEqual([o["head"] for o in receiver.json() if "head" in o], ["pr"])

            counters = dev.status()["counters"]
            self.assertEqual(counters["fragmentsForwarded"], 14)
            self.assertEqual(counters["fragmentsDropped"], 14)
            self.assertEqual(counters["datagramsForwarded"], 1)


if __name__ == "__main__":
    testbed.main()
