"""A bed leaves nothing behind: not on a normal exit, not when its block raises, not when its
process is terminated by a signal, and a bed whose owner was killed outright is reaped by the
next one."""

import json
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from testbed import Bed  # noqa: E402

# A child that builds a bed with a running program in it, reports, then waits to be killed.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import testbed
bed = testbed.Bed()
site = bed.add_server_site()
p = site.pc.spawn(["sleep", "300"], "sleeper")
print(json.dumps({"prefix": bed.prefix, "pid": p.pid, "log_dir": bed.log_dir}), flush=True)
time.sleep(60)
"""


def leftovers(prefix: str) -> list:
    """Namespaces of the bed and interfaces named after it in the root namespace."""
    found = [ns for ns in testbed._list_netns() if ns.startswith(prefix)]
    links = testbed.run(["ip", "-o", "link"]).stdout
    found += [line for line in links.splitlines() if prefix in line]
    return found


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes; only its parent's wait is missing.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class TeardownTest(unittest.TestCase):
    def build(self, bed: Bed):
        srv = bed.add_server_site()
        a = bed.add_site("a")
        a.add_device()
        bed.add_internet_host("net")
        procs = [srv.pc.spawn(["sleep", "300"]), a.pc.spawn_udp("echo", "--port", "7002")]
        self.assertTrue(leftovers(bed.prefix))
        return procs

    def assertGone(self, prefix, pids, log_dir):
        self.assertEqual(leftovers(prefix), [])
        for pid in pids:
            self.assertFalse(alive(pid), pid)
        self.assertFalse(os.path.exists(log_dir))

    def test_normal_exit(self):
        with Bed() as bed:
            procs = self.build(bed)
        self.assertGone(bed.prefix, [p.pid for p in procs], bed.log_dir)
        self.assertTrue(all(p.returncode is not None for p in procs))

    def test_exception_in_block(self):
        with self.assertRaises(RuntimeError):
            with Bed() as bed:
                procs = self.build(bed)
                raise RuntimeError("a failing test")
        self.assertGone(bed.prefix, [p.pid for p in procs], bed.log_dir)

    def start_child(self):
        child = subprocess.Popen([testbed.PYTHON, "-c", CHILD, testbed.HERE],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def cleanup():
            child.kill()
            child.wait()
            child.stdout.close()

        self.addCleanup(cleanup)
        line = child.stdout.readline()
        self.assertTrue(line, "the child did not build its bed")
        info = json.loads(line)
        self.assertTrue(leftovers(info["prefix"]))
        return child, info

    def test_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                child, info = self.start_child()
                child.send_signal(sig)
                child.wait(20)
                self.assertNotEqual(child.returncode, 0)
                self.assertGone(info["prefix"], [info["pid"]], info["log_dir"])

    def test_bed_of_killed_owner_is_reaped(self):
        child, info = self.start_child()
        child.kill()
        child.wait(10)
        self.assertTrue(leftovers(info["prefix"]))  # nobody could clean up
        reaped = testbed.reap_stale_beds()
        if info["prefix"] not in reaped:
            # Every bed reaps when it starts: a test running beside this one may have been first
            # (CI saw that once). Then the dead owner's record must be gone all the same.
            self.assertFalse(any(os.path.exists(os.path.join(d, info["prefix"]))
                                 for d in testbed._REGISTRY_DIRS),
                             "the dead owner's bed is still recorded and nobody reaped it")
        testbed.wait_for(lambda: leftovers(info["prefix"]) == [], 10,
                         what="the reaped bed's namespaces and links to go")
        testbed.wait_for(lambda: not alive(info["pid"]), 5, what="the orphan to end")
        # What reaping cannot know of: the dead owner's log directory.
        shutil.rmtree(info["log_dir"], ignore_errors=True)

    def test_own_and_other_beds_are_left_alone(self):
        with Bed() as first, Bed() as second:
            first.add_site("a")
            second.add_site("a")
            self.assertNotEqual(first.prefix, second.prefix)
            # A bed of a killed test elsewhere may be reaped here; these two must not be.
            reaped = testbed.reap_stale_beds()
            self.assertNotIn(first.prefix, reaped)
            self.assertNotIn(second.prefix, reaped)
            self.assertTrue(leftovers(first.prefix) and leftovers(second.prefix))
            second.close()
            self.assertEqual(leftovers(second.prefix), [])
            self.assertTrue(leftovers(first.prefix))
        self.assertEqual(leftovers(first.prefix), [])


if __name__ == "__main__":
    testbed.main()
