"""The server and its relay device, an emulated device on the server's LAN: the device list
from its announcements, the choice of the relay device (the 70-byte set-up frame and the
sixteen clears, read back from the device), and a relayed route from one site to another:
reservation, the receiving site's opening through the server's router and the device's
forwarding filter, and the release. Clients are UDP agents on the sites' PCs."""

import sys

sys.dont_write_bytecode = True

import shutil  # noqa: E402
import struct  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from device_bed import Device, frames, send_datagrams  # noqa: E402
from server_bed import (Agent, packet, peer_info, read_peer, read_route,  # noqa: E402
                        route_info, start_server)

RELAY_MAC = "02:00:5e:10:02:64"


class ServerRelayDeviceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-server-relay-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_relay_device_and_a_relayed_route(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            b = bed.add_site("b")
            relay = Device(srv.relay, "Relay", RELAY_MAC, self.tmp,
                           extra=["--announce-interval-ms", "200"])
            # Stale transmit descriptors that the choice must clear.
            send_datagrams(srv.pc, relay.ip,
                           frames("block-write", reg="0x0400", data="ab" * 128) +
                           frames("block-write", reg="0x07c0", data="cd" * 128),
                           from_port=19050)
            testbed.wait_for(lambda: relay.registers(0x07FF) == [0xcdcd], 5,
                             what="stale descriptors written")

            server = start_server(srv.pc, self.tmp)
            testbed.wait_for(lambda: (server.send_line("devices"),
                                      server.expect(r"^devices: (\d+)$").group(1) == "1")[1],
                             10, 0.3, "the relay device listed")
            server.expect(rf"^device 1 \| ID-Relay \| Relay \| {relay.ip} \| 1205 \| $")

            server.send_line("relay 1")
            server.expect(rf"^relay device: {relay.ip} Relay$")
            st = testbed.wait_for(
                lambda: (s := relay.status())["counters"]["registerFramesApplied"] >= 19 and s,
                5, what="set-up frame and sixteen clears applied")
            self.assertEqual(st["register0006"], "0x0020")
            self.assertEqual(st["forwardingFilter"]["pcMac"], srv.pc.mac)
            self.assertEqual(st["forwardingFilter"]["pcAddress"], srv.pc.ip)
            self.assertEqual(st["forwardingFilter"]["registers0020to0023"][2:], ["ffff", "ffff"])
            self.assertEqual(relay.registers(0x0400, 0x400), [0] * 0x400)
            self.assertEqual(st["transmitSlots"], [])
            server.send_line("devices")
            server.expect(r"^device 1 \|.*\| O$")

            server.send_line("port 7002")
            server.send_line("start")
            server.expect(r"^caption: Stop \(service on port 7002\)$")

            alpha = Agent(a.pc, 14350)
            beta = Agent(b.pc, 14352)
            registered = {}
            for agent, name in ((alpha, "alpha"), (beta, "beta")):
                agent.send(srv.router.wan_ip, 7002, packet("e", peer_info(name)))
                registered[name] = read_peer(agent.expect("g"))

            tx, rx = registered["alpha"], registered["beta"]
            request = route_info(tx["publicAddress"], tx["publicPort"], rx["publicAddress"],
                                 rx["publicPort"], 2, "alpha", "beta", clock_mode=1)
            alpha.send(srv.router.wan_ip, 7002, packet("r", peer_info("alpha"), request))
            u = read_route(alpha.expect("u"))
            v = read_route(beta.expect("v"))
            self.assertEqual(u["rxPort"], 14367)
            self.assertEqual(v["txPort"], 14367)
            receive = testbed.wait_for(
                lambda: next((s for s in relay.status()["receiveSlots"] if s["active"]), None),
                5, what="the relay slot's receive side")
            self.assertEqual(receive["slot"], 0)
            self.assertEqual(receive["localPort"], 14367)
            self.assertEqual(receive["sourceAddress"], a.router.wan_ip)
            self.assertEqual(receive["channels"], [1, 2])
            self.assertEqual(receive["clockMode"], "Interpolation")
            self.assertEqual(relay.status()["transmitSlots"], [])

            # beta opens the relay port: its router's mapping is what the stream goes to.
            beta.send(srv.router.wan_ip, 14367, packet("w", peer_info("beta")))
            transmit = testbed.wait_for(
                lambda: next(iter(relay.status()["transmitSlots"]), None), 10,
                what="the relay slot's transmit side")
            self.assertEqual(transmit["slot"], 0)
            self.assertEqual(transmit["destinationAddress"], b.router.wan_ip)
            self.assertEqual(transmit["destinationPort"], rx["publicPort"])
            self.assertEqual(transmit["sourcePort"], 14367)
            self.assertEqual(transmit["channels"], [1, 2])
            self.assertEqual(transmit["destinationMac"], srv.router.lan_mac)
            self.assertEqual(transmit["headerChecksum"], "0x0000")
            server.send_line("routes")
            server.expect(rf"^routes: 1\nroute 1 \| alpha \| {a.router.wan_ip} : {tx['publicPort']}"
                          rf" \| beta \| {b.router.wan_ip} : {rx['publicPort']} \| 1/2$")

            alpha.send(srv.router.wan_ip, 7002,
                       packet("x", peer_info("alpha"), struct.pack("<H", 14367)))
            self.assertEqual(read_route(alpha.expect("t"))["txChannels"][:2], [1, 2])
            beta.expect("s")
            testbed.wait_for(lambda: (s := relay.status())["transmitSlots"] == [] and
                             s["receiveSlots"] == [], 5, what="the slot zeroed")
            server.send_line("routes")
            server.expect(r"^routes: 0$")
            server.send_line("exit")
            self.assertEqual(server.wait(10), 0)


if __name__ == "__main__":
    testbed.main()
