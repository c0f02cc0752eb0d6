"""End to end, routes that end at the connecting site, set from that site and from the other:
A connects, then A routes B's channel 5 to its channel 2 and B routes its channel 6 to A's
channel 4, and A's device must play both straight from B's public address, intact.

- A behind a router that gives every destination a random port connects to B behind a home
  router: the port search makes the link, and only the port that matched reaches A's device
  (the search's listener once dropped B's report of that port, and A named its login's port).
- A behind a router that moves 40 ports per flow connects to B behind a full-cone router: the
  first sweep links, at a port of its own; a new list from the server once wiped where B hears
  A, so A named its login's port again.

matrix.py routes both ways in every cell; this is the short form for `./run test`."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from matrix import Cell, must_link, row_text, run_cell  # noqa: E402

CELLS = (("random", "home"), ("sequential-wide", "full-cone"))


class EndToEndReverseRoutes(unittest.TestCase):
    def test_routes_back_to_the_connecting_site_play(self):
        for a, b in CELLS:
            with self.subTest(a=a, b=b):
                self.assertEqual(must_link(a, b), "direct")
                cell = run_cell(Cell(a, b), both_ways=True)
                print(f"reverse routes {cell.name}: {row_text(cell)}", flush=True)
                notes = "\n".join(cell.notes)
                self.assertEqual((cell.outcome, cell.audio, cell.audio_ok),
                                 ("direct", "direct", True), notes)
                self.assertEqual((cell.audio_back, cell.audio_back_ok), ("direct", True), notes)
                self.assertEqual((cell.audio_back_b, cell.audio_back_b_ok), ("direct", True),
                                 notes)


if __name__ == "__main__":
    testbed.main()
