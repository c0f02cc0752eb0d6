"""The server's figures from outside, as an operator and systemd see them: Brisel_Server
--headless on the server site's PC, driven by sites and a stranger through the routers; its
Prometheus endpoint scraped with curl and read with the prometheus_client parser, checked
against the console's `stats` and against what was sent; and its sd_notify messages caught on a
unix datagram socket that the test makes (NOTIFY_SOCKET)."""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from server_bed import Agent, name_field, packet, peer_info, start_server  # noqa: E402

METRICS_PORT = 9105


def send_all(host: testbed.Host, to: tuple, datagrams: list) -> None:
    """Sends the datagrams, in order, from one UDP socket on the host."""
    script = ("import socket, sys\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "for d in sys.argv[3:]:\n"
              "    s.sendto(bytes.fromhex(d), (sys.argv[1], int(sys.argv[2])))\n")
    host.run([testbed.PYTHON, "-c", script, to[0], str(to[1]), *[d.hex() for d in datagrams]])


def stats_of(server: testbed.Process) -> dict:
    """The console's `stats` line as {key: text}."""
    server.send_line("stats")
    line = server.expect(r"^stats: (.*)$").group(1)
    return dict(pair.split("=", 1) for pair in line.split(" "))


def scrape(host: testbed.Host) -> dict:
    """GET /metrics with curl on the host, parsed: {sample name: value}."""
    text = host.run(["curl", "-sS", "--max-time", "5",
                     f"http://127.0.0.1:{METRICS_PORT}/metrics"]).stdout
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[sample.name] = sample.value
    return samples


class ServerFiguresTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brisel-figures-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_endpoint_and_stats_agree_with_what_was_sent(self):
        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            b = bed.add_site("b")
            stranger = bed.add_internet_host("stranger")
            server = start_server(srv.pc, self.tmp, "--start", "--metrics-port", str(METRICS_PORT))
            srv.pc.wait_listening(7002)
            srv.pc.wait_listening(METRICS_PORT, proto="tcp")
            to = (srv.router.wan_ip, 7002)

            alpha = Agent(a.pc, 14350)
            beta = Agent(b.pc, 14351)
            alpha.send(*to, packet("e", peer_info("alpha")))
            alpha.expect("g")
            alpha.expect("h")
            beta.send(*to, packet("e", peer_info("beta")))
            beta.expect("g")
            alpha.expect("h")
            beta.expect("h")
            alpha.send(*to, packet("p", peer_info("alpha"), name_field("beta")))
            beta.expect("p")
            # A stranger sends as alpha: each is refused by the sender rules; and a datagram
            # that is no packet of the server.
            send_all(stranger, to, [packet("f", peer_info("alpha")),
                                    packet("k", peer_info("alpha")),
                                    packet("p", peer_info("alpha"), name_field("beta")),
                                    b"junk"])

            # In: 2 logins, 1 connect, 3 refused, 1 malformed. Out: alpha's 'g' and list, beta's
            # 'g' and the list to both, the forwarded connect.
            sent = {"sites": 2, "logins": 2, "logouts": 0, "timeouts": 0, "connects": 1,
                    "in": 7, "out": 6, "refused": 3, "malformed": 1}
            testbed.wait_for(lambda: stats_of(server)["in"] == "7", 10, 0.2, "7 datagrams in")
            stats = stats_of(server)
            for key, value in sent.items():
                self.assertEqual(int(stats[key]), value, key)
            self.assertEqual(stats["relay"], "0/32")
            self.assertGreater(int(stats["rss_kib"]), 0)

            m = scrape(srv.pc)
            metrics = {
                "sites": "brisel_server_sites_logged_in",
                "logins": "brisel_server_logins_total",
                "logouts": "brisel_server_logouts_total",
                "timeouts": "brisel_server_timeouts_total",
                "connects": "brisel_server_connect_requests_forwarded_total",
                "in": "brisel_server_datagrams_received_total",
                "out": "brisel_server_datagrams_sent_total",
                "refused": "brisel_server_datagrams_refused_total",
                "malformed": "brisel_server_datagrams_malformed_total",
            }
            for key, name in metrics.items():
                self.assertEqual(m[name], sent[key], name)
                self.assertEqual(m[name], int(stats[key]), f"{name} against stats {key}")
            self.assertEqual(m["brisel_server_relay_slots_in_use"], 0)
            self.assertEqual(m["brisel_server_relay_slots"], 32)
            self.assertGreater(m["brisel_server_resident_memory_bytes"], 0)

            # Off the PC the endpoint is not there: it listens on 127.0.0.1 only.
            r = srv.router.run(["curl", "-sS", "--max-time", "3",
                                f"http://{srv.pc.ip}:{METRICS_PORT}/metrics"], check=False)
            self.assertNotEqual(r.returncode, 0)

            server.send_line("exit")
            self.assertEqual(server.wait(10), 0)

    def test_service_manager_hears_ready_status_and_watchdog(self):
        notify_path = os.path.join(self.tmp, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(notify_path)
        listener.settimeout(0.5)
        heard = []

        def hear_until(pred, timeout=10.0):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if pred():
                    return True
                try:
                    heard.append(listener.recv(4096).decode())
                except socket.timeout:
                    pass
            return pred()

        with Bed() as bed:
            srv = bed.add_server_site()
            a = bed.add_site("a")
            server = srv.pc.spawn([testbed.find_program("Brisel_Server"), "--headless", "--start"],
                                  "server", stdin=True, cwd=self.tmp,
                                  env={"NOTIFY_SOCKET": notify_path})
            srv.pc.wait_listening(7002)
            self.assertTrue(hear_until(lambda: "WATCHDOG=1" in heard), heard)
            self.assertEqual(heard[0], "READY=1")
            self.assertEqual(heard.count("READY=1"), 1)
            status = [h for h in heard if h.startswith("STATUS=")]
            self.assertTrue(status, heard)
            self.assertRegex(status[0], r"^STATUS=service on port 7002: sites=0 logins=0 ")

            alpha = Agent(a.pc, 14350)
            alpha.send(srv.router.wan_ip, 7002, packet("e", peer_info("alpha")))
            alpha.expect("g")
            self.assertTrue(hear_until(
                lambda: any(re.match(r"STATUS=.* sites=1 logins=1 ", h) for h in heard)), heard)
            # The watchdog goes on being fed, once a second.
            fed = heard.count("WATCHDOG=1")
            self.assertTrue(hear_until(lambda: heard.count("WATCHDOG=1") >= fed + 2), heard)
            self.assertEqual(heard.count("READY=1"), 1)

            # Without --metrics-port no endpoint listens.
            self.assertEqual(srv.pc.run(["ss", "-Hltn"]).stdout.strip(), "")

            server.send_line("exit")
            self.assertEqual(server.wait(10), 0)


if __name__ == "__main__":
    testbed.main()
