"""Random loss on a router's WAN link drops about the share of datagrams that was asked for,
in the direction that was asked for, and goes away again."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

COUNT = 2000
NET_PORT = 5001
PC_PORT = 5002


class LossTest(unittest.TestCase):
    def measure(self, sender, receiver, receiver_port, target, **hello):
        counter = receiver.spawn_udp("count", "--port", str(receiver_port), "--idle", "0.5",
                                     "--max-wait", "10",
                                     *[arg for h in hello.values() for arg in ("--hello", h)])
        counter.wait_for_json(lambda o: "listening" in o)
        sender.udp("send", "--bind", str(NET_PORT if sender.site is None else PC_PORT),
                   "--to", target, "--count", str(COUNT), "--interval-ms", "0.2")
        counter.wait(30)
        return counter.json()[-1]["received"] / COUNT

    def test_loss_on_wan_link(self):
        # direction, percent, bounds of the share that arrives out of the site and into it.
        # The binomial spread for 2000 datagrams at 30 % is about 1 %; the bounds allow 5.
        drop30 = (0.65, 0.75)
        none = (0.99, 1.0)
        cases = [
            ("egress", 30, drop30, none),
            ("ingress", 30, none, drop30),
            ("both", 30, drop30, drop30),
            ("both", 100, (0.0, 0.0), (0.0, 0.0)),  # a cut line
            ("both", 0, none, none),  # removed again
        ]
        with Bed() as bed:
            a = bed.add_site("a")
            net = bed.add_internet_host("net")
            for direction, percent, (out_low, out_high), (in_low, in_high) in cases:
                with self.subTest(direction=direction, percent=percent):
                    a.router.set_loss(percent, direction)
                    out = self.measure(a.pc, net, NET_PORT, f"{net.ip}:{NET_PORT}")
                    self.assertGreaterEqual(out, out_low)
                    self.assertLessEqual(out, out_high)
                    # The counter's hello opens the site's router for the internet host.
                    into = self.measure(net, a.pc, PC_PORT, f"{a.router.wan_ip}:{PC_PORT}",
                                        hello=f"{net.ip}:{NET_PORT}")
                    self.assertGreaterEqual(into, in_low)
                    self.assertLessEqual(into, in_high)
                    a.router.flush_conntrack()

    def test_loss_settings_are_checked(self):
        with Bed() as bed:
            a = bed.add_site("a", pc=False)
            for args in [(101, "both"), (-1, "both"), (10, "sideways")]:
                with self.subTest(args=args), self.assertRaises(ValueError):
                    a.router.set_loss(*args)


if __name__ == "__main__":
    testbed.main()
