"""End to end, a representative row of the router matrix (matrix.py): A behind an
address-restricted router connects to B behind a home router, a random symmetric router, a
router that moves 40 ports per flow, and a home router behind a carrier-grade NAT; and two
sites behind one carrier NAT (hairpinning). Every cell that the clients' probing can open
must come out direct with B's device playing A's audio straight from A's public address.
`./run test-matrix` runs every cell."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from matrix import Cell, must_link, run_cell  # noqa: E402

ROW = "address-restricted"
PEERS = ("home", "random", "sequential-wide", "cgn-home")


class EndToEndMatrixRow(unittest.TestCase):
    def test_cells_that_must_be_direct(self):
        for peer in PEERS:
            with self.subTest(b=peer):
                self.assertEqual(must_link(ROW, peer), "direct")
                cell = run_cell(Cell(ROW, peer))
                self.assertEqual((cell.outcome, cell.audio, cell.audio_ok),
                                 ("direct", "direct", True), cell)
                self.assertGreater(cell.probes[0] or 0, 0, cell)

    def test_sites_behind_one_hairpinning_carrier_nat_link_directly(self):
        # One public address, two routers: the LAN path fails, then the public path through
        # the carrier's hairpin.
        self.assertEqual(must_link("same-cgn-hairpin", ""), "direct")
        cell = run_cell(Cell("same-cgn-hairpin"))
        self.assertEqual((cell.outcome, cell.audio, cell.audio_ok), ("direct", "direct", True),
                         cell)


if __name__ == "__main__":
    testbed.main()
