"""Device discovery across a real LAN: the programs' discovery listener, run by
discovery_probe in a site PC, lists the emulated devices announced on its own LAN and none
from another site, keeps one record per device address, and stops at once when no device
ever announced itself."""

import sys

sys.dont_write_bytecode = True

import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from device_bed import Device  # noqa: E402


def probe(host, seconds):
    program = testbed.find_program("discovery_probe")
    out = host.run([program, host.ip, str(seconds)], timeout=seconds + 15).stdout
    return json.loads(out)


class DiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-discovery-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_lists_the_devices_of_its_own_lan_only(self):
        with Bed() as bed:
            a = bed.add_site("a")
            b = bed.add_site("b")
            fast = ["--announce-interval-ms", "200"]
            Device(a.add_device(), "Alpha", "02:00:5e:10:01:64", self.tmp,
                   extra=fast + ["--fpga-version", "1A0F", "--tx-channels", "2",
                                 "--rx-channels", "64"])
            # A second device with the same name but its own address: a record of its own.
            # (Its control socket goes to a directory of its own: both are named Alpha.)
            second_dir = os.path.join(self.tmp, "second")
            os.makedirs(second_dir)
            Device(a.add_device(), "Alpha", "02:00:5e:10:01:65", second_dir, extra=fast)
            Device(b.add_device(), "Bravo", "02:00:5e:10:02:64", self.tmp, extra=fast)

            got = probe(a.pc, 3)
            devices = got["devices"]
            self.assertEqual(sorted(d["name"] for d in devices), ["Alpha", "Alpha"])
            self.assertEqual(len({d["address"] for d in devices}), 2)
            first = next(d for d in devices if d["mac"] == "02:00:5e:10:01:64")
            self.assertEqual(first["fpgaVersion"], "1:0?")
            self.assertEqual(first["deviceId"], "ID-Alpha")
            self.assertEqual((first["tx"], first["rx"]), (2, 64))

            self.assertEqual([d["name"] for d in probe(b.pc, 2)["devices"]], ["Bravo"])

    def test_stops_at_once_when_no_device_announced(self):
        with Bed() as bed:
            quiet = bed.add_site("q")
            got = probe(quiet.pc, 1)
            self.assertEqual(got["devices"], [])
            # The stop wakes the listener; 2000 ms is where it would count as not ending.
            self.assertLess(got["stopMs"], 2000)


if __name__ == "__main__":
    testbed.main()
