"""End to end, a current device that vanishes mid-route: A routes its channel to B over a direct
link, then A's device stops (its program ends) and comes back a few seconds later with empty
registers. While it is gone, A's client keeps running and its console answers: Set Route and
Clear Route are taken (their packets are lost with the device) and B's channel falls back to
its own signal. When the device is back it is still listed (once); choosing it again writes the
forwarding filter, A's keep-alives go out through it again, so the server never drops A, the
lists reach A again, and a route set again plays on B. Exit logs A out and ends the program
(status 0: every thread joined)."""

import sys

sys.dont_write_bytecode = True

import time  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from device_bed import Device  # noqa: E402
from world import (  # noqa: E402
    ANNOUNCE_MS,
    World,
    wait_own,
    wait_plays,
)


class EndToEndDeviceVanishes(unittest.TestCase):
    def test_the_client_outlives_its_device(self):
        with World("vanish") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            w.log_in(a)
            w.log_in(b)
            a.wait_peers(["Bravo"])
            a.select("Bravo")
            a.console.cmd("connect", r"^p2p button: Disconnect$", 30)
            b.wait_caption("Disconnect")
            a.route("Alpha", "Bravo", [(1, 3)])
            wait_plays(b.device, 3, a.device.source(1))

            w.step("A's device goes away")
            since = server.console.mark()
            host = a.device.host
            a.device.process.stop()
            gone = time.monotonic()
            self.assertIsNotNone(a.device.process.returncode)
            a.route("Alpha", "Bravo", [(2, 4)])  # being set: its 'q' is lost
            a.clear_route()
            self.assertEqual(a.caption(), "Disconnect")
            wait_own(b.device, 3)
            self.assertTrue(a.console.process.running())

            w.step("the device comes back, empty; A chooses it again")
            time.sleep(2)
            a.device = Device(host, "Alpha", host.mac, w.tmp,
                              extra=["--announce-interval-ms", ANNOUNCE_MS])
            w.devices.append(a.device)
            time.sleep(1)  # announcements of the known device change nothing
            self.assertEqual([r[1] for r in a.devices()], ["Alpha"])
            a.choose_device()
            a.route("Alpha", "Bravo", [(1, 3)])
            wait_plays(b.device, 3, a.device.source(1))

            w.step("C logs in: the list reaches A through its device again")
            c = w.add_client_site("c", "Charlie")
            w.log_in(c)
            a.wait_peers(["Bravo", "Charlie"])

            w.step("the server has not dropped A")
            server.check_outlived(gone, {"Alpha", "Bravo", "Charlie"}, since)

            w.step("Exit logs A out and ends the program")
            self.assertEqual(a.exit(), 0)
            b.wait_peers(["Charlie"])
            self.assertEqual(a.console.messages(), [])


if __name__ == "__main__":
    testbed.main()
