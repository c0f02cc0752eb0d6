"""End to end, the port search: a site behind a router that gives every destination a new port
far from the last (out of the 32-port sweep's reach) and a site behind a home router, both
clients of ours. The sweeps find nothing; the search beside them (many mappings opened from
the hard side, many probes from the easy side) makes the link direct within a few seconds,
and each device plays the other's audio straight from the sender's public address, intact.

- A behind a home router connects to B behind a random symmetric router (the easy side asks),
  routes both ways (the route back set on each side).
- A behind a router that moves 40 ports per flow connects to B behind a home router (the hard
  side asks).

The time to the link and the probes both sites sent are printed (matrix.py measures them)."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from matrix import Cell, must_link, row_text, run_cell  # noqa: E402

# (A, the site that connects; B; whether B routes back to A as well)
CELLS = (("home", "random", True), ("sequential-wide", "home", False))
# The link within this from the press (measured about 1 s; a generous bound for a loaded bed).
SEARCH_WITHIN_S = 4.0


class EndToEndPortSearch(unittest.TestCase):
    def test_the_search_makes_the_link_direct(self):
        for a, b, both_ways in CELLS:
            with self.subTest(a=a, b=b):
                self.assertEqual(must_link(a, b), "direct")
                cell = run_cell(Cell(a, b), both_ways=both_ways)
                print(f"port search {cell.name}: {row_text(cell)}", flush=True)
                self.assertEqual((cell.outcome, cell.audio, cell.audio_ok),
                                 ("direct", "direct", True), "\n".join(cell.notes))
                if both_ways:
                    self.assertEqual((cell.audio_back, cell.audio_back_ok), ("direct", True),
                                     "\n".join(cell.notes))
                    self.assertEqual((cell.audio_back_b, cell.audio_back_b_ok),
                                     ("direct", True), "\n".join(cell.notes))
                # Past the sweeps: the side behind the hard router needs more than its sweeps.
                self.assertTrue(all(p and p > 0 for p in cell.probes), cell)
                # The search runs beside the sweeps (after them, 5 s of sweeps came first).
                self.assertLess(cell.seconds, SEARCH_WITHIN_S, row_text(cell))


if __name__ == "__main__":
    testbed.main()
