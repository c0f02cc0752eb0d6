#!/usr/bin/env python3
"""Checks of the Debian package of the Brisel programs.

  test_package.py contents --build-dir B
      makes the .deb of build tree B with cpack (prefix /usr, in a temporary folder), checks its
      control data, unpacks it with dpkg -x and checks what it holds: the files, every
      program's --version and --help, the desktop entries (desktop-file-validate), the systemd
      units (systemd-analyze verify, systemctl enable), and the server service run the way its
      unit runs it: in a network namespace of its own, with no display, the console FIFO opened
      read-write as its stdin; a site logs in to it over UDP.

  test_package.py clean-root --build-dir B
      the same checks on the .deb that cpack left in B (./run package), installed with apt-get
      into a clean Debian root made by debootstrap, so that its dependencies come from Debian's
      packages; the programs run inside that root. Then the package is purged. The bootstrapped
      root is kept as a tarball in B/package-test/ for the next run.

What the package must hold (version, programs, windows) comes from B/package-expectations.json,
written when B was configured. Exits 77 when the checks cannot run here (not root, no network
namespaces, no dpkg-deb; 1 instead with BRISEL_REQUIRE_ALL=1), 1 when a check fails.
"""

from __future__ import annotations

import argparse
import configparser
import glob
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Callable, Optional

SKIP = 77
PREFIX = "/usr"
UNIT_DIR = "usr/lib/systemd/system"
HELPER_DIR = "usr/lib/brisel"
DOC_DIR = "usr/share/doc/brisel"
SERVICE_PORT = 7010  # the port the service check sets through BRISEL_SERVER_PORT


class Skip(Exception):
    pass


class Checks:
    """Collects the results: every check prints one line; failures are counted, not fatal."""

    def __init__(self) -> None:
        self.passed = 0
        self.failed = 0

    def ok(self, condition: bool, what: str, detail: str = "") -> bool:
        if condition:
            self.passed += 1
            print(f"ok: {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAILED: {what}" + (f"\n  {detail}" if detail else ""), flush=True)
        return condition

    def equal(self, got, want, what: str) -> bool:
        return self.ok(got == want, what, f"got {got!r}, want {want!r}")


def run(cmd: list[str], timeout: float = 120, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


# --- The package's control data ------------------------------------------------------------

def check_control(checks: Checks, deb: Path, exp: dict) -> None:
    fields = {}
    for line in run(["dpkg-deb", "--field", str(deb)]).stdout.splitlines():
        if line and not line[0].isspace() and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    checks.equal(fields.get("Package"), "brisel", "package name")
    checks.equal(fields.get("Version"), exp["version"], "package version")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    checks.equal(fields.get("Architecture"), arch, "package architecture")
    checks.ok("@" in fields.get("Maintainer", ""), "package maintainer", fields.get("Maintainer", ""))
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    for package in ["libc6", "libstdc++6"]:
        checks.ok(package in depends, f"Depends names {package}", fields.get("Depends", ""))
    if exp["windows"]:
        for package in ["libqt6widgets6", "qt6-qpa-plugins"]:
            checks.ok(package in depends, f"Depends names {package} (the windows)",
                      fields.get("Depends", ""))
    info = run(["dpkg-deb", "--info", str(deb)]).stdout
    for script in ["postinst", "prerm", "postrm"]:
        checks.ok(f" {script} " in info, f"maintainer script {script}")


# --- The files ------------------------------------------------------------------------------

def package_files(deb: Path) -> list[str]:
    """The paths the package holds, relative ("usr/bin/..."), directories left out."""
    files = []
    for line in run(["dpkg-deb", "--contents", str(deb)]).stdout.splitlines():
        parts = line.split(None, 5)
        if len(parts) == 6 and not parts[0].startswith("d"):
            files.append(parts[5].split(" -> ")[0].removeprefix("./"))
    return files


def check_files(checks: Checks, root: Path, files: list[str], exp: dict) -> None:
    outside = [f for f in files if not f.startswith("usr/")]
    checks.ok(not outside, "every file of the package is under /usr", str(outside))
    for program in exp["programs"]:
        path = root / "usr/bin" / program
        checks.ok(path.is_file() and os.access(path, os.X_OK), f"usr/bin/{program}")
    expected = [f"{DOC_DIR}/README.md", f"{DOC_DIR}/operating.md"]
    if "Brisel_Server" in exp["programs"]:
        expected += [f"{UNIT_DIR}/brisel-server.service", f"{UNIT_DIR}/brisel-server.socket",
                     f"{HELPER_DIR}/brisel-server-port", f"{DOC_DIR}/server.md"]
    if "brisel-device" in exp["programs"]:
        expected.append(f"{DOC_DIR}/device.md")
    for window in exp["windows"]:
        expected += [f"usr/share/applications/brisel-{window}.desktop",
                     f"usr/share/icons/hicolor/scalable/apps/brisel-{window}.svg"]
    if exp["windows"]:
        expected.append(f"{HELPER_DIR}/brisel-desktop-start")
    for relative in expected:
        checks.ok((root / relative).is_file(), relative)
    for script in ["brisel-server-port", "brisel-desktop-start"]:
        path = root / HELPER_DIR / script
        if path.exists():
            checks.ok(os.access(path, os.X_OK), f"{script} is executable")
    for window in ["server", "client"]:
        entry = root / f"usr/share/applications/brisel-{window}.desktop"
        checks.ok(entry.exists() == (window in exp["windows"]),
                  f"desktop entry of the {window} window only with the window")
    # Paths written into the installed files are the package's, never the build tree's.
    for relative in files:
        path = root / relative
        if path.is_file() and path.suffix in ("", ".service", ".socket", ".desktop"):
            data = path.read_bytes()
            if b"\0" in data[:4096]:
                continue  # a program
            text = data.decode(errors="replace")
            checks.ok("@BRISEL_" not in text and "/build" not in text,
                      f"{relative} names installed paths only")


# --- Where the programs run ---------------------------------------------------------------

class Box:
    """The installed files and a way to run them: the unpacked package run from the host
    (contents), or a Debian root with the package installed, run with chroot (clean-root).
    Paths given to it are the ones the programs see (/usr/bin/...)."""

    def __init__(self, root: Path, chroot: bool) -> None:
        self.root = root
        self.chroot = chroot

    def host(self, path: str) -> Path:
        return self.root / path.lstrip("/")

    def command(self, cmd: list[str], cwd: Optional[str] = None, proc: bool = False) -> list[str]:
        if self.chroot:
            if cwd:
                cmd = ["sh", "-c", f'cd "{cwd}" && exec "$@"', "sh"] + cmd
            if proc:  # /proc in a mount namespace of its own: it goes away with the command
                return (["unshare", "--mount", "--", "chroot", str(self.root), "sh", "-c",
                         'mount -t proc proc /proc && exec "$@"', "sh"] + cmd)
            return ["chroot", str(self.root)] + cmd
        if cmd[0].startswith("/usr/"):
            cmd = [str(self.host(cmd[0]))] + cmd[1:]
        if cwd:
            cmd = ["sh", "-c", f'cd "{self.host(cwd)}" && exec "$@"', "sh"] + cmd
        return cmd

    def run(self, cmd: list[str], env: Optional[dict] = None, cwd: Optional[str] = None,
            timeout: float = 60, proc: bool = False) -> subprocess.CompletedProcess:
        return run(self.command(cmd, cwd, proc), env=env, timeout=timeout)


def base_env() -> dict:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


# --- The programs ---------------------------------------------------------------------------

def check_programs(checks: Checks, box: Box, exp: dict) -> None:
    for program in exp["programs"]:
        path = f"{PREFIX}/bin/{program}"
        r = box.run([path, "--version"], env=base_env())
        checks.ok(r.returncode == 0 and r.stdout == f"{program} {exp['version']}\n",
                  f"{program} --version", f"status {r.returncode}, {r.stdout!r} {r.stderr!r}")
        r = box.run([path, "--help"], env=base_env())
        words = ["--help", "--version"]
        if program in ("Brisel_Server", "Brisel_Client"):
            words.append("--headless")
        if program == "Brisel_Server":
            words.append("--start")
        if program == "brisel-device":
            words += ["--interface", "--ip", "--query"]
        missing = [w for w in words if w not in r.stdout]
        checks.ok(r.returncode == 0 and r.stdout.startswith(f"Usage: {program}") and not missing,
                  f"{program} --help", f"status {r.returncode}, missing {missing}: {r.stdout[:300]!r}")
        r = box.run([path, "--no-such-option"], env=base_env())
        checks.ok(r.returncode == 2 and "--no-such-option" in r.stderr,
                  f"{program} refuses an unknown option", f"{r.returncode} {r.stderr!r}")


# --- Desktop entries ------------------------------------------------------------------------

def desktop_fields(path: Path) -> dict:
    parser = configparser.RawConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return dict(parser["Desktop Entry"])


def check_desktop(checks: Checks, box: Box, exp: dict) -> None:
    root = box.root
    validate = shutil.which("desktop-file-validate")
    for window in exp["windows"]:
        entry = root / f"usr/share/applications/brisel-{window}.desktop"
        if validate:
            r = run([validate, str(entry)])
            checks.ok(r.returncode == 0 and not r.stdout.strip(),
                      f"desktop-file-validate brisel-{window}.desktop", r.stdout + r.stderr)
        else:
            print("note: desktop-file-validate missing (package desktop-file-utils)")
        fields = desktop_fields(entry)
        program = "Brisel_Server" if window == "server" else "Brisel_Client"
        exec_words = shlex.split(fields.get("Exec", ""))
        checks.ok(len(exec_words) == 2 and exec_words[1] == program and
                  (root / exec_words[0].lstrip("/")).is_file(),
                  f"brisel-{window}.desktop Exec runs {program} through an installed starter",
                  fields.get("Exec", ""))
        checks.equal(fields.get("TryExec"), f"{PREFIX}/bin/{program}", f"brisel-{window}.desktop TryExec")
        icon = root / f"usr/share/icons/hicolor/scalable/apps/{fields.get('Icon')}.svg"
        try:
            svg = ElementTree.parse(icon).getroot().tag
        except (OSError, ElementTree.ParseError) as e:
            svg = str(e)
        checks.equal(svg, "{http://www.w3.org/2000/svg}svg", f"brisel-{window}.desktop icon is an SVG")
    if exp["windows"] and box.chroot:
        # The starter runs the program in the user's settings folder (there: server.txt). It
        # names the installed program, so it runs only where the package is installed.
        program = "Brisel_Server" if "server" in exp["windows"] else "Brisel_Client"
        folder = "brisel-server" if program == "Brisel_Server" else "brisel-client"
        starter = f"{PREFIX}/lib/brisel/brisel-desktop-start"
        r = box.run(["sh", "-c", f'{starter} {program} --version && cd "$HOME/.config/{folder}" && pwd'],
                    env=dict(base_env(), HOME="/tmp/desktop-home"))
        checks.ok(r.returncode == 0 and r.stdout.startswith(f"{program} ") and
                  r.stdout.rstrip().endswith(f"/tmp/desktop-home/.config/{folder}"),
                  "brisel-desktop-start runs the program in ~/.config/<program>", r.stdout + r.stderr)
        r = box.run([starter, "ls"], env=base_env())
        checks.ok(r.returncode == 2 and "usage" in r.stderr, "brisel-desktop-start refuses other programs")


# --- systemd units --------------------------------------------------------------------------

def unit_fields(path: Path) -> dict[str, dict[str, list[str]]]:
    sections: dict[str, dict[str, list[str]]] = {}
    current = None
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def check_units(checks: Checks, box: Box) -> None:
    root = box.root
    service_path = root / UNIT_DIR / "brisel-server.service"
    socket_path = root / UNIT_DIR / "brisel-server.socket"
    service = unit_fields(service_path)
    sock = unit_fields(socket_path)
    s = service.get("Service", {})
    checks.ok(any(w.endswith("/Brisel_Server --headless --start $BRISEL_SERVER_METRICS")
                  for w in s.get("ExecStart", [])),
              "the service runs Brisel_Server --headless --start (and the metrics options)",
              str(s.get("ExecStart")))
    checks.equal(s.get("Type"), ["notify"], "the service tells systemd when it is ready")
    checks.ok(bool(s.get("WatchdogSec")), "the service has a watchdog", str(s.get("WatchdogSec")))
    checks.equal(s.get("StateDirectory"), ["brisel-server"], "the service has a state directory")
    checks.equal(s.get("WorkingDirectory"), ["%S/brisel-server"], "the service runs in it")
    checks.equal(s.get("Restart"), ["on-failure"], "the service restarts on failure")
    checks.equal(s.get("StandardInput"), ["socket"], "stdin is the console FIFO")
    checks.equal(s.get("StandardOutput"), ["journal"], "stdout goes to the journal, not the FIFO")
    checks.ok("brisel-server.socket" in " ".join(service.get("Unit", {}).get("Requires", [])),
              "the service requires its socket")
    checks.equal(service.get("Install", {}).get("WantedBy"), ["multi-user.target"], "WantedBy")
    checks.equal(sock.get("Socket", {}).get("ListenFIFO"), ["/run/brisel-server/console"],
                 "the console FIFO")
    checks.equal(sock.get("Socket", {}).get("SocketMode"), ["0600"], "the FIFO is root's only")

    if box.chroot:
        # systemd is installed in the clean root next to the package: verify there.
        r = box.run(["systemd-analyze", "verify", f"/{UNIT_DIR}/brisel-server.service",
                     f"/{UNIT_DIR}/brisel-server.socket"], proc=True)
    elif shutil.which("systemd-analyze"):
        # The unpacked programs are not where the units say: verify copies that name them.
        with tempfile.TemporaryDirectory(prefix="brisel-units-") as units:
            for unit in [service_path, socket_path]:
                text = unit.read_text().replace("=/usr/", f"={root}/usr/")
                (Path(units) / unit.name).write_text(text)
            r = run(["systemd-analyze", "verify", f"{units}/brisel-server.service",
                     f"{units}/brisel-server.socket"])
    else:
        r = None
        print("note: systemd-analyze missing (package systemd)")
    if r is not None:
        checks.ok(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
                  "systemd-analyze verify of the units", f"status {r.returncode}: {r.stdout}{r.stderr}")
    check_exposure(checks, box, s)
    systemctl = shutil.which("systemctl")
    if systemctl:
        wants = root / "etc/systemd/system/multi-user.target.wants/brisel-server.service"
        r = run([systemctl, f"--root={root}", "enable", "brisel-server.service"])
        checks.ok(r.returncode == 0 and wants.is_symlink(), "systemctl enable brisel-server",
                  r.stdout + r.stderr)
        r = run([systemctl, f"--root={root}", "disable", "brisel-server.service"])
        checks.ok(r.returncode == 0 and not wants.is_symlink(), "systemctl disable brisel-server",
                  r.stdout + r.stderr)


# The most the service's exposure may be in `systemd-analyze security` (0 is fully shut off,
# 10 fully exposed; the system's own services reach about 2).
MAX_EXPOSURE = 2.0

# What the service may not do, written in its unit: each key with the value it must have.
SERVICE_LIMITS = {
    "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
    "PrivateDevices": "yes", "PrivateUsers": "yes", "NoNewPrivileges": "yes",
    "CapabilityBoundingSet": "", "RestrictAddressFamilies": "AF_UNIX AF_INET AF_NETLINK",
    "RestrictNamespaces": "yes", "MemoryDenyWriteExecute": "yes", "LockPersonality": "yes",
    "SystemCallArchitectures": "native", "UMask": "0077", "StateDirectoryMode": "0700",
}


def exposure_of(report: str) -> Optional[float]:
    """The overall exposure in the text of `systemd-analyze security UNIT`."""
    match = re.search(r"Overall exposure level for \S+: ([0-9.]+)", report)
    return float(match.group(1)) if match else None


def check_exposure(checks: Checks, box: Box, service: dict[str, list[str]]) -> None:
    """The service unit's own limits, and its exposure as systemd rates it."""
    for key, value in SERVICE_LIMITS.items():
        checks.equal(service.get(key, [None])[-1], value, f"the service unit says {key}={value}")
    filters = service.get("SystemCallFilter", [])
    checks.ok("@system-service" in filters and any(f.startswith("~@privileged") for f in filters),
              "the service may make the system calls of a service only, none privileged",
              str(filters))
    if box.chroot:
        r = box.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                     f"/{UNIT_DIR}/brisel-server.service"], proc=True)
    elif shutil.which("systemd-analyze"):
        r = run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                 str(box.root / UNIT_DIR / "brisel-server.service")])
    else:
        print("note: systemd-analyze missing (package systemd): exposure not rated")
        return
    level = exposure_of(r.stdout + r.stderr)
    checks.ok(level is not None and level <= MAX_EXPOSURE,
              f"systemd-analyze security rates the service at most {MAX_EXPOSURE} (got {level})",
              (r.stdout + r.stderr)[-3000:])


# --- The service, run as its unit runs it ---------------------------------------------------

def check_port_helper(checks: Checks, box: Box, state: str) -> str:
    """brisel-server-port, the ExecStartPre of the unit, run in the state directory."""
    settings = box.host(state) / "server.txt"

    def port_helper(port: Optional[str]) -> subprocess.CompletedProcess:
        env = base_env()
        if port is not None:
            env["BRISEL_SERVER_PORT"] = port
        return box.run([f"{PREFIX}/lib/brisel/brisel-server-port"], env=env, cwd=state)

    settings.unlink(missing_ok=True)
    r = port_helper("")
    checks.ok(r.returncode == 0 and not settings.exists(), "no port set: server.txt untouched",
              r.stderr)
    settings.write_bytes(b"203.0.113.7\r\n7002\r\n")
    r = port_helper(None)
    checks.ok(r.returncode == 0 and settings.read_bytes() == b"203.0.113.7\r\n7002\r\n",
              "BRISEL_SERVER_PORT unset: server.txt untouched", r.stderr)
    r = port_helper("7010")
    checks.equal((r.returncode, settings.read_bytes()), (0, b"203.0.113.7\r\n7010\r\n"),
                 "BRISEL_SERVER_PORT goes into line 2, the public address stays")
    refusals = []
    for bad in ["70x", "0", "07002", "65536", "123456", "-1", "7010 "]:
        r = port_helper(bad)
        refusals.append(r.stderr.strip())
        checks.ok(r.returncode == 1 and settings.read_bytes() == b"203.0.113.7\r\n7010\r\n" and
                  "BRISEL_SERVER_PORT" in r.stderr, f"BRISEL_SERVER_PORT='{bad}' is refused",
                  f"{r.returncode} {r.stderr!r}")
    settings.unlink()
    r = port_helper(str(SERVICE_PORT))
    checks.equal((r.returncode, settings.read_bytes()), (0, f"\r\n{SERVICE_PORT}\r\n".encode()),
                 "without server.txt the port makes one with an empty public address")
    return refusals[0]


def check_docs(checks: Checks, box: Box, exp: dict, port_refusal: str) -> None:
    """What docs/operating.md tells an operator to type or to look for is what the package
    does."""
    doc = box.host(f"/{DOC_DIR}/operating.md").read_text()
    sock = unit_fields(box.root / UNIT_DIR / "brisel-server.socket")["Socket"]
    service = unit_fields(box.root / UNIT_DIR / "brisel-server.service")["Service"]
    facts = {
        "the console FIFO": sock["ListenFIFO"][0],
        "the service's command": "Brisel_Server --headless --start",
        "the state directory": f"/var/lib/{service['StateDirectory'][0]}/",
        "the port setting": "Environment=BRISEL_SERVER_PORT=",
        "the port refusal": port_refusal.split(", got")[0],
        "the start line": "caption: Stop (service on port 7002)",
        "the command that shows it": "echo status | sudo tee /run/brisel-server/console",
        "the --version line": f"Brisel_Server {exp['version']}",
        "the package file": f"brisel_{exp['version']}_",
        "the unit files": f"/{UNIT_DIR}/brisel-server.service",
        "the helpers": f"/{HELPER_DIR}/",
    }
    for what, text in facts.items():
        checks.ok(text in doc, f"operating.md names {what}: {text}")


def login_packet(name: str) -> bytes:
    peer = bytearray(116)
    peer[0:len(name)] = name.encode()
    return b"pre\0" + bytes(peer)


LOGIN_SCRIPT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(1.0)
for attempt in range(10):
    s.sendto(bytes.fromhex(sys.argv[2]), ("127.0.0.1", int(sys.argv[1])))
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        continue
    if data[:2] == b"pr" and data[2:3] == b"g":
        print("answer g", s.getsockname()[1])
        break
"""


def check_service(checks: Checks, box: Box, state: str) -> None:
    """Runs ExecStart of the installed unit as systemd would: in the state directory, stdin the
    console FIFO opened read-write and non-blocking (as systemd opens a ListenFIFO), no display,
    in a network namespace of its own (so the real ports of this machine are never touched)."""
    service = unit_fields(box.root / UNIT_DIR / "brisel-server.service")["Service"]
    checks.equal(service.get("Environment"), ["BRISEL_SERVER_PORT=", "BRISEL_SERVER_METRICS="],
                 "the unit keeps the port of server.txt and serves no figures unless told")
    # The port as an operator sets it (a drop-in with Environment=BRISEL_SERVER_PORT=...).
    (box.host(state) / "server.txt").unlink(missing_ok=True)
    r = box.run(shlex.split(service["ExecStartPre"][0]),
                env=dict(base_env(), BRISEL_SERVER_PORT=str(SERVICE_PORT)), cwd=state)
    checks.ok(r.returncode == 0, "ExecStartPre", r.stdout + r.stderr)
    # As systemd expands an unquoted $NAME: the words of its value (none when it is empty).
    unit_env = dict(e.split("=", 1) for e in service.get("Environment", []))
    exec_start = []
    for word in shlex.split(service["ExecStart"][0]):
        if word.startswith("$") and word[1:] in unit_env:
            exec_start += unit_env[word[1:]].split()
        else:
            exec_start.append(word)
    fifo = box.host(state).parent / "brisel-server-console"
    fifo.unlink(missing_ok=True)
    os.mkfifo(fifo, 0o600)
    console = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    # The namespace's loopback stands in for the LAN: up, with multicast for the announcements.
    net_setup = ("ip link set lo up && ip link set lo multicast on && "
                 "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec \"$@\"")
    cmd = ["unshare", "--net", "--", "sh", "-c", net_setup, "sh"] + box.command(exec_start, cwd=state)
    proc = subprocess.Popen(cmd, stdin=console, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=base_env(), text=True)
    os.close(console)
    lines: "queue.Queue[Optional[str]]" = queue.Queue()

    def reader() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    seen: list[str] = []

    def wait_for(predicate: Callable[[str], bool], seconds: float) -> Optional[str]:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=min(0.5, max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                continue
            if line is None:
                return None
            seen.append(line)
            if predicate(line):
                return line
        return None

    def command(line: str) -> None:
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(writer, line.encode() + b"\n")
        os.close(writer)

    try:
        command("status")
        started = wait_for(lambda l: l == f"caption: Stop (service on port {SERVICE_PORT})", 30)
        if not checks.ok(started is not None, f"the service starts on port {SERVICE_PORT}",
                         "output:\n  " + "\n  ".join(seen[-30:])):
            return
        r = run(["nsenter", "-t", str(proc.pid), "-n", sys.executable, "-c", LOGIN_SCRIPT,
                 str(SERVICE_PORT), login_packet("pkgsite").hex()], timeout=30)
        checks.ok(r.stdout.startswith("answer g"), "a site logs in to the service over UDP",
                  r.stdout + r.stderr)
        logged = wait_for(lambda l: l.startswith("log: pkgsite(127.0.0.1:") and l.endswith("login."), 10)
        checks.ok(logged is not None, "the login is in the journal output", "\n  ".join(seen[-10:]))

        command("clients")
        answer = wait_for(lambda l: l.startswith("client pkgsite |"), 10)
        checks.ok(answer is not None, "a command written to the console FIFO is answered",
                  "\n  ".join(seen[-10:]))
        # No writer is left on the FIFO: a program that read end of input would now leave.
        time.sleep(1.0)
        checks.ok(proc.poll() is None, "the service runs on with no writer on its console")
        checks.ok(not any(l.startswith("message:") for l in seen),
                  "no message box in a healthy start", "\n  ".join(seen))
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        checks.equal(status, 0, "SIGTERM stops the service with status 0")
        settings = (box.host(state) / "server.txt").read_bytes()
        checks.equal(settings, f"\r\n{SERVICE_PORT}\r\n".encode(),
                     "server.txt lives in the state directory")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        thread.join(timeout=10)
        fifo.unlink(missing_ok=True)


# --- The service under systemd ---------------------------------------------------------------

# Run at boot of the clean root (systemd-nspawn): the operator's steps of operating.md, each
# result as a line "CHECK <name> <value>". Then the container powers off.
BOOT_SCRIPT = r"""#!/bin/sh
exec > /brisel-boot-check.log 2>&1
check() { printf 'CHECK %s %s\n' "$1" "$2"; }
settle() {  # waits until the unit has left its transitional states, at most 20 s
    i=0
    while [ $i -lt 40 ]; do
        case "$(systemctl is-active "$1")" in activating|deactivating|reloading) ;; *) return ;; esac
        sleep 0.5; i=$((i + 1))
    done
}
journal_has() {  # waits until the service's journal has a line equal to $1, at most 20 s
    i=0
    while [ $i -lt 40 ]; do
        journalctl -u brisel-server -o cat --no-pager | grep -qxF "$1" && return 0
        sleep 0.5; i=$((i + 1))
    done
    return 1
}

mkdir -p /etc/systemd/system/brisel-server.service.d
printf '[Service]
Environment=BRISEL_SERVER_PORT=7010
' > /etc/systemd/system/brisel-server.service.d/port.conf
systemctl daemon-reload
systemctl enable --now brisel-server
settle brisel-server
check service-active "$(systemctl is-active brisel-server)"
check socket-active "$(systemctl is-active brisel-server.socket)"
echo status | tee /run/brisel-server/console >/dev/null
journal_has "caption: Stop (service on port 7010)" && check status-answered yes
check settings "$(od -An -c /var/lib/brisel-server/server.txt | tr -s ' ' | tr -d '
')"
check state-private "$(readlink /var/lib/brisel-server)"
check uid "$(stat -c %u "/proc/$(systemctl show -p MainPID --value brisel-server)")"

first="$(systemctl show -p MainPID --value brisel-server)"
kill -SEGV "$first"
i=0
while [ $i -lt 40 ]; do
    now="$(systemctl show -p MainPID --value brisel-server)"
    [ "$now" != 0 ] && [ "$now" != "$first" ] && break
    sleep 0.5; i=$((i + 1))
done
settle brisel-server
check restarted "$([ "$now" != 0 ] && [ "$now" != "$first" ] && echo yes || echo no) $(systemctl is-active brisel-server)"

systemctl stop brisel-server
check stopped "$(systemctl is-active brisel-server) $(systemctl is-active brisel-server.socket)"
journalctl -u brisel-server -o cat --no-pager | sed 's/^/journal: /'
systemctl poweroff
"""

BOOT_UNIT = """[Unit]
Description=Checks of the Brisel server service at boot
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/brisel-boot-check
"""


def check_booted(checks: Checks, box: Box) -> None:
    """The server service under a real systemd: the clean root booted with systemd-nspawn,
    the service enabled and started as operating.md says, its port set with a drop-in, a
    command through the console FIFO, a crash restarted, a stop."""
    if not shutil.which("systemd-nspawn"):
        print("note: systemd-nspawn missing (package systemd-container): no boot check")
        return
    root = box.root
    shutil.rmtree(root / "var/lib/brisel-server", ignore_errors=True)  # the emulated run's
    script = root / "brisel-boot-check"
    script.write_text(BOOT_SCRIPT)
    script.chmod(0o755)
    (root / "etc/systemd/system/brisel-boot-check.service").write_text(BOOT_UNIT)
    wants = root / "etc/systemd/system/multi-user.target.wants"
    wants.mkdir(parents=True, exist_ok=True)
    (wants / "brisel-boot-check.service").symlink_to("/etc/systemd/system/brisel-boot-check.service")
    r = run(["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
             "--boot", "--directory", str(root)], timeout=300, stdin=subprocess.DEVNULL)
    log_path = root / "brisel-boot-check.log"
    log = log_path.read_text() if log_path.exists() else ""
    if not log:
        # A machine where systemd cannot boot in a container: say so, check nothing.
        print(f"note: the clean root did not boot under systemd-nspawn (status {r.returncode}): "
              f"no boot check\n  " + "\n  ".join((r.stdout + r.stderr).splitlines()[-10:]))
        return
    results = {}
    for line in log.splitlines():
        if line.startswith("CHECK "):
            _, name, *value = line.split(" ", 2)
            results[name] = value[0] if value else ""
    detail = "\n  ".join(log.splitlines()[-40:])
    checks.equal(results.get("service-active"), "active", "booted: systemctl enable --now brisel-server")
    checks.equal(results.get("socket-active"), "active", "booted: the console FIFO is there")
    checks.equal(results.get("status-answered"), "yes",
                 "booted: status through the FIFO shows the port of the drop-in")
    checks.ok(results.get("settings", "").replace(" ", "") == "\\r\\n7010\\r\\n",
              "booted: server.txt in the state directory", results.get("settings", detail))
    checks.equal(results.get("state-private"), "private/brisel-server",
                 "booted: the state directory belongs to the service's own user")
    checks.ok(results.get("uid", "0") not in ("0", ""), "booted: the server does not run as root",
              results.get("uid", detail))
    checks.equal(results.get("restarted"), "yes active", "booted: a crash is restarted")
    checks.equal(results.get("stopped"), "inactive inactive", "booted: stop stops the FIFO too")


# --- Modes ----------------------------------------------------------------------------------

def load_expectations(build_dir: Path) -> dict:
    path = build_dir / "package-expectations.json"
    if not path.exists():
        raise Skip(f"{path} missing: configure {build_dir} first")
    exp = json.loads(path.read_text())
    exp["programs"] = [p for p in exp["programs"].split(";") if p]
    exp["windows"] = [w for w in exp["windows"].split(";") if w]
    return exp


def need_tools(*tools: str) -> None:
    if os.geteuid() != 0:
        raise Skip("needs root (network namespaces, chroot)")
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        raise Skip(f"missing {' '.join(missing)} (./run deps installs them)")
    if run(["unshare", "--net", "true"]).returncode != 0:
        raise Skip("network namespaces cannot be made here")


def check_installed(checks: Checks, box: Box, deb: Path, exp: dict) -> None:
    """Everything that is checked of an installed (or unpacked) package."""
    check_files(checks, box.root, package_files(deb), exp)
    check_programs(checks, box, exp)
    check_desktop(checks, box, exp)
    if "Brisel_Server" in exp["programs"]:
        check_units(checks, box)
        state = "/var/lib/brisel-server"  # StateDirectory=brisel-server
        box.host(state).mkdir(parents=True, exist_ok=True)
        refusal = check_port_helper(checks, box, state)
        check_docs(checks, box, exp, refusal)
        check_service(checks, box, state)


def contents(checks: Checks, build_dir: Path) -> None:
    exp = load_expectations(build_dir)
    need_tools("cpack", "dpkg-deb", "dpkg-shlibdeps", "unshare", "nsenter", "ip")
    with tempfile.TemporaryDirectory(prefix="brisel-package-") as tmp:
        work = Path(tmp)
        r = run(["cpack", "-G", "DEB", "--config", exp["cpackConfig"], "-B", str(work / "out"),
                 "-D", f"CPACK_PACKAGING_INSTALL_PREFIX={PREFIX}"], timeout=480)
        debs = sorted((work / "out").glob("brisel_*.deb"))
        if not checks.ok(r.returncode == 0 and len(debs) == 1, "cpack makes one .deb",
                         r.stdout[-2000:] + r.stderr[-2000:]):
            return
        check_control(checks, debs[0], exp)
        root = work / "root"
        r = run(["dpkg", "-x", str(debs[0]), str(root)])
        if checks.ok(r.returncode == 0, "dpkg -x", r.stderr):
            check_installed(checks, Box(root, chroot=False), debs[0], exp)


# --- A clean Debian root --------------------------------------------------------------------

def host_release() -> tuple[str, str]:
    """The host's Debian suite and the mirror its apt uses (the clean root gets the same)."""
    release = dict(l.split("=", 1) for l in Path("/etc/os-release").read_text().splitlines()
                   if "=" in l)
    suite = release.get("VERSION_CODENAME", "").strip('"')
    mirrors = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        block: dict[str, str] = {}
        for line in Path(path).read_text().splitlines() + [""]:
            if line.strip() == "":
                if block.get("Types") == "deb" and suite in block.get("Suites", "").split() \
                        and "main" in block.get("Components", "").split():
                    mirrors += block.get("URIs", "").split()
                block = {}
            elif ":" in line and not line.startswith("#"):
                key, value = line.split(":", 1)
                block[key.strip()] = value.strip()
    if Path("/etc/apt/sources.list").exists():
        for line in Path("/etc/apt/sources.list").read_text().splitlines():
            words = line.split()
            if len(words) >= 4 and words[0] == "deb" and words[2] == suite and "main" in words[3:]:
                mirrors.append(words[1])
    if not suite or not mirrors:
        raise Skip("cannot tell the host's Debian suite and mirror")
    return suite, mirrors[0]


def clean_root(checks: Checks, build_dir: Path) -> None:
    exp = load_expectations(build_dir)
    need_tools("debootstrap", "dpkg-deb", "chroot", "unshare", "nsenter", "ip")
    debs = sorted(build_dir.glob("brisel_*.deb"), key=lambda p: p.stat().st_mtime)
    if not checks.ok(bool(debs), f"a .deb in {build_dir} (made by cpack)"):
        return
    deb = debs[-1]
    check_control(checks, deb, exp)
    suite, mirror = host_release()
    work = build_dir / "package-test"
    work.mkdir(exist_ok=True)
    base = work / f"debootstrap-{suite}-minbase.tar"
    if not base.exists():
        bootstrap = work / "bootstrap"
        shutil.rmtree(bootstrap, ignore_errors=True)
        print(f"debootstrap {suite} (minbase) into {bootstrap} ...", flush=True)
        r = run(["debootstrap", "--variant=minbase", suite, str(bootstrap), mirror], timeout=1200)
        if not checks.ok(r.returncode == 0, "debootstrap", r.stdout[-2000:] + r.stderr[-2000:]):
            return
        run(["tar", "-C", str(bootstrap), "-cf", f"{base}.part", "."], timeout=600)
        os.replace(f"{base}.part", base)
        shutil.rmtree(bootstrap, ignore_errors=True)
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)  # a root kept from a failed run
    root.mkdir()
    run(["tar", "-C", str(root), "-xf", str(base)], timeout=600)
    shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
    shutil.copy(deb, root / "tmp" / deb.name)
    box = Box(root, chroot=True)
    try:
        # apt-get in its own mount namespace, so the /proc it needs goes away with it.
        install = (f"mount -t proc proc /proc && apt-get update -qq && "
                   f"DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                   f"--no-install-recommends /tmp/{deb.name}")
        print(f"apt-get install ./{deb.name} in the clean root ...", flush=True)
        r = run(["unshare", "--mount", "--", "chroot", str(root), "sh", "-c", install],
                timeout=1200)
        if not checks.ok(r.returncode == 0, "apt-get install of the .deb into a clean root",
                         r.stdout[-3000:] + r.stderr[-3000:]):
            return
        # systemd too, only for systemd-analyze verify (the package does not need it).
        r = box.run(["sh", "-c", "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                     "--no-install-recommends systemd"], proc=True, timeout=1200)
        checks.ok(r.returncode == 0, "apt-get install systemd", r.stdout[-2000:] + r.stderr[-2000:])
        if exp["windows"]:
            r = box.run(["dpkg-query", "-W", "-f", "${Status}", "libqt6widgets6", "qt6-qpa-plugins"])
            checks.ok(r.stdout.count("install ok installed") == 2, "apt-get pulled in Qt", r.stdout)
        check_installed(checks, box, deb, exp)
        check_booted(checks, box)
        r = box.run(["dpkg", "--purge", "brisel"], timeout=300)
        checks.ok(r.returncode == 0, "dpkg --purge brisel", r.stdout + r.stderr)
        left = [f for f in package_files(deb) if (root / f).exists()]
        checks.ok(not left, "purge removes the package's files", str(left))
        checks.ok(not box.host("/var/lib/brisel-server").exists(),
                  "purge removes the server's state directory")
    finally:
        if checks.failed == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"note: the clean root is kept for a look: {root}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["contents", "clean-root"])
    parser.add_argument("--build-dir", type=Path, required=True)
    args = parser.parse_args()
    checks = Checks()
    try:
        if args.mode == "contents":
            contents(checks, args.build_dir.resolve())
        else:
            clean_root(checks, args.build_dir.resolve())
    except Skip as e:
        # Where every test must run (BRISEL_REQUIRE_ALL=1, set by .ci/run) a skip fails.
        if os.environ.get("BRISEL_REQUIRE_ALL") == "1":
            print(f"FAIL: {e} (BRISEL_REQUIRE_ALL=1: a test that cannot run fails)", flush=True)
            return 1
        print(f"SKIP: {e}", flush=True)
        return SKIP
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 and checks.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
