"""End to end, one lost datagram: for every datagram of the login, connect and route roads, a
router of the bed drops exactly that datagram once (testbed.drop_once: the first of its kind
that passes the router in its direction, after the router's own firewall), and the road must
still complete within its retry budget, as a user sees it:

- login: site A logs in while B is logged in; A shows its public address, each site lists the
  other, the server lists both, and A never says "Login failed.";
- connect: A connects to B through both home routers; both buttons read "Disconnect", both
  sites' `links` show the link direct with the other's router address, and a route on the link
  plays A's audio on B's device;
- route, direct and relayed: A sets a route to B, B's device plays A's audio (through the
  server's relay device when there is no link), and Clear Route takes it all down again.

Every row also checks that its drop really hit (the rule's counter) and prints how long the
road took after it. Rows whose road does not heal from that loss today are expected failures,
each with the datagram, the wait and what happens; they fail the run as soon as the road heals
(a strict mark), and a row that fails for another reason than its known one fails the run too.

The rows run in parallel beds (BRISEL_DROP_WORKERS at a time, 4 by default);
BRISEL_DROP_ROWS=name,name runs only the rows named (the others are reported as skipped)."""

import sys

sys.dont_write_bytecode = True

import concurrent.futures  # noqa: E402
import functools  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from typing import Callable, Optional  # noqa: E402

import testbed  # noqa: E402
from device_bed import OWN  # noqa: E402
from testbed import INBOUND, OUTBOUND  # noqa: E402
from world import SERVICE_PORT, ScenarioError, World, slots, wait_plays  # noqa: E402

# Retry budgets: how long each road may take when one of its datagrams is lost.
# A login is sent 3 times, 10 s apart, before "Login failed.".
LOGIN_BUDGET = 30.0
# A connect through the server: the first attempt and 3 automatic retries, each at most the
# sweep limit (about 5 s) and a new login with its list (asked for again after 10 s).
CONNECT_BUDGET = 4 * (5.5 + 10.0)
# A route has no retries of its own: it is up within a second or two when nothing is lost.
ROUTE_BUDGET = 15.0
# The link keep-alive: a link is lost only after two unanswered periods of 8 s.
LINK_KEEPALIVE_PERIOD = 8.0

CONNECTED = r"^p2p button: Disconnect$"
ROUTE_PAIR = (1, 3)  # A's transmit channel 1 onto B's receive channel 3


class RoadStuck(AssertionError):
    """The road did not complete within its budget after the drop."""


@dataclass(frozen=True)
class Row:
    name: str
    road: Callable  # road(row) -> what was measured, in words
    opcode: str
    routers: str  # whose routers drop it: "a", "b", "server", or "ab" (the first into either)
    direction: str  # INBOUND or OUTBOUND, seen from those routers
    what: str  # the datagram in words
    length: Optional[int] = None  # UDP payload length, where the kind has several
    stuck: Optional[str] = None  # the road does not heal from this loss: which wait, what happens
    b_router: str = testbed.HOME  # the kind of B's router
    also_seen: str = ""  # routers that only count the kind (the road may heal that way)
    resent: bool = True  # the road heals by another datagram of the kind after the dropped one
    # "ab" only: both sites may send one at once (each answers the other's probe), so each
    # router may drop its own first one: one or two in all, at most one in each.
    each_way: bool = False


# --------------------------------------------------------------------------------------------
# The world of a row and its checks


def make_world(row: Row, relay: bool = False):
    w = World(f"drop-{row.name}")
    server = w.add_server(relay=relay)
    a = w.add_client_site("a", "Alpha")
    b = w.add_client_site("b", "Bravo", router=row.b_router)
    return w, server, a, b


class Drops:
    """The row's drop in one router, or in both sites' routers ("ab") for a datagram that may
    take either way between them: which site's probe gets through first is a race between two
    home routers, and the probe answer and the address report go the other way and back. Mostly
    only one of the two sees the datagram (the probing ends with the first answered probe), and
    the row checks that exactly one datagram was dropped in all; where both sites may send one
    at the same moment (Row.each_way), at most one in each router."""

    def __init__(self, w: World, row: Row):
        where = {"a": w.sites[0].router, "b": w.sites[1].router,
                 "server": w.server_site.router}
        names = ["a", "b"] if row.routers == "ab" else [row.routers]
        self.row = row
        self.drops = [testbed.drop_once(where[n], row.opcode, row.direction, row.length)
                      for n in names]
        self.counts = [testbed.count_datagrams(where[n], row.opcode, row.direction, row.length)
                       for n in row.also_seen]

    def hits(self) -> int:
        return sum(d.hits() for d in self.drops)

    def seen(self) -> int:
        return sum(d.seen() for d in self.drops + self.counts)

    def __str__(self):
        return " + ".join(map(repr, self.drops))


def install_drop(w: World, row: Row) -> Drops:
    return Drops(w, row)


def log_in_both(w: World, a, b) -> None:
    for s in (b, a):
        w.log_in(s)
    a.wait_peers(["Bravo"])
    b.wait_peers(["Alpha"])


def wait_road(checks: dict, start: float, budget: float, what: str) -> float:
    """Waits until every check (name -> predicate) holds at once, at most until start + budget;
    returns time.monotonic() when they did. Raises RoadStuck naming the checks that failed."""
    failing: list = []

    def all_hold():
        failing[:] = [name for name, check in checks.items() if not check()]
        return not failing

    try:
        testbed.wait_for(all_hold, max(0.0, start + budget - time.monotonic()), 0.3, what)
    except TimeoutError:
        raise RoadStuck(f"{what}: not within {budget:g} s; still missing: "
                        f"{', '.join(failing)}") from None
    return time.monotonic()


def check_hit(drop: Drops, timeout: float) -> float:
    """The drop happened (one datagram dropped in all); returns when it was first seen."""
    try:
        testbed.wait_for(drop.hits, timeout, 0.02, f"{drop} to drop")
    except TimeoutError:
        raise ScenarioError(f"{drop}: nothing to drop within {timeout:g} s "
                            f"({drop.seen()} of the kind seen)") from None
    return time.monotonic()


def check_one_drop(drop: Drops, healed_by_another: bool = True) -> None:
    """Exactly one datagram was dropped (for an each-way row, at most one in each router); with
    healed_by_another, another one of its kind came after it (the resend, or the next one, that
    healed the road)."""
    most = len(drop.drops) if drop.row.each_way else 1
    if not 1 <= drop.hits() <= most or any(d.hits() > 1 for d in drop.drops):
        raise ScenarioError(f"{drop} dropped {drop.hits()} datagrams, not "
                            f"{'one in each router at most' if drop.row.each_way else 'one'}")
    if healed_by_another and drop.seen() < 2:
        raise ScenarioError(f"{drop}: the road completed without another datagram of the kind "
                            f"after the dropped one ({drop.seen()} seen)")


def link_line(s, peer: str) -> str:
    """The site's `links` line for the peer, or "" when it has none."""
    rows = s.console.table("links", r"^links: (\d+)$", r"^link .*$", 5)
    return next((r.group(0) for r in rows if r.group(0).startswith(f"link {peer} | ")), "")


def linked_direct(s, peer: str, peer_public: str) -> Callable[[], bool]:
    """The button reads "Disconnect" and `links` shows the link direct to the peer's router."""
    prefix = f"link {peer} | direct | {peer_public}:"
    return lambda: s.caption() == "Disconnect" and link_line(s, peer).startswith(prefix)


def plays_from(device, n: int, origin: tuple) -> Callable[[], bool]:
    return lambda: device.plays(n) == origin


def audio_on_route(tx, rx, via: str) -> None:
    """rx's receive channel 3 plays tx's transmit channel 1, checked by content, from `via`."""
    state = wait_plays(rx.device, ROUTE_PAIR[1], tx.device.source(ROUTE_PAIR[0]), timeout=5)
    if state["from"] != via:
        raise AssertionError(f"{rx.name}'s channel {ROUTE_PAIR[1]} plays from "
                             f"{state['from']}, not {via}")


# --------------------------------------------------------------------------------------------
# The roads


def login_road(row: Row) -> str:
    """B is logged in and listed alone; A presses Login once."""
    w, server, a, b = make_world(row)
    with w:
        w.log_in(b)
        b.wait_peers([])
        a.choose_device()
        a.console.cmd(f"server {w.server_address} {SERVICE_PORT}",
                      rf"^server fields: {re.escape(w.server_address)} {SERVICE_PORT}$")
        drop = install_drop(w, row)
        since = a.console.mark()
        start = time.monotonic()
        a.console.send("login")
        dropped = check_hit(drop, 10)
        public = re.compile(rf"^login address: {re.escape(a.router.wan_ip)} : \d+$", re.M)
        done = wait_road({
            "A's login address": lambda: public.search(a.console.output(), since),
            "A lists Bravo": lambda: a.peers() == ["Bravo"],
            "B lists Alpha": lambda: b.peers() == ["Alpha"],
            "the server lists both": lambda: set(server.clients()) == {"Alpha", "Bravo"},
        }, start, LOGIN_BUDGET, f"A's login with {row.what} lost")
        if "Login failed." in a.console.messages(since):
            raise AssertionError("A said \"Login failed.\"")
        check_one_drop(drop)
        return (f"logged in {done - start:.1f} s after Login, {done - dropped:.1f} s after the "
                f"drop; {drop.seen()} {row.opcode!r} seen")


def connect_road(row: Row, extra_drop: Optional[Row] = None, same_drops: int = 0) -> str:
    """Both sites logged in; A selects B and presses P2P Connect once; then a route on the link.
    With `extra_drop`, that datagram is dropped once too, from the moment the first drop hit;
    `same_drops` more of the row's kind are dropped after the first (one rule each)."""
    w, server, a, b = make_world(row)
    with w:
        log_in_both(w, a, b)
        a.select("Bravo")
        drop = install_drop(w, row)
        more = [install_drop(w, row) for _ in range(same_drops)]
        start = time.monotonic()
        a.console.send("connect")
        dropped = check_hit(drop, 10)
        second = None
        if extra_drop is not None:
            second = install_drop(w, extra_drop)
            check_hit(second, CONNECT_BUDGET)
        done = wait_road({
            "A's link to Bravo direct": linked_direct(a, "Bravo", b.router.wan_ip),
            "B's link to Alpha direct": linked_direct(b, "Alpha", a.router.wan_ip),
        }, start, CONNECT_BUDGET, f"A's connect with {row.what} lost")
        messages = a.console.messages(0)
        if messages:
            raise AssertionError(f"A showed {messages}")
        linked = done - start
        # Routes both ways: each site's route packet names its own address on the link.
        a.route("Alpha", "Bravo", [ROUTE_PAIR], "Normal")
        b.select("Alpha")
        b.route("Bravo", "Alpha", [ROUTE_PAIR], "Normal")
        tx_ch, rx_ch = ROUTE_PAIR
        wait_road({
            "B plays A's channel": plays_from(b.device, rx_ch, a.device.source(tx_ch)),
            "A plays B's channel": plays_from(a.device, rx_ch, b.device.source(tx_ch)),
        }, time.monotonic(), ROUTE_BUDGET, f"routes both ways on the link after {row.what} lost")
        audio_on_route(a, b, a.router.wan_ip)
        audio_on_route(b, a, b.router.wan_ip)
        check_one_drop(drop, row.resent)
        for d in more:
            if d.hits() != 1:
                raise AssertionError(f"{d}: {d.hits()} dropped, not one")
        if second is not None:
            check_one_drop(second)
        extra = f", then {extra_drop.what} lost" if extra_drop else ""
        return (f"linked {linked:.1f} s after P2P Connect ({done - dropped:.1f} s after the "
                f"drop{extra}); {len(server.log(r'p2p_connect'))} connect request(s); "
                f"routes both ways play")


# A probing run sends its connect request again 1, 2 and 3 s in while nothing of the peer came:
# a round fails only when all of them are lost.
REQUESTS_PER_ROUND = 4


def reconnect_list_road(row: Row) -> str:
    """A connect whose requests are lost (all of its first round) fails; the new login's list
    to A is lost as well."""
    first = Row(row.name, connect_road, "p", "server", INBOUND, "the connect request 'p'", 152)
    return connect_road(first, extra_drop=row, same_drops=REQUESTS_PER_ROUND - 1)


def keepalive_road(row: Row) -> str:
    """A linked to B; one link keep-alive (or its answer) lost: the link stays direct and the
    next one is answered."""
    w, server, a, b = make_world(row)
    with w:
        log_in_both(w, a, b)
        a.select("Bravo")
        drop = install_drop(w, row)
        since = a.console.mark()
        a.console.cmd("connect", CONNECTED, 30)
        b.wait_caption("Disconnect")
        dropped = check_hit(drop, 2 * LINK_KEEPALIVE_PERIOD)
        # The next keep-alive goes one period later; its answer makes the link heard again.
        testbed.wait_for(lambda: drop.seen() >= 2, LINK_KEEPALIVE_PERIOD + 5, 0.3,
                         "the next link keep-alive")
        done = wait_road({
            "A's link to Bravo direct": linked_direct(a, "Bravo", b.router.wan_ip),
            "B's link to Alpha direct": linked_direct(b, "Alpha", a.router.wan_ip),
            "A heard Bravo within the last period": lambda: heard_within(
                a, "Bravo", LINK_KEEPALIVE_PERIOD),
        }, time.monotonic(), 5, f"the link with {row.what} lost")
        lost = [s.label for s, peer in ((a, "Bravo"), (b, "Alpha"))
                if s.console.lines(rf"^link {peer}: lost$", since)]
        if lost:
            raise AssertionError(f"the link was shown lost at {lost}")
        check_one_drop(drop)
        return f"still direct {done - dropped:.1f} s after the drop"


def heard_within(s, peer: str, seconds: float) -> bool:
    m = re.search(r"\| heard ([\d.]+) s ago \|", link_line(s, peer))
    return bool(m) and float(m.group(1)) <= seconds


def direct_route_road(row: Row) -> str:
    """A linked to B sets a route to B (Set Route), or clears the one that plays."""
    w, server, a, b = make_world(row)
    with w:
        log_in_both(w, a, b)
        a.select("Bravo")
        a.console.cmd("connect", CONNECTED, 30)
        b.wait_caption("Disconnect")
        return route_steps(w, row, a, b, via=a.router.wan_ip)


def relay_route_road(row: Row) -> str:
    """A (no link) sets a route to B through the server's relay device, or clears it."""
    w, server, a, b = make_world(row, relay=True)
    with w:
        log_in_both(w, a, b)
        a.select("Bravo")
        return route_steps(w, row, a, b, via=server.public_ip, server=server)


def route_steps(w: World, row: Row, a, b, via: str, server=None) -> str:
    origin = a.device.source(ROUTE_PAIR[0])
    tearing_down = row.opcode in "xst"
    if tearing_down:
        a.route("Alpha", "Bravo", [ROUTE_PAIR], "Normal")
        wait_road({"B plays A's channel": plays_from(b.device, ROUTE_PAIR[1], origin)},
                  time.monotonic(), ROUTE_BUDGET, "the route before the drop")
    drop = install_drop(w, row)
    start = time.monotonic()
    if tearing_down:
        a.console.send("clear-route")
        checks = {
            "B's channel plays its own signal": plays_from(b.device, ROUTE_PAIR[1], OWN),
            "A's transmit slot zeroed": lambda: slots(a.device)[0] == [],
            "B's receive slot zeroed": lambda: slots(b.device)[1] == [],
        }
        if server is not None:
            checks.update({
                "the server's forward route gone": lambda: server.routes() == [],
                "the relay device's slot zeroed": lambda: slots(server.relay) == ([], []),
                "A's relay port released": lambda: a.relay_ports() == (0, 0),
                "B's relay port released": lambda: b.relay_ports() == (0, 0),
            })
    else:
        a.route("Alpha", "Bravo", [ROUTE_PAIR], "Normal")
        checks = {"B plays A's channel": plays_from(b.device, ROUTE_PAIR[1], origin)}
        if server is not None:
            checks["the server shows the forward route"] = lambda: len(server.routes()) == 1
    dropped = check_hit(drop, 10)
    done = wait_road(checks, start, ROUTE_BUDGET,
                     f"{'Clear Route' if tearing_down else 'Set Route'} with {row.what} lost")
    if not tearing_down:
        audio_on_route(a, b, via)
    check_one_drop(drop, healed_by_another=False)
    return f"done {done - start:.1f} s after the press, {done - dropped:.1f} s after the drop"


# --------------------------------------------------------------------------------------------
# The table


ROWS = [
    # login road
    Row("login_request", login_road, "e", "a", OUTBOUND, "the login 'e'"),
    Row("login_answer", login_road, "g", "a", INBOUND, "the login answer 'g'"),
    Row("login_list_to_new_site", login_road, "h", "a", INBOUND,
        "the client list 'h' to the site that logs in"),
    Row("login_list_to_other_site", login_road, "h", "b", INBOUND,
        "the client list 'h' to a site already logged in"),
    # connect road
    Row("connect_request", connect_road, "p", "server", INBOUND,
        "the connect request 'p' to the server", 152),
    Row("connect_forwarded", connect_road, "p", "server", OUTBOUND,
        "the connect request 'p' forwarded to the target", 120),
    # B's router is a full-cone NAT here, so A's first probe always gets through to B; the
    # next probe through may be A's or B's.
    Row("probe", connect_road, "l", "b", INBOUND, "the first probe 'l' that gets through",
        b_router=testbed.FULL_CONE, also_seen="a"),
    # Both sites sweep at once and each answers the other's first probe that gets through: two
    # answers may be on their way at the same moment, one into each router.
    Row("probe_answer", connect_road, "m", "ab", INBOUND, "the probe answer 'm'", each_way=True),
    # Nothing sends the report again: the site that lost it names its public address in its
    # routes instead.
    Row("address_report", connect_road, "i", "ab", INBOUND, "the address report 'i'",
        resent=False),
    Row("reconnect_list", reconnect_list_road, "h", "a", INBOUND,
        "the new login's client list 'h' to the site that reconnects"),
    Row("link_keepalive", keepalive_road, "z", "b", INBOUND, "a link keep-alive 'z'"),
    Row("link_keepalive_answer", keepalive_road, "{", "a", INBOUND,
        "a link keep-alive answer '{'"),
    # route road, on a direct link
    Row("route_request", direct_route_road, "q", "b", INBOUND, "the route request 'q'"),
    Row("route_stop", direct_route_road, "s", "b", INBOUND, "the stop 's' of Clear Route"),
    # route road through the relay
    Row("relay_request", relay_route_road, "r", "server", INBOUND, "the relay request 'r'"),
    Row("relay_answer_transmitter", relay_route_road, "u", "a", INBOUND,
        "the relay answer 'u' to the transmitting site"),
    Row("relay_answer_receiver", relay_route_road, "v", "b", INBOUND,
        "the relay answer 'v' to the receiving site"),
    Row("relay_opening", relay_route_road, "w", "server", INBOUND, "the relay opening 'w'"),
    Row("relay_release", relay_route_road, "x", "server", INBOUND, "the relay release 'x'"),
    Row("relay_stop_transmitter", relay_route_road, "t", "a", INBOUND,
        "the server's stop 't' to the transmitting site"),
    Row("relay_stop_receiver", relay_route_road, "s", "b", INBOUND,
        "the server's stop 's' to the receiving site"),
]


# --------------------------------------------------------------------------------------------
# Running the rows in parallel beds

_print_lock = threading.Lock()


def say(row: Row, text: str) -> None:
    with _print_lock:
        print(f"[{row.name}] {text}", flush=True)


def run_row(row: Row) -> str:
    started = time.monotonic()
    say(row, f"drop {row.what} ({row.opcode!r} {row.direction} at {row.routers}'s router)")
    try:
        result = row.road(row)
    except BaseException as e:
        say(row, f"{'stuck (known)' if row.stuck and isinstance(e, RoadStuck) else 'FAILED'} "
                 f"after {time.monotonic() - started:.1f} s: {e}")
        raise
    say(row, f"completed: {result} ({time.monotonic() - started:.1f} s in all)")
    return result


class _Runner:
    """Starts every selected row at the first test and hands each test its row's outcome."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self.futures: dict = {}

    def selected(self) -> list:
        names = [n for n in os.environ.get("BRISEL_DROP_ROWS", "").split(",") if n]
        return [r for r in ROWS if not names or r.name in names]

    def outcome(self, row: Row):
        with self.lock:
            if self.pool is None:
                testbed.install_cleanup_handlers()  # the rows' beds are built in threads
                workers = int(os.environ.get("BRISEL_DROP_WORKERS", "4"))
                self.pool = concurrent.futures.ThreadPoolExecutor(max(1, workers))
                for r in self.selected():
                    self.futures[r.name] = self.pool.submit(run_row, r)
        future = self.futures.get(row.name)
        if future is None:
            raise unittest.SkipTest("not among BRISEL_DROP_ROWS")
        return future.result(timeout=600)

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True)


RUNNER = _Runner()


def row_test(row: Row):
    def test(self):
        self.row_result = RUNNER.outcome(row)

    if row.stuck is None:
        test.__doc__ = f"{row.what} lost: the road still completes"
        return test

    @functools.wraps(test)
    def known_stuck(self):
        try:
            test(self)
        except RoadStuck:
            raise  # the known failure: this road does not heal from this loss
        except unittest.SkipTest:
            raise
        except BaseException as e:  # noqa: BLE001 - reported by tearDown, not as the known one
            self.other_failure = e
            raise

    known_stuck.__doc__ = f"{row.what} lost: does not heal ({row.stuck})"
    return unittest.expectedFailure(known_stuck)


class SingleDatagramDrops(unittest.TestCase):
    other_failure: Optional[BaseException] = None

    def tearDown(self):
        # A row that is known not to heal must fail for that reason and no other.
        if self.other_failure is not None:
            self.fail(f"failed for another reason than the road being stuck: "
                      f"{type(self.other_failure).__name__}: {self.other_failure}")

    @classmethod
    def tearDownClass(cls):
        RUNNER.close()


for _row in ROWS:
    setattr(SingleDatagramDrops, f"test_{_row.name}", row_test(_row))


if __name__ == "__main__":
    testbed.main()
