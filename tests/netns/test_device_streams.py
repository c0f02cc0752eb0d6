"""Streams between emulated devices: descriptors written with the shared builders make one
device send a channel and another play it; a relay device passes a channel on with its
origin; zeroed records stop both sides."""

import sys

sys.dont_write_bytecode = True

import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from device_bed import OWN, Device, frames  # noqa: E402

ENGINE_PORT = 14350


def relay_port(slot: int) -> int:
    return 14367 + slot


class DeviceStreamTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-device-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_client_stream_across_sites_and_on_through_a_relay(self):
        with Bed() as bed:
            a = bed.add_site("a")
            srv = bed.add_server_site()
            alpha = Device(a.add_device(), "Alpha", "02:00:5e:10:01:64", self.tmp)
            relay = Device(srv.relay, "Relay", "02:00:5e:10:02:64", self.tmp)
            delta = Device(srv.add_device("delta"), "Delta", "02:00:5e:10:02:65", self.tmp)

            # Alpha (the client's device) sends its channel 3 to the relay port of slot 0 at
            # the server's public address; the relay plays it on its channel 5.
            alpha.write(a.pc, frames(
                "tx-descriptor", slot=0, writer="client", gateway_mac=a.router.lan_mac,
                device_mac=alpha.mac, device_ip=alpha.ip, dst_ip=srv.router.wan_ip,
                src_port=ENGINE_PORT, dst_port=relay_port(0), channels=3))
            relay.write(srv.pc, frames(
                "rx-descriptor", slot=0, device_ip=relay.ip, source_ip=a.router.wan_ip,
                local_port=relay_port(0), clock="interpolation", channels=5))
            # The relay sends its channel 5 on to Delta, on its own LAN (server variant).
            relay.write(srv.pc, frames(
                "tx-descriptor", slot=4, writer="server", gateway_mac=delta.mac,
                device_mac=relay.mac, device_ip=relay.ip, dst_ip=delta.ip,
                src_port=relay_port(4), dst_port=relay_port(4), channels=5))
            delta.write(srv.pc, frames(
                "rx-descriptor", slot=4, device_ip=delta.ip, source_ip=relay.ip,
                local_port=relay_port(4), clock="recovery", channels=5))

            from_alpha = alpha.source(3)
            relay.wait_plays(5, from_alpha)
            delta.wait_plays(5, from_alpha)
            status = relay.status()
            rx = status["receiveSlots"][0]
            self.assertEqual((rx["slot"], rx["localPort"], rx["sourceAddress"], rx["channels"],
                              rx["clockMode"]),
                             (0, relay_port(0), a.router.wan_ip, [5], "Interpolation"))
            tx = status["transmitSlots"][0]
            self.assertEqual((tx["slot"], tx["destinationAddress"], tx["headerChecksum"]),
                             (4, delta.ip, "0x0000"))
            self.assertEqual(delta.status()["receiveSlots"][0]["clockMode"], "Recovery Clock")
            time.sleep(0.5)
            seen = delta.channel(5)
            self.assertGreater(seen["packetsReceived"], 20)
            self.assertEqual(seen["patternErrors"], 0)
            self.assertEqual(seen["from"], relay.ip)
            self.assertEqual(alpha.plays(5), OWN)

            # Alpha's transmit descriptor zeroed: it stops sending; the relay's channel 5
            # falls back to the relay's own signal, which Delta now receives.
            alpha.write(a.pc, frames("clear-tx", slot=0))
            testbed.wait_for(lambda: alpha.status()["transmitSlots"] == [], 5,
                             what="Alpha's slot cleared")
            sent = alpha.status()["counters"]["streamPacketsSent"]
            relay.wait_plays(5, OWN)
            delta.wait_plays(5, relay.source(5))
            self.assertEqual(alpha.status()["counters"]["streamPacketsSent"], sent)

            # The relay's records zeroed: nothing reaches Delta any more.
            relay.write(srv.pc, frames("clear-tx", slot=4) + frames("clear-rx", slot=0))
            delta.wait_plays(5, OWN)
            status = relay.status()
            self.assertEqual((status["transmitSlots"], status["receiveSlots"]), ([], []))

    def test_server_descriptors_on_one_lan_play_channel_3_on_channel_5(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            xray = Device(srv.relay, "Xray", "02:00:5e:10:03:64", self.tmp,
                          extra=["--packet-rate", "200"])
            yank = Device(srv.add_device("yank"), "Yank", "02:00:5e:10:03:65", self.tmp)
            slot = 9
            xray.write(srv.pc, frames(
                "tx-descriptor", slot=slot, writer="server", gateway_mac=yank.mac,
                device_mac=xray.mac, device_ip=xray.ip, dst_ip=yank.ip,
                src_port=relay_port(slot), dst_port=relay_port(slot), channels=3))
            yank.write(srv.pc, frames(
                "rx-descriptor", slot=slot, device_ip=yank.ip, source_ip=xray.ip,
                local_port=relay_port(slot), clock="normal", channels=5))
            yank.wait_plays(5, xray.source(3))
            for other in (1, 2, 3, 4, 6, 7, 8):
                self.assertEqual(yank.plays(other), OWN)
            tx = xray.status()["transmitSlots"][0]
            self.assertEqual((tx["slot"], tx["channels"], tx["headerChecksum"]),
                             (slot, [3], "0x0000"))

            # Both sides zeroed: the receiver plays its own signal at once and the sender's
            # packet count stands still.
            yank.write(srv.pc, frames("clear-rx", slot=slot))
            xray.write(srv.pc, frames("clear-tx", slot=slot))
            yank.wait_plays(5, OWN)
            testbed.wait_for(lambda: xray.status()["transmitSlots"] == [], 5,
                             what="Xray's slot cleared")
            sent = xray.status()["counters"]["streamPacketsSent"]
            received = yank.status()["counters"]["streamPacketsReceived"]
            time.sleep(0.3)
            self.assertEqual(xray.status()["counters"]["streamPacketsSent"], sent)
            self.assertEqual(yank.status()["counters"]["streamPacketsReceived"], received)


if __name__ == "__main__":
    testbed.main()
