"""The command line of Brisel_Server and Brisel_Client: --help lists the options and the
console's commands and exits 0; any other word ends the program at once with status 2 and a
message naming that word, before anything starts (no console, no window, no file written).
Without an option and without a display each says how to run it headless, with status 2.
Needs neither root nor a display. The programs' paths come from BRISEL_BRISEL_SERVER and
BRISEL_BRISEL_CLIENT (set by CTest)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

NO_DISPLAY = {
    # program: what it says on stderr, started with no option where no display can be found
    "Brisel_Server": ("Brisel_Server --headless", "DISPLAY is not set"),
    "Brisel_Client": ("Brisel_Client --headless", "no display"),
}

PROGRAMS = [
    # program, words its --help shows, (arguments, the word its message names)
    ("Brisel_Server",
     ("--headless", "--start", "get-public-ip", "relay N", "clear-clients"),
     ((["--fast"], "--fast"), (["-s"], "-s"), (["start"], "start"), ([""], ""),
      (["--headless=yes"], "--headless=yes"), (["--headless", "--start", "--port", "7002"],
                                               "--port"))),
    ("Brisel_Client",
     ("--headless", "server A.B.C.D PORT", "drag T R", "Recovery Clock", "set-route",
      "clear-route", "message: <text>"),
     ((["--gui"], "--gui"), (["-x"], "-x"), (["login"], "login"), ([""], ""),
      (["--start"], "--start"), (["--headless", "--server", "192.0.2.1"], "--server"))),
]


def program_path(name: str) -> str:
    variable = "BRISEL_" + name.upper()
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError(f"{name}: set {variable} to the program (CTest does)")
    return path


class ProgramOptions(unittest.TestCase):
    def test_help_and_unknown_words(self):
        for name, help_words, bad_cases in PROGRAMS:
            program = program_path(name)
            cwd = tempfile.mkdtemp(prefix="brisel-options-")
            self.addCleanup(shutil.rmtree, cwd, True)
            run = lambda args: subprocess.run(  # noqa: E731
                [program, *args], capture_output=True, text=True, timeout=10,
                stdin=subprocess.DEVNULL, cwd=cwd)
            with self.subTest(program=name, args=["--help"]):
                out = run(["--help"])
                self.assertEqual(out.returncode, 0, out.stderr)
                for word in help_words:
                    self.assertIn(word, out.stdout)
            for args, word in bad_cases:
                with self.subTest(program=name, args=args):
                    bad = run(args)
                    self.assertEqual(bad.returncode, 2, bad.stderr)
                    self.assertIn(f"unknown option '{word}'", bad.stderr)
                    self.assertEqual(bad.stdout, "")
            self.assertEqual(os.listdir(cwd), [], name)  # no server.txt, nothing else

    def test_without_a_display(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        for name, words in NO_DISPLAY.items():
            with self.subTest(program=name):
                cwd = tempfile.mkdtemp(prefix="brisel-options-")
                self.addCleanup(shutil.rmtree, cwd, True)
                out = subprocess.run([program_path(name)], capture_output=True, text=True,
                                     timeout=30, stdin=subprocess.DEVNULL, cwd=cwd, env=env)
                self.assertEqual(out.returncode, 2, out.stderr)
                for word in words:
                    self.assertIn(word, out.stderr)
                self.assertEqual(out.stdout, "")
                self.assertEqual(os.listdir(cwd), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
