#!/usr/bin/env python3
"""The layer check (tools/check_layers.py) on small fixture trees and on the real tree."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tools" / "check_layers.py"


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True,
                          text=True, timeout=60)


class CheckLayers(unittest.TestCase):
    def check_tree(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            for path, text in files.items():
                target = pathlib.Path(tmp) / path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(text)
            return run_checker(tmp)

    def test_downward_includes_pass(self):
        result = self.check_tree({
            "common/wire/packet.h": '#include <cstdint>\n#include "common/wire/bytes.h"\n',
            "common/platform/udp_socket.cpp": '#include "common/wire/packet.h"\n',
            "common/services/discovery.cpp": '#include <thread>\n#include "common/platform/event.h"\n',
            "server/server_dialog.cpp": '#include "common/services/discovery.h"\n#include "ui_x.h"\n',
            "server/console/headless_console.cpp": '#include "server/server_dialog.h"\n'
                                                   '#include "common/console/line_console.h"\n',
            "server/app/main.cpp": '#include "server/qt/window_main.h"\n'
                                   '#include "server/console/console_main.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_every_kind_of_violation_fails(self):
        cases = {
            "a format that includes the platform": (
                "common/wire/packet.cpp", '#include "common/platform/udp_socket.h"\n'),
            "a format that uses threads": ("common/wire/peer_table.h", "#include <thread>\n"),
            "a format that reads files": ("common/wire/settings_text.cpp", "#include <fstream>\n"),
            "a file of common/ in no layer's folder": ("common/packet.h", "#include <cstdint>\n"),
            "the platform that includes a shared service": (
                "common/platform/event.cpp", '#include "common/services/discovery.h"\n'),
            "a shared service that includes a program's core": (
                "common/services/dialog_socket.cpp", '#include "server/server_messages.h"\n'),
            "one program's core that includes the other's": (
                "server/relay_slots.cpp", '#include "client/client_messages.h"\n'),
            "a core that includes its front end": (
                "client/link_engine.cpp", '#include "client/console/headless_console.h"\n'),
            "one front end that includes the other": (
                "server/console/main.cpp", '#include "server/qt/window_main.h"\n'),
            "a front end that includes the program": (
                "client/qt/client_window.cpp", '#include "client/app/options.h"\n'),
        }
        for what, (path, text) in cases.items():
            with self.subTest(what):
                result = self.check_tree({path: text})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(path + ":1:", result.stderr)

    def test_the_tree_keeps_its_layers(self):
        result = run_checker(ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
