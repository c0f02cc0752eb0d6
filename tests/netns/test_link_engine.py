"""The client link engine across real NAT routers: sites log in to the rendezvous server
(Brisel_Server) through their emulated devices (brisel-device), get each other in the client
list and open direct links by probing through their routers, or on their shared LAN.

Each site is brisel-engine-site on the site's PC: the engine as the client dialog owns it, with
every packet sent as a raw frame through the site's device. It prints every message the engine
raises and every packet it sends as JSON lines."""

import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import device_bed  # noqa: E402
import server_bed  # noqa: E402
import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

WM_PEER_LIST_UPDATED = 1029
WM_PEER_CONNECTED = 1030
WM_PEER_CONNECT_FAILED = 1037
WM_PEER_DISCONNECTED = 1040
WM_LOGIN_FAILED = 1041
WM_LOGIN_ADDRESS = 1042
WM_LAN_CONNECT_FAILED = 1044

MAX_PROBES = 5024  # 157 sweeps of 32
LINK_KEEP_ALIVE_MS = 8000


def start_server(srv, workdir):
    """Brisel_Server, headless, its service started on the default port 7002."""
    server = server_bed.start_server(srv.pc, workdir, "--start")
    srv.pc.wait_listening(srv.service_port, timeout=10)
    return server


class EngineSite:
    """brisel-engine-site on a PC, with its emulated device on a bare host of the same LAN."""

    def __init__(self, site, pc, device_host, name, server_site, control_dir,
                 engine_port=None):
        self.name = name
        self.pc = pc
        self.site = site
        self.device = device_bed.Device(device_host, name, device_host.mac, control_dir)
        argv = [testbed.find_program("brisel-engine-site"),
                "--lan-ip", pc.ip, "--pc-mac", pc.mac,
                "--device-ip", device_host.ip, "--device-mac", device_host.mac,
                "--device-name", name, "--gateway-mac", site.router.lan_mac,
                "--server", f"{server_site.router.wan_ip}:{server_site.service_port}"]
        if engine_port:
            argv += ["--engine-port", str(engine_port)]
        self.process = pc.spawn(argv, f"engine-{name}", stdin=True)
        ready = self.process.wait_for_json(lambda o: o.get("event") in ("ready", "open-failed"))
        assert ready["event"] == "ready", ready
        self.engine_port = ready["enginePort"]
        self._peer_answers = 0

    def command(self, line):
        self.process.send_line(line)

    def events(self, kind):
        return [o for o in self.process.json() if o.get("event") == kind]

    def messages(self, message_id):
        return [o for o in self.events("message") if o["id"] == message_id]

    def sends(self, op):
        return [o for o in self.events("send") if o["op"] == op]

    def wait_message(self, message_id, timeout=10.0, count=1):
        return testbed.wait_for(lambda: len(self.messages(message_id)) >= count and
                                self.messages(message_id), timeout, 0.05,
                                f"{self.name} to get message {message_id}")

    def wait_sends(self, op, count, timeout):
        return testbed.wait_for(lambda: len(self.sends(op)) >= count and self.sends(op),
                                timeout, 0.05, f"{self.name} to send {count} x '{op}'")

    def state(self):
        """The engine's own record and peer list, as it answers "peers"."""
        self._peer_answers += 1
        wanted = self._peer_answers
        self.command("peers")
        answers = testbed.wait_for(lambda: len(self.events("peers")) >= wanted and
                                   self.events("peers"), 10, 0.02, f"{self.name} peers")
        return answers[wanted - 1]

    def entry(self, name):
        return next((p for p in self.state()["peers"] if p["name"] == name), None)

    def login(self):
        self.command("login")
        self.wait_message(WM_LOGIN_ADDRESS, timeout=15)


class LinkEngineNetnsTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="brisel-engine-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def bed_with_server(self, bed):
        srv = bed.add_server_site()
        self.server = start_server(srv, self.workdir)
        return srv

    def site(self, bed, srv, site, name, pc=None, device=None, engine_port=None):
        return EngineSite(site, pc or site.pc, device or site.add_device(), name, srv,
                          self.workdir, engine_port)

    def wait_listed(self, sites):
        names = sorted(s.name for s in sites)
        for s in sites:
            testbed.wait_for(lambda s=s: sorted(p["name"] for p in s.state()["peers"]) == names,
                             15, 0.2, f"{s.name} to list {names}")

    def test_sites_behind_home_routers_link_keep_alive_and_disconnect(self):
        with Bed() as bed:
            srv = self.bed_with_server(bed)
            a_site, b_site = bed.add_site("a"), bed.add_site("b")
            a = self.site(bed, srv, a_site, "Alpha")
            b = self.site(bed, srv, b_site, "Beta")
            a.login()
            b.login()
            # The server saw each site at its router's public address.
            self.assertEqual(a.state()["own"]["publicAddress"], a_site.router.wan_ip)
            self.wait_listed([a, b])

            a.command("connect Beta")
            a.wait_message(WM_PEER_CONNECTED, timeout=15)
            b.wait_message(WM_PEER_CONNECTED, timeout=15)

            def linked():
                to_b, to_a = a.entry("Beta"), b.entry("Alpha")
                return (to_b["peerAddress"] == b_site.router.wan_ip and
                        to_a["peerAddress"] == a_site.router.wan_ip) and (to_b, to_a)

            to_b, to_a = testbed.wait_for(linked, 15, 0.2, "both sides to be linked")
            # Home routers keep the local port: each side is heard from its engine port.
            self.assertEqual(to_b["peerPort"], b.engine_port)
            self.assertEqual(to_a["peerPort"], a.engine_port)
            self.assertFalse(a.messages(WM_PEER_CONNECT_FAILED))

            # The link keep-alive: 'z' from the connecting side every 8 s, each answered.
            keep_alives = a.wait_sends("z", 2, timeout=20)
            for z in keep_alives:
                self.assertEqual((z["to"], z["port"]), (b_site.router.wan_ip, b.engine_port))
            gap = keep_alives[1]["t"] - keep_alives[0]["t"]
            self.assertTrue(LINK_KEEP_ALIVE_MS - 1000 <= gap <= LINK_KEEP_ALIVE_MS + 2000, gap)
            answers = b.wait_sends("{", 2, timeout=5)
            self.assertEqual(answers[0]["to"], a_site.router.wan_ip)

            # A disconnect reaches the other side.
            a.command("disconnect Beta")
            b.wait_message(WM_PEER_DISCONNECTED, timeout=10)
            self.assertEqual(b.entry("Alpha")["peerAddress"], "0.0.0.0")
            self.assertEqual(b.state()["own"]["peerAddress"], "0.0.0.0")
            self.assertEqual(a.entry("Beta")["peerAddress"], "0.0.0.0")
            sent = len(a.sends("z"))
            testbed.wait_for(lambda: a.sends("y"), 5, 0.05, "the disconnect to be sent")
            self.assertEqual(len(a.sends("z")), sent)

            for s in (a, b):
                s.command("quit")
                self.assertEqual(s.process.wait(10), 0)
                self.assertEqual(len(s.sends("f")), 1)

    def test_sites_on_one_lan_link_without_the_server(self):
        with Bed() as bed:
            srv = self.bed_with_server(bed)
            lan = bed.add_site("lan")
            a = self.site(bed, srv, lan, "Alpha", engine_port=14341)
            b = self.site(bed, srv, lan, "Beta", pc=lan.add_host("pc2"), engine_port=14342)
            a.login()
            b.login()
            self.wait_listed([a, b])

            connected_at = time.monotonic()
            a.command("connect Beta")
            a.wait_message(WM_PEER_CONNECTED, timeout=10)
            probes = a.sends("l")
            self.assertEqual([(p["to"], p["port"]) for p in probes],
                             [(b.device.ip, b.engine_port)])
            testbed.wait_for(lambda: a.entry("Beta")["peerAddress"] == b.device.ip, 10, 0.2,
                             "Alpha to reach Beta's device")
            testbed.wait_for(lambda: a.state()["own"]["peerAddress"] == a.device.ip, 10, 0.2,
                             "Alpha to learn its LAN address from Beta")
            self.assertEqual(b.entry("Alpha")["peerAddress"], a.device.ip)
            self.assertEqual(b.entry("Alpha")["peerPort"], a.engine_port)
            # Past the LAN path's 2 s wait for an answer: no request went to the server, and
            # Beta never had to probe.
            time.sleep(max(0.0, connected_at + 2.5 - time.monotonic()))
            self.assertEqual(a.sends("p"), [])
            self.assertEqual(b.sends("l"), [])
            self.assertFalse(a.messages(WM_LAN_CONNECT_FAILED))

    def test_symmetric_router_gets_no_answer_after_the_sweep_limit(self):
        with Bed() as bed:
            srv = self.bed_with_server(bed)
            home = bed.add_site("home")
            sym = bed.add_site("sym", router=testbed.SYMMETRIC_RANDOM)
            a = self.site(bed, srv, home, "Alpha")
            c = self.site(bed, srv, sym, "Gamma")
            a.login()
            c.login()
            self.wait_listed([a, c])

            c.command("connect Alpha")
            c.wait_message(WM_PEER_CONNECT_FAILED, timeout=30)
            probes = c.sends("l")
            self.assertEqual(len(probes), MAX_PROBES)
            public = a.state()["own"]
            self.assertTrue(all(p["to"] == public["publicAddress"] for p in probes))
            self.assertEqual(sorted({p["port"] for p in probes}),
                             [(public["publicPort"] + k) % 65536 for k in range(32)])
            self.assertFalse(c.messages(WM_PEER_CONNECTED))
            self.assertFalse(a.messages(WM_PEER_CONNECTED))
            self.assertEqual(c.entry("Alpha")["peerAddress"], "0.0.0.0")


if __name__ == "__main__":
    testbed.main()
