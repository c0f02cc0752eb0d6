"""Network test bed for Brisel's multi-host tests.

A bed is a set of Linux network namespaces wired into an emulated internet:

    hub namespace "<prefix>-inet": bridge br0 = the internet, 198.18.0.1/16 (the ISP)
      |-- site router "<prefix>-<site>-rtr": wan0 198.18.1.N/16, br0 (the LAN bridge) <lan>.1/24
      |      |-- PC "<prefix>-<site>-pc": eth0 <lan>.10/24, default via <lan>.1
      |      |-- more hosts: eth0 <lan>.11, .12, ...
      |      `-- devices (bare hosts): eth0 with NO address; suggested address <lan>.100, .101, ...
      `-- internet host "<prefix>-<name>": eth0 198.18.2.N/16

Every name that reaches the system (namespaces, log and registry files) carries a random
per-bed prefix, so beds of tests that run in parallel never meet. Interfaces are created
directly inside their namespaces, so their short fixed names (eth0, wan0, br0, pK) never
collide and nothing is added to the root namespace. A bed removes everything it created when
its `with` block ends, at interpreter exit, on SIGTERM/SIGINT/SIGHUP, and a bed whose owner
was killed outright (SIGKILL, e.g. a CTest time-out) is reaped by the next bed that starts.

Only the standard library is used; run with /usr/bin/python3 as root. See README.md.
"""

from __future__ import annotations

import atexit
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable, Iterable, Optional, Sequence, Union

SKIP_RETURN_CODE = 77
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
UDP_TOOL = os.path.join(HERE, "udp_tool.py")

# Address plan. Documentation/benchmark range 198.18.0.0/15: these addresses exist only inside
# the bed's namespaces.
INTERNET_NET = ipaddress.IPv4Network("198.18.0.0/16")
ISP_ADDRESS = "198.18.0.1"  # the hub's address on the internet bridge; everyone's default route
ROUTER_WAN_BASE = "198.18.1.0"  # site N's router: 198.18.1.N
HOST_BASE = "198.18.2.0"  # internet host N: 198.18.2.N
LAN_TEMPLATE = "192.168.{n}.0/24"  # site N's LAN unless a site names its own
LAN_GATEWAY_HOST = 1
LAN_PC_HOST = 10  # the PC; further hosts .11, .12, ...
LAN_DEVICE_HOST = 100  # first device (the relay device at the server's site); then .101, ...

SERVICE_PORT = 7002
RELAY_PORTS = (14367, 14398)

# Router kinds: (NAT, WAN firewall dropping unsolicited inbound). Which real routers behave so
# is said in README.md ("Router kinds").
# Masquerade + WAN firewall: the usual home router (default). It keeps the local port and uses
# one mapping for every destination, and lets in only what answers a flow it has seen (the
# exact remote address and port): a port-restricted cone, what most consumer routers with
# Linux or BSD inside (OpenWrt, FRITZ!Box, most ISP boxes) do.
HOME = "home"
PORT_RESTRICTED = HOME  # the same router under its textbook name
MASQUERADE = "masquerade"  # masquerade, no firewall
SYMMETRIC_RANDOM = "symmetric-random"  # masquerade random,fully-random + firewall
FULL_CONE = "full-cone"  # masquerade + dynamic map public port -> LAN host, + firewall
SYMMETRIC_SEQUENTIAL = "symmetric-sequential"  # every new flow gets the next port + firewall
# Every new flow gets the port SEQUENTIAL_WIDE_STEP past the last one + firewall: out of a
# 32-port sweep's reach.
SYMMETRIC_SEQUENTIAL_WIDE = "symmetric-sequential-wide"
# Masquerade (one mapping for all destinations) + a firewall that lets in anything from an
# address the mapping has sent to, whatever its port: an address-restricted cone (many
# small-office routers and some ISP gateways with "endpoint-independent mapping,
# address-dependent filtering").
ADDRESS_RESTRICTED = "address-restricted"
ROUTER_KINDS = {
    HOME: ("masquerade", True),
    MASQUERADE: ("masquerade", False),
    SYMMETRIC_RANDOM: ("random", True),
    FULL_CONE: ("fullcone", True),
    SYMMETRIC_SEQUENTIAL: ("sequential", True),
    SYMMETRIC_SEQUENTIAL_WIDE: ("sequential-wide", True),
    ADDRESS_RESTRICTED: ("addrrestricted", True),
}
SEQUENTIAL_FIRST_PORT = 40000
SEQUENTIAL_PORT_COUNT = 1000
SEQUENTIAL_WIDE_STEP = 40
SEQUENTIAL_WIDE_PORT_COUNT = 600  # 40000 + 599 * 40 = 63960

# Carrier-grade NAT (add_carrier_nat): the carrier's inside network N is 100.64.N.0/24, from
# the shared address space set aside for it; the carrier router is .1, the home routers behind
# it .2, .3, ...
CARRIER_INSIDE_TEMPLATE = "100.64.{n}.0/24"
CARRIER_GATEWAY_HOST = 1
CARRIER_FIRST_SUBSCRIBER = 2

WAN_IF = "wan0"
LAN_BRIDGE = "br0"
HOST_IF = "eth0"

_NAME_RE = re.compile(r"^[a-z][a-z0-9]{0,11}$")
_REGISTRY_DIRS = ("/run/brisel-netbed", os.path.join(tempfile.gettempdir(), "brisel-netbed"))


class BedError(RuntimeError):
    """A command that builds or drives the bed failed."""


# --------------------------------------------------------------------------------------------
# Small helpers


def wait_for(predicate: Callable[[], object], timeout: float, interval: float = 0.02,
             what: str = "condition"):
    """Calls predicate until it returns something truthy and returns that; raises TimeoutError
    after `timeout` seconds. The one way to wait in a bed: every wait is bounded."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))


def run(argv: Sequence[str], *, input: Optional[str] = None, timeout: float = 30,
        check: bool = True) -> subprocess.CompletedProcess:
    """Runs a command (in the current namespace) with captured text output and a time-out."""
    try:
        result = subprocess.run(list(argv), input=input, capture_output=True, text=True,
                                timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise BedError(f"{' '.join(argv)}: no end within {timeout} s") from e
    if check and result.returncode != 0:
        raise BedError(f"{' '.join(argv)} -> exit {result.returncode}: "
                       f"{result.stderr.strip() or result.stdout.strip()}")
    return result


def unavailable_reason() -> Optional[str]:
    """Why beds cannot be built here (not root, no `ip netns`, no nft), or None."""
    if os.geteuid() != 0:
        return "network namespace tests need root"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = f"nbchk{secrets.token_hex(3)}"
    try:
        if run(["ip", "netns", "add", probe], check=False).returncode != 0:
            return "ip netns add does not work here"
    finally:
        run(["ip", "netns", "del", probe], check=False)
    return None


def main() -> None:
    """Entry point of a test file: exits 77 (skipped) where beds cannot be built, else runs
    the file's unittest cases."""
    import unittest

    reason = unavailable_reason()
    if reason:
        sys.exit(skip_or_fail(reason))
    unittest.main(verbosity=2)


def every_test_must_run() -> bool:
    """True where a test that cannot run must fail instead of skipping: BRISEL_REQUIRE_ALL=1,
    which .ci/run sets (root, every tool installed by `./run deps`)."""
    return os.environ.get("BRISEL_REQUIRE_ALL") == "1"


def skip_or_fail(reason: str) -> int:
    """Prints why the test cannot run; returns the exit status: 77 (skipped), or 1 where every
    test must run."""
    if every_test_must_run():
        print(f"FAIL: {reason} (BRISEL_REQUIRE_ALL=1: a test that cannot run fails)",
              file=sys.stderr, flush=True)
        return 1
    print(f"SKIP: {reason}", file=sys.stderr, flush=True)
    return SKIP_RETURN_CODE


def find_program(name: str) -> str:
    """Path of a program built by the project: $BRISEL_<NAME> (name upper-cased, '-' -> '_'),
    else the first executable of that name under $BRISEL_BUILD_DIR (set by CTest)."""
    env_name = "BRISEL_" + re.sub(r"[^A-Za-z0-9]", "_", name).upper()
    if os.environ.get(env_name):
        return os.environ[env_name]
    build = os.environ.get("BRISEL_BUILD_DIR")
    if build:
        for root, dirs, files in os.walk(build):
            dirs[:] = [d for d in dirs if not d.startswith(("CMakeFiles", "."))]
            if name in files and os.access(os.path.join(root, name), os.X_OK):
                return os.path.join(root, name)
    raise BedError(f"program {name} not found (set {env_name} or BRISEL_BUILD_DIR)")


def mac_address(role: int, group: int, host: int, flags: int = 0) -> str:
    """The bed's fixed, locally administered MACs: 02:b1:<role>:<group>:<flags>:<host>.
    role 0 hub, 1 a site's LAN (group = site number, host = last octet of the LAN address;
    flags 0x80 on a bare host), 2 the internet (group 1 routers' wan0, 2 internet hosts)."""
    return f"02:b1:{role:02x}:{group:02x}:{flags:02x}:{host:02x}"


def json_lines(text: str) -> list:
    """The JSON objects among the lines of a program's output (other lines are skipped)."""
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def _process_start_time(pid: int) -> Optional[str]:
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[19]  # field 22, starttime


def _list_netns() -> list:
    out = run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _namespace_pids(names: Iterable[str]) -> list:
    """The processes that live in any of the named namespaces (what `ip netns pids` does, for
    all of them in one pass over /proc)."""
    wanted = set()
    for ns in names:
        try:
            st = os.stat(f"/run/netns/{ns}")
        except OSError:
            continue
        wanted.add((st.st_dev, st.st_ino))
    pids = []
    if not wanted:
        return pids
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            st = os.stat(f"/proc/{entry}/ns/net")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in wanted:
            pids.append(int(entry))
    return pids


def _kill_namespace_processes(names: Sequence[str], timeout: float = 5.0) -> None:
    """SIGKILLs whatever still runs in namespaces of ours and waits (bounded) until it is gone,
    so that deleting a namespace really frees it."""
    pids = _namespace_pids(names)
    if not pids:
        return
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        wait_for(lambda: not _namespace_pids(names), timeout, 0.02, "processes to end")
    except TimeoutError:
        pass


def _delete_namespaces(names: Iterable[str]) -> None:
    names = list(names)
    _kill_namespace_processes(names)
    # Routers and hosts first, the hub last; `ip -batch` deletes them with one process.
    script = "".join(f"netns del {ns}\n" for ns in names)
    if script:
        run(["ip", "-force", "-batch", "-"], input=script, check=False)


def _registry_dir() -> str:
    for d in _REGISTRY_DIRS:
        try:
            os.makedirs(d, exist_ok=True)
            if os.access(d, os.W_OK):
                return d
        except OSError:
            continue
    raise BedError("no writable registry directory for test beds")


def reap_stale_beds() -> list:
    """Removes the namespaces of beds whose owning process is gone (killed with SIGKILL, so it
    could not clean up). Touches only namespaces recorded by a bed. Returns the prefixes."""
    reaped = []
    for d in _REGISTRY_DIRS:
        if not os.path.isdir(d):
            continue
        for prefix in os.listdir(d):
            path = os.path.join(d, prefix)
            try:
                with open(path) as f:
                    lines = f.read().split()
            except OSError:
                continue
            if len(lines) < 2 or not lines[0].isdigit():
                continue
            pid, started = int(lines[0]), lines[1]
            if _process_start_time(pid) == started:
                continue  # its owner still runs
            existing = set(_list_netns())
            _delete_namespaces([ns for ns in reversed(lines[2:]) if ns in existing])
            try:
                os.unlink(path)
            except OSError:
                pass
            reaped.append(prefix)
    return reaped


# Beds still open in this process: closed at exit and on fatal signals.
_open_beds: list = []
_handlers_installed = False
_previous_handlers: dict = {}


def _close_all_beds() -> None:
    for bed in list(_open_beds):
        bed.close()


def _on_signal(signum, frame):
    _close_all_beds()
    previous = _previous_handlers.get(signum, signal.SIG_DFL)
    if callable(previous):
        previous(signum, frame)
        return
    signal.signal(signum, signal.SIG_DFL if previous is None else previous)
    os.kill(os.getpid(), signum)


def _install_cleanup_handlers() -> None:
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all_beds)
    try:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            previous = signal.getsignal(sig)
            if previous == signal.SIG_IGN:
                continue  # e.g. SIGHUP under nohup: the signal never ends us
            _previous_handlers[sig] = previous
            signal.signal(sig, _on_signal)
    except ValueError:
        pass  # not the main thread: the context manager and atexit still clean up


# --------------------------------------------------------------------------------------------
# Processes


class Process:
    """A program started in a namespace. stdout goes to <logdir>/<name>.out, stderr to
    <name>.err. Stopped (SIGTERM, then SIGKILL to its process group) and reaped at teardown."""

    def __init__(self, bed: "Bed", ns: str, argv: Sequence[str], name: str, stdin: bool,
                 env: Optional[dict], cwd: Optional[str]):
        self.bed = bed
        self.ns = ns
        self.name = name
        self.argv = list(argv)
        self.out_path = os.path.join(bed.log_dir, f"{name}.out")
        self.err_path = os.path.join(bed.log_dir, f"{name}.err")
        self._cursor = 0
        full_env = None
        if env is not None:
            full_env = dict(os.environ)
            full_env.update(env)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(
                ["ip", "netns", "exec", ns, *self.argv],
                stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                stdout=out, stderr=err, env=full_env, cwd=cwd,
                start_new_session=True)  # its own process group, killed as a whole
        self.pid = self.popen.pid  # `ip netns exec` execs the program: this is its pid

    def running(self) -> bool:
        return self.popen.poll() is None

    @property
    def returncode(self) -> Optional[int]:
        return self.popen.poll()

    def output(self) -> str:
        """Everything the program wrote to stdout so far."""
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def errors(self) -> str:
        """Everything the program wrote to stderr so far."""
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def send_line(self, line: str) -> None:
        """Writes one line to the program's stdin (spawned with stdin=True)."""
        if self.popen.stdin is None:
            raise BedError(f"{self.name} was started without stdin")
        self.popen.stdin.write((line + "\n").encode())
        self.popen.stdin.flush()

    def close_stdin(self) -> None:
        if self.popen.stdin is not None and not self.popen.stdin.closed:
            try:
                self.popen.stdin.close()
            except OSError:
                pass

    def json(self) -> list:
        """The JSON lines the program printed so far (udp_tool prints one per event)."""
        return json_lines(self.output())

    def wait_for_json(self, predicate: Callable[[dict], bool], timeout: float = 10.0) -> dict:
        """Waits until one printed JSON line satisfies the predicate and returns it."""
        def find():
            return next((o for o in self.json() if predicate(o)), None)

        return wait_for(find, timeout, 0.02, f"{self.name} to print a matching JSON line")

    def wait_for_output(self, pattern: str, timeout: float = 10.0) -> re.Match:
        """Waits until stdout (from its start) matches the regular expression."""
        rx = re.compile(pattern, re.MULTILINE)
        return wait_for(lambda: rx.search(self.output()), timeout, 0.02,
                        f"{self.name} to print /{pattern}/")

    def expect(self, pattern: str, timeout: float = 10.0) -> re.Match:
        """Like wait_for_output, but searches only after the previous expect()'s match and
        moves past this one: for driving a console line by line."""
        rx = re.compile(pattern, re.MULTILINE)

        def find():
            return rx.search(self.output(), self._cursor)

        m = wait_for(find, timeout, 0.02, f"{self.name} to print /{pattern}/ "
                                          f"after offset {self._cursor}")
        self._cursor = m.end()
        return m

    def wait(self, timeout: float = 10.0) -> int:
        """Waits (bounded) for the program to end by itself; returns its exit code."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired as e:
            raise TimeoutError(f"{self.name} did not end within {timeout} s") from e

    def signal(self, signum: int) -> None:
        if self.running():
            try:
                os.killpg(self.pid, signum)
            except ProcessLookupError:
                pass

    def stop(self, timeout: float = 3.0) -> Optional[int]:
        """SIGTERM to the process group, up to `timeout` s, then SIGKILL; always reaps."""
        self.close_stdin()
        if self.running():
            self.signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
                try:
                    self.popen.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        try:
            os.killpg(self.pid, signal.SIGKILL)  # leftovers of its group, if any
        except (ProcessLookupError, PermissionError):
            pass
        return self.popen.poll()

    def tail(self, lines: int = 20) -> str:
        text = []
        for label, path in (("stdout", self.out_path), ("stderr", self.err_path)):
            try:
                with open(path, "rb") as f:
                    content = f.read().decode(errors="replace").splitlines()[-lines:]
            except OSError:
                continue
            if content:
                text.append(f"--- {self.name} {label} (last {len(content)} lines)")
                text.extend(content)
        return "\n".join(text)


# --------------------------------------------------------------------------------------------
# Hosts


class Node:
    """Anything that owns a namespace: run commands and start programs in it."""

    def __init__(self, bed: "Bed", name: str, ns: str):
        self.bed = bed
        self.name = name
        self.ns = ns

    def run(self, argv: Union[str, Sequence[str]], *, input: Optional[str] = None,
            timeout: float = 30, check: bool = True) -> subprocess.CompletedProcess:
        """Runs a command here and waits for it (bounded). A string runs through sh -c."""
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        return run(["ip", "netns", "exec", self.ns, *argv], input=input, timeout=timeout,
                   check=check)

    def spawn(self, argv: Sequence[str], name: Optional[str] = None, *, stdin: bool = False,
              env: Optional[dict] = None, cwd: Optional[str] = None) -> Process:
        """Starts a program here in the background; see Process."""
        return self.bed.spawn(self, argv, name, stdin=stdin, env=env, cwd=cwd)

    def python(self, script: str, *args: str, timeout: float = 30,
               check: bool = True) -> subprocess.CompletedProcess:
        """Runs a Python script file here with the system interpreter."""
        return self.run([PYTHON, script, *args], timeout=timeout, check=check)

    def udp(self, *args: str, timeout: float = 30) -> dict:
        """Runs udp_tool.py here (see its doc) and returns its last JSON line."""
        result = self.run([PYTHON, UDP_TOOL, *args], timeout=timeout, check=False)
        lines = json_lines(result.stdout)
        if not lines:
            raise BedError(f"udp_tool {' '.join(args)}: no result; {result.stderr.strip()}")
        return lines[-1]

    def spawn_udp(self, *args: str, name: Optional[str] = None) -> Process:
        """Starts udp_tool.py here in the background."""
        return self.spawn([PYTHON, UDP_TOOL, *args], name or f"udp-{args[0]}")

    def wait_listening(self, port: int, timeout: float = 10.0, proto: str = "udp") -> None:
        """Waits until a socket here listens on the port (ss -l); `proto` "udp" or "tcp"."""
        flag = "-u" if proto == "udp" else "-t"
        wait_for(lambda: self.run(["ss", "-Hln", flag, f"sport = :{port}"],
                                  check=False).stdout.strip(),
                 timeout, 0.05, f"{proto} port {port} to listen in {self.name}")

    def link_info(self, ifname: str) -> dict:
        out = run(["ip", "-n", self.ns, "-j", "link", "show", "dev", ifname]).stdout
        return json.loads(out)[0]

    def set_loss(self, percent: float, direction: str = "both", ifname: Optional[str] = None):
        """Drops `percent` % of the IPv4 packets leaving ("egress"), entering ("ingress") or
        both ways through the interface, at random (nftables numgen; netem is not available).
        ARP is spared, so a lost ARP request never stalls a whole flow. 0 removes the loss."""
        ifname = ifname or self._loss_if()
        _apply_loss(self.ns, ifname, percent, direction)

    def _loss_if(self) -> str:
        return HOST_IF

    def __repr__(self):
        return f"<{type(self).__name__} {self.name} ns={self.ns}>"


class Host(Node):
    """A host with one interface eth0: on a site LAN (with `site`) or on the internet."""

    def __init__(self, bed, name, ns, ip: Optional[str], prefixlen: int, gateway: str,
                 site: Optional["Site"], mac: str):
        super().__init__(bed, name, ns)
        self.ifname = HOST_IF
        self.ip = ip
        self.prefixlen = prefixlen
        self.gateway = gateway
        self.site = site
        self.mac = mac


class BareHost(Host):
    """A layer-2 host for an emulated device: eth0 is up (promiscuous, IPv6 off) but has NO
    IPv4 address; the program that runs here owns its own MAC and IP through AF_PACKET and
    answers ARP itself. `ip` is the address reserved for it in the LAN plan (a port forward
    may point at it), `mac` the interface's address (the device may use another one)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.configured = False

    def assign_address(self) -> None:
        """Puts the reserved address on eth0 (with the default route): the host becomes a
        plain host, for tests of the bed itself that want a kernel UDP socket here."""
        if self.configured:
            return
        run(["ip", "-n", self.ns, "-batch", "-"], input=(
            f"addr add {self.ip}/{self.prefixlen} dev {HOST_IF}\n"
            f"route add default via {self.gateway}\n"))
        self.configured = True


class Router(Node):
    """A site's NAT router: wan0 on the internet bridge (or, behind a carrier-grade NAT, on the
    carrier's inside bridge), the LAN bridge br0 with the LAN gateway address. LAN hosts hang
    off br0 through veth ports p1, p2, ... `public_ip` is where the internet sees the site:
    wan_ip, or the carrier's address behind a carrier-grade NAT (`carrier`)."""

    def __init__(self, bed, site: "Site", ns, kind: str, wan_ip: str, lan: ipaddress.IPv4Network,
                 carrier: Optional["CarrierNat"] = None):
        super().__init__(bed, f"{site.name}-rtr", ns)
        self.site = site
        self.kind = kind
        self.wan_ip = wan_ip
        self.carrier = carrier
        self.public_ip = carrier.wan_ip if carrier is not None else wan_ip
        self.lan = lan
        self.lan_ip = str(lan.network_address + LAN_GATEWAY_HOST)
        self.wan_if = WAN_IF
        self.lan_if = LAN_BRIDGE
        self.lan_mac = ""
        self.wan_mac = ""
        self._next_port = 1

    def _loss_if(self) -> str:
        return WAN_IF

    def nft(self, ruleset: str) -> None:
        """Loads nftables text into the router (nft -f)."""
        run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=ruleset)

    def forward_udp(self, ports: Union[int, tuple], to_ip: str, to_port: Optional[int] = None):
        """Port forward: UDP arriving on wan0 at `ports` (a port or an inclusive (first, last)
        range) goes to to_ip (same port, or to_port). Evaluated before any full-cone map."""
        match = f"{ports[0]}-{ports[1]}" if isinstance(ports, tuple) else str(ports)
        target = f"{to_ip}:{to_port}" if to_port else to_ip
        run(["ip", "netns", "exec", self.ns, "nft", "insert", "rule", "ip", "nat", "prerouting",
             "iifname", WAN_IF, "udp", "dport", match, "dnat", "to", target])

    def flush_conntrack(self) -> None:
        """Forgets every NAT mapping and connection (between trials)."""
        if shutil.which("conntrack"):
            self.run(["conntrack", "-F"], check=False)
        else:  # without the tool: reloading the rules does not flush, so say so loudly
            raise BedError("conntrack is not installed")

    def conntrack(self) -> str:
        """The router's connection table as text (conntrack -L), for diagnostics."""
        return self.run(["conntrack", "-L"], check=False).stdout

    def ruleset(self) -> str:
        return self.run(["nft", "list", "ruleset"]).stdout


class CarrierNat(Node):
    """A carrier-grade NAT: wan0 on the internet bridge (198.18.1.N, numbered with the sites),
    the inside bridge br0 (100.64.N.1/24) where the home routers of its subscribers hang
    (`bed.add_site(..., behind=carrier)`, ports c1, c2, ...). Every subscriber shares its one
    public address. It keeps the port where it can and uses one mapping for all destinations
    (endpoint-independent, as carrier NATs must), lets in from the internet only what answers a
    flow it has seen, and with `hairpin` turns a subscriber's packet to its own public address
    back to the subscriber that holds that port, from the sender's public address and port."""

    def __init__(self, bed, name: str, ns: str, number: int, wan_ip: str,
                 inside: ipaddress.IPv4Network, hairpin: bool):
        super().__init__(bed, name, ns)
        self.number = number
        self.wan_ip = wan_ip
        self.public_ip = wan_ip
        self.inside = inside
        self.inside_ip = str(inside.network_address + CARRIER_GATEWAY_HOST)
        self.hairpin = hairpin
        self.wan_mac = mac_address(2, 1, number)
        self.inside_mac = mac_address(3, number, CARRIER_GATEWAY_HOST)
        self.subscribers: list = []
        self._next_port = 1

    def _loss_if(self) -> str:
        return WAN_IF

    def next_address(self) -> str:
        host = CARRIER_FIRST_SUBSCRIBER + len(self.subscribers)
        if host >= self.inside.num_addresses - 1:
            raise BedError(f"{self.name}: no inside address left")
        return str(self.inside.network_address + host)

    def flush_conntrack(self) -> None:
        Router.flush_conntrack(self)  # type: ignore[arg-type]

    def conntrack(self) -> str:
        return self.run(["conntrack", "-L"], check=False).stdout

    def ruleset(self) -> str:
        return self.run(["nft", "list", "ruleset"]).stdout


class Site:
    """A LAN behind a router: the PC, more hosts, devices (bare hosts)."""

    def __init__(self, bed: "Bed", name: str, number: int, lan: ipaddress.IPv4Network):
        self.bed = bed
        self.name = name
        self.number = number
        self.lan = lan
        self.router: Router = None  # type: ignore[assignment]
        self.pc: Host = None  # type: ignore[assignment]
        self.hosts: list = []
        self.devices: list = []
        self.relay: Optional[BareHost] = None  # the server's site only
        self.service_port: Optional[int] = None  # the server's site only
        self._next_host = LAN_PC_HOST
        self._next_device = LAN_DEVICE_HOST

    @property
    def prefixlen(self) -> int:
        return self.lan.prefixlen

    def address(self, host_number: int) -> str:
        return str(self.lan.network_address + host_number)

    def add_host(self, name: Optional[str] = None, ip: Optional[str] = None) -> Host:
        """A plain host with an address on this LAN (the PC is the first one)."""
        if ip is None:
            ip = self.address(self._next_host)
            self._next_host += 1
        name = name or f"h{len(self.hosts) + 1}"
        host = self.bed._add_lan_host(self, name, ip, bare=False)
        self.hosts.append(host)
        return host

    def add_device(self, name: Optional[str] = None, ip: Optional[str] = None) -> BareHost:
        """A bare host for an emulated device on this LAN; `ip` (default .100, .101, ...) is
        only reserved, not configured."""
        if ip is None:
            ip = self.address(self._next_device)
            self._next_device += 1
        name = name or f"dev{len(self.devices) + 1}"
        device = self.bed._add_lan_host(self, name, ip, bare=True)
        self.devices.append(device)
        return device

    def __repr__(self):
        return f"<Site {self.name} lan={self.lan} router={self.router.wan_ip}>"


def _apply_loss(ns: str, ifname: str, percent: float, direction: str) -> None:
    if direction not in ("both", "egress", "ingress"):
        raise ValueError(f"direction {direction!r}")
    if not 0 <= percent <= 100:
        raise ValueError(f"percent {percent}")
    table = f"loss_{ifname}"
    text = f"table netdev {table} {{}}\ndelete table netdev {table}\n"
    threshold = round(percent * 100)  # out of 10000
    if threshold > 0:
        # All of it: a plain drop (a draw below 10000 would be a constant nft refuses).
        draw = "" if threshold >= 10000 else f"numgen random mod 10000 < {threshold} "
        chains = []
        for hook in ("egress", "ingress"):
            if direction in (hook, "both"):
                chains.append(f"  chain {hook} {{ type filter hook {hook} device \"{ifname}\" "
                              f"priority 0; policy accept; "
                              f"meta protocol ip {draw}drop; }}")
        text += f"table netdev {table} {{\n" + "\n".join(chains) + "\n}\n"
    run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=text)


def carrier_ruleset(wan_ip: str, inside: ipaddress.IPv4Network, hairpin: bool) -> str:
    """nftables text for a carrier-grade NAT (see CarrierNat)."""
    w, i = f'"{WAN_IF}"', f'"{LAN_BRIDGE}"'
    pre, post = [], [f"oifname {w} masquerade"]
    if hairpin:
        # To the public address from inside: to the subscriber address and port that hold the
        # public port, and from the sender's own public address and port, so the answer comes
        # back the same way. Both follow the real mappings: a subscriber whose port was taken
        # (two home routers using one port) keeps working through its other public port.
        pre.append(f"iifname {i} ip daddr {wan_ip} dnat ip to udp dport map @subscribers")
        post.insert(0, f"oifname {i} ip saddr {inside} ct status dnat "
                       "snat ip to ip saddr . udp sport map @outward")
        post.insert(1, f"oifname {i} ip saddr {inside} ct status dnat snat to {wan_ip}")
    return "\n".join([
        "table ip nat {",
        "  map subscribers { type inet_service : ipv4_addr . inet_service; "
        "flags dynamic,timeout; timeout 5m; }",
        "  map outward { type ipv4_addr . inet_service : ipv4_addr . inet_service; "
        "flags dynamic,timeout; timeout 5m; }",
        "  chain prerouting { type nat hook prerouting priority dstnat; policy accept;",
        *[f"    {r}" for r in pre],
        "  }",
        "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;",
        *[f"    {r}" for r in post],
        "  }",
        # After source NAT: remember public port -> subscriber of every flow to the internet.
        "  chain learn { type filter hook postrouting priority srcnat + 10; policy accept;",
        f"    oifname {w} ct direction original meta l4proto udp "
        "update @subscribers { ct reply proto-dst : ct original ip saddr . ct original "
        "proto-src }",
        f"    oifname {w} ct direction original meta l4proto udp "
        "update @outward { ct original ip saddr . ct original proto-src : ct reply ip daddr . "
        "ct reply proto-dst }",
        "  }",
        "}",
        "table ip filter {",
        "  chain input { type filter hook input priority filter; policy accept;",
        f"    iifname {w} ct state established,related accept",
        f"    iifname {w} drop",
        "  }",
        "  chain forward { type filter hook forward priority filter; policy accept;",
        f"    iifname {w} ct state established,related accept",
        f"    iifname {w} drop",
        "  }",
        "}",
    ]) + "\n"


def router_ruleset(kind: str, wan_ip: str) -> str:
    """nftables text for a router kind (see ROUTER_KINDS and README.md)."""
    if kind not in ROUTER_KINDS:
        raise ValueError(f"unknown router kind {kind!r}; one of {sorted(ROUTER_KINDS)}")
    nat, firewall = ROUTER_KINDS[kind]
    w = f'"{WAN_IF}"'
    pre, post, extra_chains, sets = [], [], [], []
    if nat == "masquerade":
        post.append(f"oifname {w} masquerade")
    elif nat == "random":
        post.append(f"oifname {w} masquerade random,fully-random")
    elif nat in ("sequential", "sequential-wide"):
        # The NAT rule sees only the first packet of a flow: the counter counts new flows.
        step, count = ((1, SEQUENTIAL_PORT_COUNT) if nat == "sequential"
                       else (SEQUENTIAL_WIDE_STEP, SEQUENTIAL_WIDE_PORT_COUNT))
        elements = ", ".join(f"{i} : {SEQUENTIAL_FIRST_PORT + step * i}" for i in range(count))
        post.append(f"oifname {w} meta l4proto udp snat to {wan_ip} : "
                    f"numgen inc mod {count} map {{ {elements} }}")
        post.append(f"oifname {w} masquerade")
    elif nat == "addrrestricted":
        sets.append("map cone { type inet_service : ipv4_addr; flags dynamic,timeout; "
                    "timeout 5m; }")
        sets.append("set contacted { type inet_service . ipv4_addr; flags dynamic,timeout; "
                    "timeout 5m; }")
        # A new flow from outside reaches the LAN host of a public port only when that port
        # has sent to the flow's source address (any source port).
        pre.append(f"iifname {w} udp dport . ip saddr @contacted dnat to udp dport map @cone")
        post.append(f"oifname {w} masquerade")
        extra_chains.append(
            "chain cone_learn { type filter hook postrouting priority srcnat + 10; "
            f"policy accept; oifname {w} ct direction original meta l4proto udp "
            "update @cone { ct reply proto-dst : ct original ip saddr } "
            "update @contacted { ct reply proto-dst . ip daddr }; }")
    elif nat == "fullcone":
        sets.append("map fullcone { type inet_service : ipv4_addr; flags dynamic,timeout; "
                    "timeout 5m; }")
        pre.append(f"iifname {w} dnat to udp dport map @fullcone")
        post.append(f"oifname {w} masquerade")
        # After source NAT: remember public port -> LAN host of every outgoing UDP flow.
        extra_chains.append(
            "chain fullcone_learn { type filter hook postrouting priority srcnat + 10; "
            f"policy accept; oifname {w} ct direction original meta l4proto udp "
            "update @fullcone { ct reply proto-dst : ct original ip saddr }; }")
    lines = ["table ip nat {"]
    lines += [f"  {s}" for s in sets]
    lines.append("  chain prerouting { type nat hook prerouting priority dstnat; policy accept;")
    lines += [f"    {r}" for r in pre]
    lines.append("  }")
    lines.append("  chain postrouting { type nat hook postrouting priority srcnat; "
                 "policy accept;")
    lines += [f"    {r}" for r in post]
    lines.append("  }")
    lines += [f"  {c}" for c in extra_chains]
    lines.append("}")
    if firewall:
        # Bridged LAN traffic passes these hooks too (bridge-nf-call-iptables): match on wan0.
        lines += [
            "table ip filter {",
            "  chain input { type filter hook input priority filter; policy accept;",
            f"    iifname {w} ct state established,related accept",
            f"    iifname {w} drop",
            "  }",
            "  chain forward { type filter hook forward priority filter; policy accept;",
            f"    iifname {w} ct state established,related accept",
            f"    iifname {w} ct status dnat accept",
            f"    iifname {w} drop",
            "  }",
            "}",
        ]
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------------------------
# The bed


class Bed:
    """An emulated internet with sites. Use as a context manager:

        with Bed() as bed:
            a = bed.add_site("a")                  # home router, PC, LAN 192.168.N.0/24
            srv = bed.add_server_site()            # forwards 7002 -> PC, 14367-14398 -> relay
            stun = bed.add_internet_host("stun")
            p = a.pc.spawn(["prog", "--flag"], "prog")
    """

    def __init__(self, prefix: Optional[str] = None, *, keep_logs: Optional[bool] = None,
                 checksum_offload: bool = False):
        """checksum_offload=False turns transmit checksum offload off on every interface the
        bed creates, so frames arrive with complete UDP checksums (what raw-socket readers
        expect). keep_logs (default: $BRISEL_NETBED_KEEP_LOGS) keeps the log directory."""
        _install_cleanup_handlers()
        reap_stale_beds()
        existing = _list_netns()
        while prefix is None or any(ns.startswith(prefix + "-") for ns in existing):
            prefix = "nb" + secrets.token_hex(3)[:5]
        self.prefix = prefix
        self.keep_logs = (os.environ.get("BRISEL_NETBED_KEEP_LOGS", "") not in ("", "0")
                          if keep_logs is None else keep_logs)
        self.checksum_offload = checksum_offload
        self.log_dir = tempfile.mkdtemp(prefix=f"brisel-netbed-{prefix}-")
        self.namespaces: list = []
        self.processes: list = []
        self.sites: list = []
        self.internet_hosts: list = []
        self.carriers: list = []
        self._closed = False
        self._site_number = 0
        self._registry = os.path.join(_registry_dir(), prefix)
        with open(self._registry, "w") as f:
            f.write(f"{os.getpid()} {_process_start_time(os.getpid())}\n")
        _open_beds.append(self)
        try:
            self.internet = self._add_namespace("inet")
            self.isp_ip = ISP_ADDRESS
            self._configure(self.internet, [
                f"link add {LAN_BRIDGE} address {mac_address(0, 0, 1)} type bridge "
                "mcast_snooping 0",
                f"addr add {ISP_ADDRESS}/{INTERNET_NET.prefixlen} dev {LAN_BRIDGE}",
                f"link set {LAN_BRIDGE} up",
            ])
        except BaseException:
            self.close()
            raise

    # -- context management

    def __enter__(self) -> "Bed":
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            text = self.describe_processes()
            if text:
                print(text, file=sys.stderr)
        self.close()
        return False

    def close(self) -> None:
        """Stops every process and deletes every namespace of the bed. Idempotent."""
        if self._closed:
            return
        self._closed = True
        for p in self.processes:  # SIGTERM to all first, then wait for each
            p.close_stdin()
            p.signal(signal.SIGTERM)
        for p in self.processes:
            p.stop()
        _delete_namespaces(reversed(self.namespaces))
        try:
            os.unlink(self._registry)
        except OSError:
            pass
        if self.keep_logs:
            print(f"netbed {self.prefix}: logs kept in {self.log_dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.log_dir, ignore_errors=True)
        if self in _open_beds:
            _open_beds.remove(self)

    def describe_processes(self) -> str:
        return "\n".join(t for t in (p.tail() for p in self.processes) if t)

    # -- building

    # Building costs a process start per command, which is what a bed's set-up time is made
    # of: each host is one `ip netns add`, one `ip -batch` in the namespace that holds the
    # other end of its link, and one shell script in its own namespace.

    def _add_namespace(self, role: str) -> str:
        if self._closed:
            raise BedError("the bed is closed")
        ns = f"{self.prefix}-{role}"
        with open(self._registry, "a") as f:  # recorded first: a crash now still reaps it
            f.write(ns + "\n")
        run(["ip", "netns", "add", ns])
        self.namespaces.append(ns)
        return ns

    def _configure(self, ns: str, ip_lines: Sequence[str], sysctls: Optional[dict] = None,
                   offload_off: Sequence[str] = (), nft: Optional[str] = None) -> None:
        """Sets up a new namespace in one shell: IPv6 off, lo up, the `ip` commands (batch),
        checksum offload off on the given interfaces, an nftables ruleset."""
        settings = {"net/ipv6/conf/all/disable_ipv6": 1,
                    "net/ipv6/conf/default/disable_ipv6": 1}
        settings.update(sysctls or {})
        lines = ["set -e"]
        lines += [f"echo {v} > /proc/sys/{k}" for k, v in settings.items()]
        lines += ["ip -batch - <<'__IP__'", "link set lo up", *ip_lines, "__IP__"]
        if not self.checksum_offload:
            lines += [f"ethtool -K {i} tx off >/dev/null 2>&1 || true" for i in offload_off]
        if nft:
            lines += ["nft -f - <<'__NFT__'", nft.rstrip("\n"), "__NFT__"]
        run(["ip", "netns", "exec", ns, "sh", "-c", "\n".join(lines) + "\n"])

    def _link(self, hub_ns: str, hub_port: str, ns: str, ifname: str, mac: str) -> None:
        """A veth from bridge br0 in hub_ns (port hub_port) to a new interface in ns."""
        run(["ip", "-n", hub_ns, "-batch", "-"], input=(
            f"link add name {hub_port} type veth peer name {ifname} address {mac} netns {ns}\n"
            f"link set {hub_port} master {LAN_BRIDGE} up\n"))

    def _check_name(self, name: str, taken: Iterable[str]) -> None:
        if not _NAME_RE.match(name):
            raise ValueError(f"name {name!r}: 1-12 characters a-z0-9, starting with a letter")
        if name in taken:
            raise ValueError(f"name {name!r} is used already")

    def _all_names(self) -> set:
        names = {s.name for s in self.sites} | {h.name for h in self.internet_hosts}
        return names | {c.name for c in self.carriers} | {"inet"}

    def _next_router_number(self) -> int:
        """Sites and carrier NATs share the numbers of the routers' WAN addresses."""
        self._site_number += 1
        if self._site_number > 250:
            raise BedError("too many sites")
        return self._site_number

    def add_carrier_nat(self, name: str = "cgn", hairpin: bool = True) -> CarrierNat:
        """A carrier-grade NAT on the internet (see CarrierNat); home routers go behind it with
        add_site(..., behind=it)."""
        self._check_name(name, self._all_names())
        number = self._next_router_number()
        ns = self._add_namespace(name)
        wan_ip = str(ipaddress.IPv4Address(ROUTER_WAN_BASE) + number)
        inside = ipaddress.IPv4Network(CARRIER_INSIDE_TEMPLATE.format(n=number))
        c = CarrierNat(self, name, ns, number, wan_ip, inside, hairpin)
        self.carriers.append(c)
        self._link(self.internet, f"r{number}", ns, WAN_IF, c.wan_mac)
        self._configure(ns, [
            f"addr add {wan_ip}/{INTERNET_NET.prefixlen} dev {WAN_IF}",
            f"link set {WAN_IF} up",
            f"link add {LAN_BRIDGE} address {c.inside_mac} type bridge mcast_snooping 0",
            f"addr add {c.inside_ip}/{inside.prefixlen} dev {LAN_BRIDGE}",
            f"link set {LAN_BRIDGE} up",
            f"route add default via {ISP_ADDRESS}",
        ], sysctls={"net/ipv4/ip_forward": 1, "net/ipv4/conf/all/send_redirects": 0,
                    "net/ipv4/conf/default/send_redirects": 0},
            offload_off=[WAN_IF, LAN_BRIDGE], nft=carrier_ruleset(wan_ip, inside, hairpin))
        return c

    def add_site(self, name: Optional[str] = None, router: str = HOME,
                 lan: Optional[str] = None, pc: bool = True,
                 behind: Optional[CarrierNat] = None) -> Site:
        """A site: a router of the given kind with its LAN, and (pc=True) the PC at .10.
        lan defaults to 192.168.N.0/24 for the site's number N (1, 2, ...); two sites may
        name the same LAN. With `behind` (add_carrier_nat) the router's wan0 sits on the
        carrier's inside network instead of the internet: two layers of NAT."""
        if router not in ROUTER_KINDS:
            raise ValueError(f"unknown router kind {router!r}; one of {sorted(ROUTER_KINDS)}")
        number = self._next_router_number()
        name = name or f"s{number}"
        self._check_name(name, self._all_names())
        network = ipaddress.IPv4Network(lan or LAN_TEMPLATE.format(n=number))
        site = Site(self, name, number, network)
        ns = self._add_namespace(f"{name}-rtr")
        if behind is None:
            wan_ip = str(ipaddress.IPv4Address(ROUTER_WAN_BASE) + number)
            wan_prefix, upstream, hub_ns, hub_port = (INTERNET_NET.prefixlen, ISP_ADDRESS,
                                                      self.internet, f"r{number}")
        else:
            wan_ip = behind.next_address()
            wan_prefix, upstream, hub_ns = behind.inside.prefixlen, behind.inside_ip, behind.ns
            hub_port = f"c{behind._next_port}"
            behind._next_port += 1
        r = Router(self, site, ns, router, wan_ip, network, carrier=behind)
        # Fixed MACs; the bridge's especially: a bridge would otherwise take over its ports'
        # lowest MAC and change it as hosts are added.
        r.lan_mac = mac_address(1, number, LAN_GATEWAY_HOST)
        r.wan_mac = mac_address(2, 1, number)
        site.router = r
        self.sites.append(site)
        if behind is not None:
            behind.subscribers.append(site)
        self._link(hub_ns, hub_port, ns, WAN_IF, r.wan_mac)
        self._configure(ns, [
            f"addr add {wan_ip}/{wan_prefix} dev {WAN_IF}",
            f"link set {WAN_IF} up",
            f"link add {LAN_BRIDGE} address {r.lan_mac} type bridge mcast_snooping 0",
            f"addr add {r.lan_ip}/{network.prefixlen} dev {LAN_BRIDGE}",
            f"link set {LAN_BRIDGE} up",
            f"route add default via {upstream}",
        ], sysctls={"net/ipv4/ip_forward": 1}, offload_off=[WAN_IF, LAN_BRIDGE],
            nft=router_ruleset(router, wan_ip))
        if pc:
            site.pc = site.add_host("pc")
        return site

    def add_server_site(self, name: str = "server", router: str = HOME,
                        lan: Optional[str] = None, service_port: int = SERVICE_PORT,
                        relay_ports: tuple = RELAY_PORTS,
                        relay_ip: Optional[str] = None) -> Site:
        """The rendezvous server's site: a site whose router forwards UDP service_port to the
        PC (site.pc, also site.server) and relay_ports to the relay device, a bare host
        (site.relay, reserved address .100 unless relay_ip)."""
        site = self.add_site(name, router=router, lan=lan)
        site.server = site.pc  # type: ignore[attr-defined]
        site.relay = site.add_device("relay", ip=relay_ip)
        site.service_port = service_port
        site.router.forward_udp(service_port, site.pc.ip)
        site.router.forward_udp(tuple(relay_ports), site.relay.ip)
        return site

    def _add_lan_host(self, site: Site, name: str, ip: str, bare: bool) -> Host:
        self._check_name(name, {h.name for h in site.hosts + site.devices})
        if ipaddress.IPv4Address(ip) not in site.lan:
            raise ValueError(f"{ip} is not in {site.lan}")
        r = site.router
        ns = self._add_namespace(f"{site.name}-{name}")
        port = f"p{r._next_port}"
        r._next_port += 1
        mac = mac_address(1, site.number, int(ipaddress.IPv4Address(ip)) & 0xFF,
                          0x80 if bare else 0)
        self._link(r.ns, port, ns, HOST_IF, mac)
        lines = [f"link set {HOST_IF} up"]
        if bare:
            lines.append(f"link set {HOST_IF} promisc on")
        else:
            lines += [f"addr add {ip}/{site.prefixlen} dev {HOST_IF}",
                      f"route add default via {r.lan_ip}"]
        self._configure(ns, lines, offload_off=[HOST_IF])
        cls = BareHost if bare else Host
        return cls(self, name, ns, ip, site.prefixlen, r.lan_ip, site, mac)

    def add_internet_host(self, name: Optional[str] = None) -> Host:
        """A plain host with a public address 198.18.2.N on the internet bridge."""
        number = len(self.internet_hosts) + 1
        name = name or f"net{number}"
        self._check_name(name, self._all_names())
        ns = self._add_namespace(name)
        ip = str(ipaddress.IPv4Address(HOST_BASE) + number)
        mac = mac_address(2, 2, number)
        self._link(self.internet, f"h{number}", ns, HOST_IF, mac)
        self._configure(ns, [
            f"addr add {ip}/{INTERNET_NET.prefixlen} dev {HOST_IF}",
            f"link set {HOST_IF} up",
            f"route add default via {ISP_ADDRESS}",
        ], offload_off=[HOST_IF])
        host = Host(self, name, ns, ip, INTERNET_NET.prefixlen, ISP_ADDRESS, None, mac)
        self.internet_hosts.append(host)
        return host

    # -- programs

    def spawn(self, where: Union[Node, str], argv: Sequence[str], name: Optional[str] = None,
              *, stdin: bool = False, env: Optional[dict] = None,
              cwd: Optional[str] = None) -> Process:
        """Starts argv in a host's (or a namespace's) namespace; see Process."""
        if self._closed:
            raise BedError("the bed is closed")
        ns = where.ns if isinstance(where, Node) else where
        base = name or os.path.basename(argv[0])
        base = re.sub(r"[^A-Za-z0-9_.-]", "_", base)
        label = f"{getattr(where, 'name', ns)}-{base}"
        taken = {p.name for p in self.processes}
        unique, n = label, 1
        while unique in taken:
            n += 1
            unique = f"{label}.{n}"
        p = Process(self, ns, argv, unique, stdin, env, cwd)
        self.processes.append(p)
        return p

    def start_stun(self, host: Host, port: int = 3478) -> Process:
        """coturn as a STUN-only server on an internet host; returns when it listens."""
        turnserver = shutil.which("turnserver") or "/usr/bin/turnserver"
        p = host.spawn([turnserver, "-n", "--no-cli", "--no-tls", "--no-dtls",
                        f"--listening-ip={host.ip}", f"--relay-ip={host.ip}",
                        f"--listening-port={port}", "--stun-only", "--no-multicast-peers",
                        "--log-file=stdout", "--simple-log",
                        f"--pidfile={os.path.join(self.log_dir, host.name + '-turn.pid')}"],
                       "turnserver")

        try:
            host.wait_listening(port, 10)
        except TimeoutError as e:
            raise BedError(f"turnserver does not listen: {p.tail()}") from e
        return p

    def wait_for(self, predicate: Callable[[], object], timeout: float,
                 interval: float = 0.02, what: str = "condition"):
        return wait_for(predicate, timeout, interval, what)


# --------------------------------------------------------------------------------------------
# One lost datagram: a router rule that drops the first rendezvous datagram of one kind


# Where a dropped datagram travels, seen from its router: into the site from the internet, or
# out of the site to the internet.
INBOUND = "in"
OUTBOUND = "out"
_drop_numbers = iter(range(1, 1_000_000))


class OneDrop:
    """A rule in a router that drops exactly one rendezvous datagram: the first of its kind
    (magic 'p','r' and the opcode, optionally its UDP payload length) that passes the router
    in its direction after the router's own firewall has let it through, so the dropped one is
    always a datagram that would have arrived. The rule fires once: a one-element set remembers
    that it did, and every later datagram of the kind passes. Two counters show what happened:
    `hits()` (dropped: 0 or 1) and `seen()` (every datagram of the kind, the dropped one too).
    With drop=False the rule only counts (count_datagrams).
    `remove()` takes the rule out of the router (the bed's teardown does it anyway)."""

    def __init__(self, router: "Router", opcode: str, direction: str,
                 length: Optional[int] = None, drop: bool = True):
        if direction not in (INBOUND, OUTBOUND):
            raise ValueError(f"direction {direction!r}: {INBOUND!r} or {OUTBOUND!r}")
        if len(opcode) != 1:
            raise ValueError(f"opcode {opcode!r}: one character")
        self.router = router
        self.opcode = opcode
        self.direction = direction
        self.length = length
        self.table = f"drop_once_{next(_drop_numbers)}"
        side = f'iifname "{WAN_IF}"' if direction == INBOUND else f'oifname "{WAN_IF}"'
        # The UDP payload starts 64 bits into the transport header: 'p', 'r', the opcode.
        match = (f"{side} meta l4proto udp "
                 f"@th,64,24 0x{ord('p'):02x}{ord('r'):02x}{ord(opcode):02x}")
        if length is not None:
            match += f" udp length {length + 8}"
        # Priority filter + 10: after the router's firewall (filter), before its source NAT.
        router.nft(
            f"table ip {self.table} {{\n"
            "  counter seen {}\n"
            "  counter hits {}\n"
            "  set fired { type inet_proto; size 1; flags dynamic; }\n"
            "  chain pass { type filter hook forward priority filter + 10; policy accept;\n"
            f"    {match} counter name \"seen\"\n"
            + (f"    {match} meta l4proto != @fired add @fired {{ meta l4proto }} "
               "counter name \"hits\" drop\n" if drop else "")
            + "  }\n"
            "}\n")

    def _count(self, name: str) -> int:
        out = self.router.run(["nft", "-j", "list", "counter", "ip", self.table, name]).stdout
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                return int(item["counter"]["packets"])
        raise BedError(f"no counter {name} in {self.table}")

    def hits(self) -> int:
        """Datagrams dropped: 0 before the first of the kind came, 1 after."""
        return self._count("hits")

    def seen(self) -> int:
        """Datagrams of the kind that reached the rule, the dropped one included."""
        return self._count("seen")

    def remove(self) -> None:
        self.router.run(["nft", "delete", "table", "ip", self.table], check=False)

    def __repr__(self):
        size = f" of {self.length} bytes" if self.length is not None else ""
        return f"<OneDrop {self.opcode!r}{size} {self.direction} {self.router.name}>"


def drop_once(router: "Router", opcode: str, direction: str,
              length: Optional[int] = None) -> OneDrop:
    """Drops the first rendezvous datagram with `opcode` (and, if given, a UDP payload of
    `length` bytes) that passes `router` INBOUND (from the internet into the site) or OUTBOUND;
    see OneDrop."""
    return OneDrop(router, opcode, direction, length)


def count_datagrams(router: "Router", opcode: str, direction: str,
                    length: Optional[int] = None) -> OneDrop:
    """The same rule without the drop: only `seen()` counts (`hits()` stays 0)."""
    return OneDrop(router, opcode, direction, length, drop=False)


def install_cleanup_handlers() -> None:
    """Sets up the beds' clean-up (at exit and on SIGTERM, SIGINT, SIGHUP) now. A program that
    builds its beds in other threads calls it first from its main thread, the only one that may
    set signal handlers."""
    _install_cleanup_handlers()


# --------------------------------------------------------------------------------------------
# Outages: a site's internet line cut, a home router rebooted


def cut_wan(router: Router) -> None:
    """Cuts the site's internet line outside the router, as a dead DSL line or a pulled cable
    to the modem does: every frame through wan0 is dropped both ways (ARP too), before the
    router's rules see it inbound and after its NAT outbound. The router itself keeps its
    address, routes and connection table; restore_wan() puts the line back."""
    text = "table netdev wan_cut {}\ndelete table netdev wan_cut\ntable netdev wan_cut {\n"
    for hook in ("ingress", "egress"):
        text += (f"  chain {hook} {{ type filter hook {hook} device \"{WAN_IF}\" priority -500; "
                 "policy drop; }\n")
    router.nft(text + "}\n")


def restore_wan(router: Router) -> None:
    """Puts back the line that cut_wan() took away."""
    router.nft("table netdev wan_cut {}\ndelete table netdev wan_cut\n")


# Where a rebooted home router maps its LAN's UDP flows: a range that holds no port the programs
# bind (the engine ports, the service and relay ports, the devices' ports), so every flow gets a
# new public port.
REBOOT_PORTS = (20000, 29999)


def reboot_router(router: Router, ports: tuple = REBOOT_PORTS) -> None:
    """A home router (kind HOME or MASQUERADE) that reboots: its line goes away (cut_wan; it
    stays away until restore_wan(), the router being up again), it forgets every connection and
    NAT mapping (conntrack flushed) and from now on maps UDP flows to new public ports, chosen
    at random from `ports` (an inclusive range), still one mapping per LAN address and port for
    every destination: a router whose port choice does not survive a reboot. Other kinds are
    not rebooted here."""
    if ROUTER_KINDS[router.kind][0] != "masquerade":
        raise ValueError(f"{router.kind}: only a masquerading router can be rebooted here")
    cut_wan(router)
    w = f'"{WAN_IF}"'
    router.nft("flush chain ip nat postrouting\n"
               f"add rule ip nat postrouting oifname {w} meta l4proto udp "
               f"masquerade to :{ports[0]}-{ports[1]}\n"
               f"add rule ip nat postrouting oifname {w} masquerade\n")
    router.flush_conntrack()
