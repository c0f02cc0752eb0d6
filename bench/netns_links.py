"""Direct links through NAT routers in the network test bed, measured: the time to a direct link
between two sites behind home routers and the probes it takes, the CPU cost of a probing run
that fails (a site behind a random symmetric router), and the link engine's memory and idle CPU.

    BRISEL_BUILD_DIR=build-bench python3 bench/netns_links.py [--runs 20]

Needs root (it builds network namespaces with tests/netns/testbed.py) and a build with
Brisel_Server, brisel-device and brisel-engine-site (`./run bench` builds them in Release).
Each site runs brisel-engine-site (the link engine as the client owns it, every packet sent as a
raw frame through the site's emulated device) and prints every packet it sends and every message
the engine raises, with the monotonic time in milliseconds; all the programs share one clock.

Time to a link (per run): from the responder's first probe, which it sends as soon as the
forwarded connect request has reached it, until the later of the two "connected" messages
(1030). Before each run both routers forget every connection between the two sites (conntrack
-D, keeping those to the server, which the forwarded request needs), so every run punches new
holes; after it the initiator disconnects.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
sys.dont_write_bytecode = True

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402
from test_link_engine import (EngineSite, MAX_PROBES, WM_PEER_CONNECTED,  # noqa: E402
                              WM_PEER_CONNECT_FAILED, WM_PEER_DISCONNECTED, start_server)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    """User + system CPU time of a process so far, threads that ended included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / CLOCK_TICKS


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def settle(counts, quiet=0.15, timeout=10.0):
    """Waits until every count() stays unchanged for `quiet` seconds (the sweeps ended)."""
    deadline = time.monotonic() + timeout
    last = [c() for c in counts]
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now = [c() for c in counts]
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= quiet:
            return
    raise testbed.BedError("the probe sweeps did not end")


def forget_link(x_site, y_site):
    """Both routers drop their connections to and from the other site's router."""
    for site, other in ((x_site, y_site), (y_site, x_site)):
        for flag in ("-d", "-s"):
            site.router.run(["conntrack", "-D", flag, other.router.wan_ip], check=False)


def wait_listed(sites):
    names = sorted(s.name for s in sites)
    for s in sites:
        testbed.wait_for(lambda s=s: sorted(p["name"] for p in s.state()["peers"]) == names,
                         15, 0.2, f"{s.name} to list {names}")


def summary(values):
    return (f"median {statistics.median(values):.1f}, min {min(values):.1f}, "
            f"max {max(values):.1f}")


def link_times(runs, workdir):
    print(f"time to a direct link through two home routers, {runs} runs")
    with Bed() as bed:
        srv = bed.add_server_site()
        start_server(srv, workdir)
        a_site, b_site = bed.add_site("a"), bed.add_site("b")
        a = EngineSite(a_site, a_site.pc, a_site.add_device(), "Alpha", srv, workdir)
        b = EngineSite(b_site, b_site.pc, b_site.add_device(), "Beta", srv, workdir)
        a.login()
        b.login()
        wait_listed([a, b])

        times, from_connect, a_probes, b_probes = [], [], [], []
        for run in range(1, runs + 1):
            forget_link(a_site, b_site)
            na, nb = len(a.sends("l")), len(b.sends("l"))
            ca, cb = len(a.messages(WM_PEER_CONNECTED)), len(b.messages(WM_PEER_CONNECTED))
            a.command("connect Beta")
            a.wait_message(WM_PEER_CONNECTED, timeout=15, count=ca + 1)
            b.wait_message(WM_PEER_CONNECTED, timeout=15, count=cb + 1)
            settle([lambda: len(a.sends("l")), lambda: len(b.sends("l"))])
            a_new, b_new = a.sends("l")[na:], b.sends("l")[nb:]
            linked = max(a.messages(WM_PEER_CONNECTED)[ca]["t"],
                         b.messages(WM_PEER_CONNECTED)[cb]["t"])
            if not b_new:
                raise testbed.BedError("the responder sent no probe")
            times.append(linked - b_new[0]["t"])
            from_connect.append(linked - a_new[0]["t"])
            a_probes.append(len(a_new))
            b_probes.append(len(b_new))
            print(f"  run {run:2d}: linked {times[-1]:3d} ms after the responder's first probe "
                  f"({from_connect[-1]} ms after the initiator's); probes {len(a_new)} + "
                  f"{len(b_new)} = {len(a_new) + len(b_new)}")
            dc = len(b.messages(WM_PEER_DISCONNECTED))
            a.command("disconnect Beta")
            b.wait_message(WM_PEER_DISCONNECTED, timeout=10, count=dc + 1)
        total = [x + y for x, y in zip(a_probes, b_probes)]
        print(f"  time to link (ms): {summary(times)}")
        print(f"  after the initiator's first probe (ms): {summary(from_connect)}")
        print(f"  probes per run: initiator {summary(a_probes)}; responder {summary(b_probes)}; "
              f"both {summary(total)}")

        # The link engine with one peer listed, nothing going on but its keep-alives.
        for s in (a, b):
            pid = s.process.pid
            c0, t0 = cpu_ms(pid), time.monotonic()
            time.sleep(10)
            used, wall = cpu_ms(pid) - c0, time.monotonic() - t0
            print(f"  idle link engine {s.name}: RSS {status_kib(pid, 'VmRSS')} KiB, peak "
                  f"{status_kib(pid, 'VmHWM')} KiB; CPU {used:.0f} ms in {wall:.1f} s "
                  f"({100 * used / (wall * 1000):.2f}% of one core; clock ticks of "
                  f"{1000 / CLOCK_TICKS:.0f} ms)")
        for s in (a, b):
            s.command("quit")
            s.process.wait(10)


def failed_probing(workdir):
    print("a probing run that fails: a site behind a random symmetric router connects to a "
          "home site")
    with Bed() as bed:
        srv = bed.add_server_site()
        start_server(srv, workdir)
        home = bed.add_site("home")
        sym = bed.add_site("sym", router=testbed.SYMMETRIC_RANDOM)
        a = EngineSite(home, home.pc, home.add_device(), "Alpha", srv, workdir)
        c = EngineSite(sym, sym.pc, sym.add_device(), "Gamma", srv, workdir)
        a.login()
        c.login()
        wait_listed([a, c])
        time.sleep(1)
        c0, a0, t0 = cpu_ms(c.process.pid), cpu_ms(a.process.pid), time.monotonic()
        c.command("connect Alpha")
        c.wait_message(WM_PEER_CONNECT_FAILED, timeout=30)
        settle([lambda: len(a.sends("l"))], quiet=0.3)
        wall = time.monotonic() - t0
        c_cpu, a_cpu = cpu_ms(c.process.pid) - c0, cpu_ms(a.process.pid) - a0
        probes_c, probes_a = len(c.sends("l")), len(a.sends("l"))
        print(f"  initiator: {probes_c} probes (limit {MAX_PROBES}), CPU {c_cpu:.0f} ms in "
              f"{wall:.2f} s = {100 * c_cpu / (wall * 1000):.2f}% of one core")
        print(f"  responder: {probes_a} probes, CPU {a_cpu:.0f} ms = "
              f"{100 * a_cpu / (wall * 1000):.2f}% of one core")
        for s in (a, c):
            s.command("quit")
            s.process.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--only", choices=("link", "fail"), default=None)
    args = parser.parse_args()
    reason = testbed.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    workdir = tempfile.mkdtemp(prefix="brisel-bench-")
    try:
        if args.only in (None, "link"):
            link_times(args.runs, workdir)
        if args.only in (None, "fail"):
            failed_probing(workdir)
    finally:
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
