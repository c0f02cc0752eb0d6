"""End to end, port prediction: two sites behind routers that both give every new flow a port of
its own, in a steady run (the next port, or 40 past the last), both clients of ours. No sweep
and no port search can link them; each site learns its router's run from the server's port
echoes, the two exchange their runs through the server, and each aims its probes at the ports
the other's router will give its probes. The link is direct at the first press, and each
device plays the other's audio straight from the sender's public address, intact, on routes
both ways (the route back set on each side).

The time to the link and the probes both sites sent are printed (matrix.py measures them)."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from matrix import Cell, must_link, row_text, run_cell  # noqa: E402

CELLS = (("sequential", "sequential"), ("sequential", "sequential-wide"),
         ("sequential-wide", "sequential"), ("sequential-wide", "sequential-wide"))
# The link within this from the press (measured 0.1 s; a generous bound for a loaded bed, and
# well below a failed round of sweeps, about 5 s).
PREDICTION_WITHIN_S = 2.0
# At most this many probes on either side: one window of predicted ports, a few passes (the
# sweeps would send 32 a sweep, the search 256 and more).
PROBES_AT_MOST = 192


class EndToEndPortPrediction(unittest.TestCase):
    def test_two_counting_routers_link_directly(self):
        for a, b in CELLS:
            with self.subTest(a=a, b=b):
                self.assertEqual(must_link(a, b), "direct")
                cell = run_cell(Cell(a, b), both_ways=True)
                print(f"port prediction {cell.name}: {row_text(cell)}", flush=True)
                self.assertEqual((cell.outcome, cell.audio, cell.audio_ok),
                                 ("direct", "direct", True), "\n".join(cell.notes))
                self.assertEqual((cell.audio_back, cell.audio_back_ok), ("direct", True),
                                 "\n".join(cell.notes))
                self.assertEqual((cell.audio_back_b, cell.audio_back_b_ok), ("direct", True),
                                 "\n".join(cell.notes))
                self.assertLess(cell.seconds, PREDICTION_WITHIN_S, row_text(cell))
                self.assertTrue(all(p is not None and p <= PROBES_AT_MOST for p in cell.probes),
                                row_text(cell))


if __name__ == "__main__":
    testbed.main()
