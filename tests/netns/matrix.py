"""The router matrix: for pairs of router kinds, the whole system (server with its relay
device, two client sites with emulated devices) in a test bed; site A presses P2P Connect
towards B, and the cell records what came of it:

- outcome: "direct" or "LAN" (the button turned to Disconnect), or "failed: <message box>";
- the time from the press to that end, and the probes both sites' `links` show;
- the audio: a route from A's channel 1 to B's channel 3, played by B's device, checked by
  its content (origin, no pattern errors: device_bed.check_audio), and the path it took
  (direct from A's public address, LAN from A's device, or relayed from the server);
- the audio back (both_ways, the whole matrix): a route from B's channel 5 to A's channel 2
  set on A's client, then one from B's channel 6 to A's channel 4 set on B's client (in a
  relayed cell after B's Clear Route of the first: a site sends one route at a time through
  the server, and refuses a second drag with "Bravo has tx route."), each
  played by A's device and checked the same way (a route that ends at the site behind the
  harder router, set from either side).

A cell that the clients' probing can open (the first probe, the 32-port sweep, the port
search between a router that keeps one mapping and one that gives a new port per destination,
or the port prediction between two routers that give their ports in a steady run; see
must_link) must come out direct (LAN for two sites behind one router) with its audio on that
path; every other cell is measured and shown. `./run test-matrix` runs every cell and prints
the table; `test_e2e_matrix.py` runs a representative row within `./run test`.

    sudo BRISEL_BUILD_DIR=build /usr/bin/python3 tests/netns/matrix.py            # all cells
    ... matrix.py --row address-restricted          # the cells with that kind on either side
    ... matrix.py --cell home:random --markdown     # one cell, a Markdown table

Standard library only; every wait bounded (world.py, testbed.wait_for).
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

sys.dont_write_bytecode = True

import testbed  # noqa: E402
from world import ScenarioError, World, device_summary, need_programs, wait_plays  # noqa: E402

# Kinds of a site's place on the internet: label -> router kind (a home router behind a
# carrier-grade NAT for "cgn-home"). Each label's real routers: tests/netns/README.md.
KINDS = {
    "home": testbed.HOME,
    "full-cone": testbed.FULL_CONE,
    "address-restricted": testbed.ADDRESS_RESTRICTED,
    "sequential": testbed.SYMMETRIC_SEQUENTIAL,
    "sequential-wide": testbed.SYMMETRIC_SEQUENTIAL_WIDE,
    "random": testbed.SYMMETRIC_RANDOM,
    "cgn-home": testbed.HOME,
}
# Two sites sharing one place: behind one router (one LAN), behind one carrier NAT (each with
# its own home router) with and without hairpinning.
SHARED = ("same-router", "same-cgn-hairpin", "same-cgn-no-hairpin")

# One mapping for every destination, keeping the port.
_SAME_MAPPING = {"home", "full-cone", "address-restricted", "cgn-home"}
# Lets in any port of an address it has sent to (or anything, for full cone).
_OPEN_FILTER = {"full-cone", "address-restricted"}
# A new port, one past the last, for every new flow: within a 32-port sweep.
_NEXT_PORT = {"sequential"}
# A new port for every new flow, out of a sweep's reach: the port search finds a path to it
# from a router that keeps one mapping (both sites are clients of ours).
_FAR_PORT = {"sequential-wide", "random"}
# A new port for every new flow in a steady run (one past the last, or 40): the next ports can
# be foreseen, and two such routers link by port prediction (client/port_prediction.h).
_COUNTING = {"sequential", "sequential-wide"}

LINKED = r"^p2p button: Disconnect$"
FAILED = r"^message: (Failed to connec to Bravo|P2P Connec failed\.)$"
CONNECT_TIMEOUT = 150  # the four rounds of sweeps of a failing connect take about 30 s
AUDIO_TIMEOUT = 20
REPEATS_S = 2.5  # a direct Set Route's repeats (client/route_repeats.h) and a margin
SETTLE_S = 4.5  # a new link's settle wait before its routes go out again (3 s) and a margin


def must_link(a: str, b: str) -> Optional[str]:
    """What the cell must come out as with the clients' probing, or None when it may fail.
    Sweeps go to 32 ports from the port the server saw; a probe gets in when the receiving
    router has a mapping open to the probe's source address and port (or address, for an open
    filter). The port search needs one side that keeps one mapping for every destination."""
    if a == "same-router":
        return "LAN"
    if a == "same-cgn-hairpin":
        return "direct"  # the LAN path fails, then the public path through the hairpin
    if a in SHARED:
        return None
    if a in _SAME_MAPPING and b in _SAME_MAPPING:
        return "direct"  # the first probes meet
    if a in _OPEN_FILTER or b in _OPEN_FILTER:
        return "direct"  # the hard side's probe gets in from any port; the answer goes back
    if (a in _NEXT_PORT and b in _SAME_MAPPING) or (b in _NEXT_PORT and a in _SAME_MAPPING):
        return "direct"  # the flow to the peer leaves a few ports past the login's: the sweep
    if (a in _FAR_PORT and b in _SAME_MAPPING) or (b in _FAR_PORT and a in _SAME_MAPPING):
        return "direct"  # the port search: many mappings on one side, many probes from the other
    if a in _COUNTING and b in _COUNTING:
        return "direct"  # port prediction: each side's probes aim at the ports the other will give
    return None


@dataclass
class Cell:
    a: str
    b: str = ""  # empty for a shared place (a is then one of SHARED)
    outcome: str = "not run"
    seconds: Optional[float] = None
    probes: tuple = (None, None)
    link_a: str = ""
    audio: str = ""  # "direct", "LAN", "relayed" (the path of B's audio) or what went wrong
    audio_ok: bool = False
    audio_back: str = ""  # B's route to A set on A's client (run_cell(both_ways=True))
    audio_back_ok: bool = False
    audio_back_b: str = ""  # B's route to A set on B's client (both_ways)
    audio_back_b_ok: bool = False
    both_ways: bool = False
    notes: list = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.a if not self.b else f"{self.a} -> {self.b}"

    @property
    def must(self) -> Optional[str]:
        return must_link(self.a, self.b)

    def meets_must(self) -> bool:
        """A cell that must link came out so, and its audio went that way, intact."""
        want = self.must
        if want is None:
            return True
        there = self.outcome == want and self.audio == want and self.audio_ok
        back = not self.both_ways or (self.audio_back == want and self.audio_back_ok and
                                      self.audio_back_b == want and self.audio_back_b_ok)
        return there and back


def _place(w: World, kind: str, label: str, name: str, carrier=None, share=None):
    if kind == "cgn-home" and carrier is None:
        carrier = w.bed.add_carrier_nat(f"cgn{label}")
    return w.add_client_site(label, name, router=KINDS.get(kind, testbed.HOME),
                             behind=carrier, share=share)


def _hear(server, tx, rx, pair: tuple, by=None) -> tuple:
    """A route from tx's channel pair[0] to rx's channel pair[1], set on by's client (tx's
    unless given); the path rx's device hears it by ("direct" from tx's public address, "LAN"
    from tx's device, "relayed" from the server, or what went wrong) and whether its audio
    came intact."""
    try:
        (by or tx).route(tx.name, rx.name, [pair], "Normal")
        state = wait_plays(rx.device, pair[1], tx.device.source(pair[0]), AUDIO_TIMEOUT)
    except (ScenarioError, TimeoutError, AssertionError) as e:
        return f"none ({str(e).splitlines()[0][:300]})", False
    sender = state.get("from")
    path = {tx.public_ip: "direct", tx.device.ip: "LAN",
            server.public_ip: "relayed"}.get(sender, f"from {sender}")
    if path == "direct" and tx.public_ip == server.public_ip:
        path = "?"
    return path, True


def _clear_relayed(site, tx: str, rx: str) -> None:
    """The site's Clear Route on the relayed route from tx to rx; waits until the server has
    stopped it and the site's relay transmit port is free again."""
    combos = r"^tx combo: (.*)\nrx combo: (.*)$"
    site.console.cmd(f"tx {tx}", combos)
    site.console.cmd(f"rx {rx}", combos)
    site.clear_route()
    testbed.wait_for(lambda: site.relay_ports()[0] == 0, 10, 0.1,
                     f"{site.name}'s relay transmit port given back")


def run_cell(cell: Cell, log=print, both_ways: bool = False) -> Cell:
    """Builds the world of one cell, measures it and fills `cell` in (never raises for what
    the product does; a fault of the bed itself does raise). With both_ways, after A's route
    to B, A routes B's channel 5 to A's channel 2 (audio_back), then B routes its channel 6 to
    A's channel 4 (audio_back_b)."""
    cell.both_ways = both_ways
    with World(f"matrix {cell.name}") as w:
        server = w.add_server()
        if cell.b:
            a = _place(w, cell.a, "a", "Alpha")
            b = _place(w, cell.b, "b", "Bravo")
        elif cell.a == "same-router":
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo", share=a)
        else:
            carrier = w.bed.add_carrier_nat("cgn", hairpin=cell.a == "same-cgn-hairpin")
            a = _place(w, "cgn-home", "a", "Alpha", carrier=carrier)
            b = _place(w, "cgn-home", "b", "Bravo", carrier=carrier)
        w.log_in(a, also_listed=["Bravo"] if cell.a == "same-router" else [])
        w.log_in(b, also_listed=["Alpha"] if cell.a == "same-router" else [])
        a.wait_peers(["Bravo"])
        b.wait_peers(["Alpha"])

        since = a.console.mark()
        a.select("Bravo")
        started = time.monotonic()
        a.console.send("connect")
        m = a.console.wait(f"{LINKED}|{FAILED}", CONNECT_TIMEOUT, since, "the connect's end")
        cell.seconds = time.monotonic() - started
        links_a, links_b = a.links(), b.links()
        la, lb = links_a.get("Bravo", {}), links_b.get("Alpha", {})
        cell.probes = (la.get("probes"), lb.get("probes"))
        cell.link_a = f"{la.get('state')} {la.get('address')}"
        if m.group(1):
            cell.outcome = f"failed: {m.group(1)}"
        else:
            cell.outcome = {"direct": "direct", "LAN": "LAN"}.get(la.get("state"),
                                                                  f"linked ({la.get('state')})")
        cell.notes += [f"A's messages {a.console.messages(since)}"] if a.console.messages(
            since) else []

        cell.audio, cell.audio_ok = _hear(server, a, b, (1, 3))
        if both_ways:
            set_at = time.monotonic()
            cell.audio_back, cell.audio_back_ok = _hear(server, b, a, (5, 2), by=a)
            b.select("Alpha")  # B's combos offer the site chosen in its list
            # A's Set Route sends its 'q' twice more, 1 s apart, and A's link sends its routes
            # again when it has settled (3 s after it came up): B's own route to A, set within
            # those seconds, would be taken back by them (the latest word wins).
            wait_until = max(set_at + REPEATS_S, started + cell.seconds + SETTLE_S)
            time.sleep(max(0.0, wait_until - time.monotonic()))
            if cell.audio_back == "relayed":
                # A site transmits at most one route through the server: B's drag is refused
                # ("Bravo has tx route.") until B's Clear Route has given the first one back.
                _clear_relayed(b, b.name, a.name)
            cell.audio_back_b, cell.audio_back_b_ok = _hear(server, b, a, (6, 4))
        if not (cell.audio_ok and (not both_ways or (cell.audio_back_ok and
                                                     cell.audio_back_b_ok))):
            # What the devices and routers did with it, for reading the cell afterwards.
            cell.notes += [device_summary(a.device), device_summary(b.device),
                           f"A's links {a.links()}", f"B's links {b.links()}",
                           f"A's router:\n{a.router.conntrack()}",
                           f"B's router:\n{b.router.conntrack()}"]
        log(f"{cell.name}: {row_text(cell)}")
        if not cell.meets_must():
            log("\n".join(cell.notes))
    return cell


def all_cells(one_way: bool = False) -> list:
    """Every pair of kinds; both directions for two different kinds unless one_way; then the
    shared places."""
    labels = list(KINDS)
    cells = [Cell(a, b) for i, a in enumerate(labels) for j, b in enumerate(labels)
             if j >= i or not one_way]
    return cells + [Cell(s) for s in SHARED]


def row_text(c: Cell) -> str:
    sec = "-" if c.seconds is None else f"{c.seconds:.1f} s"
    probes = "/".join("-" if p is None else str(p) for p in c.probes)
    audio = c.audio + (" ok" if c.audio_ok else "")
    if c.both_ways:
        audio += (f" | back (A sets) {c.audio_back}{' ok' if c.audio_back_ok else ''}"
                  f" | back (B sets) {c.audio_back_b}{' ok' if c.audio_back_b_ok else ''}")
    must = c.must or "-"
    verdict = "ok" if c.meets_must() else "NOT MET"
    return f"{c.outcome} | {sec} | probes A/B {probes} | audio {audio} | must {must} {verdict}"


def markdown(cells: list) -> str:
    both = any(c.both_ways for c in cells)
    out = ["| A (connects) | B | outcome | time to the end | probes A / B | audio on B's "
           "device |" + (" audio back on A's device (set by A / by B) |" if both else "")
           + " must be |",
           "|---|---|---|---|---|---|---|" + ("---|" if both else "")]
    for c in cells:
        sec = "-" if c.seconds is None else f"{c.seconds:.1f} s"
        probes = " / ".join("-" if p is None else str(p) for p in c.probes)
        audio = c.audio + (", verified" if c.audio_ok else "")
        back = ""
        if both:
            back = (f" {c.audio_back}{', verified' if c.audio_back_ok else ''} / "
                    f"{c.audio_back_b}{', verified' if c.audio_back_b_ok else ''} |")
        must = c.must or "-"
        if not c.meets_must():
            must += " (NOT MET)"
        out.append(f"| {c.a} | {c.b or '(same place)'} | {c.outcome} | {sec} | {probes} | "
                   f"{audio} |{back} {must} |")
    return "\n".join(out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--row", action="append", default=[],
                    help="only cells with this kind on either side (repeatable)")
    ap.add_argument("--cell", action="append", default=[],
                    help="only this cell, A:B (or a shared place's name; repeatable)")
    ap.add_argument("--one-way", action="store_true",
                    help="each pair of kinds once (A the first in the kinds' order)")
    ap.add_argument("--markdown", action="store_true", help="the table as Markdown")
    ap.add_argument("--one-route", action="store_true",
                    help="only A's route to B (no routes back to A)")
    args = ap.parse_args()
    reason = testbed.unavailable_reason()
    if reason:
        return testbed.skip_or_fail(reason)
    need_programs()
    cells = all_cells(args.one_way)
    if args.row:
        cells = [c for c in cells if c.a in args.row or c.b in args.row]
    if args.cell:
        wanted = {tuple(x.split(":", 1)) if ":" in x else (x, "") for x in args.cell}
        cells = [c for c in cells if (c.a, c.b) in wanted]
    if not cells:
        print("matrix: no cell chosen", file=sys.stderr)
        return 2
    print(f"matrix: {len(cells)} cells", flush=True)
    started = time.monotonic()
    for c in cells:
        try:
            run_cell(c, both_ways=not args.one_route)
        except Exception as e:  # noqa: BLE001 - a bed fault ends one cell, not the matrix
            c.outcome = f"not measured ({type(e).__name__}: {str(e).splitlines()[0][:80]})"
            print(f"{c.name}: {c.outcome}", flush=True)
    print(f"\nmatrix: {len(cells)} cells in {time.monotonic() - started:.0f} s\n")
    if args.markdown:
        print(markdown(cells))
    else:
        width = max(len(c.name) for c in cells)
        for c in cells:
            print(f"{c.name:<{width}} | {row_text(c)}")
    missed = [c.name for c in cells if not c.meets_must()]
    if missed:
        print(f"\nmatrix: cells that must link but did not: {', '.join(missed)}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
