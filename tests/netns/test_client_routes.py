"""Routes between two sites behind home routers, set and cleared from Brisel_Client's headless
console: over a direct link (this site transmitting, then receiving) and through the server's
relay device, with the emulated devices' stream slots read back and the audio followed from a
channel of one device to a channel of the other. Also the relay refused while the server has
no relay device."""

import sys

sys.dont_write_bytecode = True

import shutil  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from device_bed import Device  # noqa: E402
from client_bed import (engine_port, log_in, receive_slot,  # noqa: E402
                        start_client_site, start_rendezvous, transmit_slot)

RELAY_MAC = "02:00:5e:10:09:64"


def wait_slot(read, device, what, timeout=10):
    return testbed.wait_for(lambda: read(device), timeout, 0.2, what)


def wait_no_slot(read, device, what, timeout=10):
    return testbed.wait_for(lambda: read(device) is None, timeout, 0.2, what)


class ClientRoutesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-client-routes-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_direct_and_relayed_routes(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            b = bed.add_site("b")
            relay = Device(srv.relay, "Relay", RELAY_MAC, self.tmp,
                           extra=["--announce-interval-ms", "200"])
            server = start_rendezvous(srv, self.tmp)
            dev_a, ca = start_client_site(a, self.tmp, "DevA", "02:00:5e:10:01:64")
            dev_b, cb = start_client_site(b, self.tmp, "DevB", "02:00:5e:10:02:64")
            log_in(ca, srv.router.wan_ip)
            log_in(cb, srv.router.wan_ip)
            ca.p.wait_for_output(r"^peers: DevB$", 15)
            port_a, port_b = engine_port(ca), engine_port(cb)

            # Without a relay device the server has no relay port for a route.
            ca.cmd("select DevB", r"^selected: DevB$")
            ca.cmd("drag 1 1", r"^dropped: 01@DevA on RX row 1 \(pending pairs: 1\)$")
            ca.cmd("set-route", r"^set route: pending pairs 0$")
            ca.expect(r"^message: Server No Port available\.$")
            cb.expect(r"^message: Server No Port available\.$")

            # Direct link.
            ca.send("connect")
            ca.expect(r"^p2p button: Disconnect$", 20)
            cb.expect(r"^p2p button: Disconnect$", 20)

            # This site transmits: 'q' with role 0; DevA sends channel 3 to B's direct
            # address, DevB plays it on channel 5 with the clock mode of the route.
            ca.cmd("drag 3 5", r"^dropped: 03@DevA on RX row 5 \(pending pairs: 1\)$")
            ca.cmd("clock Recovery Clock", r"^clock mode: Recovery Clock$")
            ca.cmd("set-route", r"^set route: pending pairs 0$")
            tx = wait_slot(transmit_slot, dev_a, "DevA transmit slot 0")
            self.assertEqual(tx["destinationAddress"], b.router.wan_ip)
            self.assertEqual(tx["sourcePort"], port_a)
            self.assertEqual(tx["channels"], [3])
            rx = wait_slot(receive_slot, dev_b, "DevB receive slot 0")
            self.assertEqual(rx["sourceAddress"], a.router.wan_ip)
            self.assertEqual(rx["localPort"], port_b)
            self.assertEqual(rx["bindingPort"], port_b)
            self.assertEqual(rx["channels"], [5])
            self.assertEqual(rx["clockMode"], "Recovery Clock")
            dev_b.wait_plays(5, dev_a.source(3), 10)
            ca.wait_status(r"^rx 05 \| 03@DevA$")

            # Clear Route from the transmitting site: both sides' records are zeroed.
            ca.cmd("clear-route", r"^clear route: done$")
            wait_no_slot(transmit_slot, dev_a, "DevA transmit slot 0 released")
            wait_no_slot(receive_slot, dev_b, "DevB receive slot 0 released")
            ca.wait_status(r"^rx 05 \| $")

            # This site receives: 'q' with role 1; DevB transmits channel 2, DevA plays it on 4.
            ca.cmd("tx DevB", r"^rx combo: \[DevA\], DevB$")
            ca.cmd("clock Normal", r"^clock mode: Normal$")
            ca.cmd("drag 2 4", r"^dropped: 02@DevB on RX row 4 \(pending pairs: 1\)$")
            ca.cmd("set-route", r"^set route: pending pairs 0$")
            tx = wait_slot(transmit_slot, dev_b, "DevB transmit slot 0")
            self.assertEqual(tx["destinationAddress"], a.router.wan_ip)
            self.assertEqual(tx["sourcePort"], port_b)
            rx = wait_slot(receive_slot, dev_a, "DevA receive slot 0")
            self.assertEqual(rx["sourceAddress"], b.router.wan_ip)
            self.assertEqual(rx["localPort"], port_a)
            self.assertEqual(rx["clockMode"], "Normal")
            dev_a.wait_plays(4, dev_b.source(2), 10)
            ca.cmd("clear-route", r"^clear route: done$")
            wait_no_slot(transmit_slot, dev_b, "DevB transmit slot 0 released")
            wait_no_slot(receive_slot, dev_a, "DevA receive slot 0 released")

            # Disconnect: the peer learns it too.
            ca.send("connect")
            ca.expect(r"^p2p button: P2P Connect$")
            cb.expect(r"^p2p button: P2P Connect$", 10)

            # The relay device, then a relayed route: DevA channel 1 to DevB channel 6.
            server.send_line("devices")
            testbed.wait_for(lambda: (server.send_line("devices"),
                                      server.expect(r"^devices: (\d+)$").group(1) == "1")[1],
                             10, 0.3, "the relay device listed")
            server.send_line("relay 1")
            server.expect(rf"^relay device: {relay.ip} Relay$")
            ca.cmd("tx DevA", r"^rx combo: DevA, \[DevB\]$")
            ca.cmd("drag 1 6", r"^dropped: 01@DevA on RX row 6 \(pending pairs: 1\)$")
            ca.cmd("set-route", r"^set route: pending pairs 0$")
            text = ca.wait_status(r"^relay ports: tx 14\d\d\d rx 0$")
            relay_port = int(text.split("relay ports: tx ")[1].split()[0])
            self.assertTrue(14367 <= relay_port <= 14398)
            cb.wait_status(rf"^relay ports: tx 0 rx {relay_port}$")
            tx = wait_slot(transmit_slot, dev_a, "DevA transmitting to the relay")
            self.assertEqual(tx["destinationAddress"], srv.router.wan_ip)
            self.assertEqual(tx["destinationPort"], relay_port)
            rx = wait_slot(receive_slot, dev_b, "DevB receiving from the relay")
            self.assertEqual(rx["sourceAddress"], srv.router.wan_ip)
            self.assertEqual(rx["localPort"], port_b)
            dev_b.wait_plays(6, dev_a.source(1), 15)  # through the relay

            # While the relayed route is up this site's transmit side is taken.
            ca.cmd("drag 2 2", r"^message: DevA has tx route\.\ndrag: not started$")

            # Clear Route through the server: 'x', then the server's 't' and 's'.
            ca.cmd("clear-route", r"^clear route: done$")
            ca.wait_status(r"^relay ports: tx 0 rx 0$")
            cb.wait_status(r"^relay ports: tx 0 rx 0$")
            wait_no_slot(transmit_slot, dev_a, "DevA transmit slot 0 released")
            wait_no_slot(receive_slot, dev_b, "DevB receive slot 0 released")

            ca.send("exit")
            cb.send("exit")
            self.assertEqual(ca.p.wait(10), 0)
            self.assertEqual(cb.p.wait(10), 0)


if __name__ == "__main__":
    testbed.main()
