"""Loss trials: many runs of login and link with random loss on both sites' WAN links, each in
a world of its own (the real server, two clients behind home routers, emulated devices).

A trial: the server starts; both sites log in (the test presses Login again after "Login
failed.", as a user would); each must list the other within LIST_TIMEOUT without logging in
again; A presses P2P Connect towards B and the button must read Disconnect (the client's own
retries included). A trial fails at the first step that does not come, and names it; its
whole world (every program's output) is written to the log directory for reading.

    sudo BRISEL_BUILD_DIR=build /usr/bin/python3 tests/netns/loss_trials.py          # 32 at 10 %
    ... loss_trials.py --loss 10 --loss 20 --trials 32 --parallel 8   # `./run test-loss`
    ... loss_trials.py --one 20 --log-dir /tmp/trials                  # one trial, in this process

Exits non-zero when any trial failed. Standard library only; every wait bounded.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True

import testbed  # noqa: E402
from world import World, need_programs  # noqa: E402

LIST_TIMEOUT = 25  # each site lists the other within this after both logged in
CONNECT_TIMEOUT = 120  # the four rounds of a failing connect end well within it
TRIAL_TIMEOUT = 240  # one trial's process, whatever happens in it
LINKED = r"^p2p button: Disconnect$"
FAILED = r"^message: (Failed to connec to Bravo|P2P Connec failed\.)$"


def forwarded(lines: list) -> int:
    """The connect requests the server forwarded, from its log lines (a line repeated is
    shown once, then "(last line repeated N times)")."""
    count, last = 0, ""
    for line in lines:
        m = re.match(r"^\(last line repeated (\d+) times\)$", line)
        if m and last == "Foward p2p_connect.":
            count += int(m.group(1))
            continue
        last = line
        count += line == "Foward p2p_connect."
    return count


def one_trial(loss: float, log_dir: str, number: int = 0) -> dict:
    """Runs one trial; returns what came of it: ok, step (the first that failed), seconds of
    the connect, connect requests, logins, the messages A showed."""
    result = {"loss": loss, "number": number, "ok": False, "step": "", "seconds": None,
              "requests": None, "logins": None, "messages": []}
    with World(f"loss trial {number} at {loss} %") as w:
        try:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            for s in (a, b):
                s.router.set_loss(loss)
            result["step"] = "login"
            w.log_in(a)
            w.log_in(b)
            result["step"] = "list"
            a.wait_peers(["Bravo"], timeout=LIST_TIMEOUT)
            b.wait_peers(["Alpha"], timeout=LIST_TIMEOUT)
            result["step"] = "connect"
            since, since_srv = a.console.mark(), server.console.mark()
            a.select("Bravo")
            started = time.monotonic()
            a.console.send("connect")
            m = a.console.wait(f"{LINKED}|{FAILED}", CONNECT_TIMEOUT, since, "the connect's end")
            result["seconds"] = round(time.monotonic() - started, 1)
            result["messages"] = a.console.messages(since)
            result["requests"] = forwarded(server.log(r"", since_srv))
            result["logins"] = len(server.log(r"^Alpha\(.*\)login\.$", since_srv))
            if m.group(1):
                raise AssertionError(f"the connect failed: {m.group(1)}")
            result["ok"] = True
            result["step"] = ""
        except Exception as e:  # noqa: BLE001 - a trial reports, the runner counts
            result["error"] = f"{type(e).__name__}: {str(e).splitlines()[0][:160]}"
            path = os.path.join(log_dir, f"trial-{loss:g}-{number}.txt")
            with open(path, "w") as f:
                f.write(json.dumps(result) + "\n" + w.report())
            result["report"] = path
    return result


def run_trials(losses: list, trials: int, parallel: int, log_dir: str) -> list:
    """Every trial in a process of its own, `parallel` at a time."""
    pending = [(loss, n) for loss in losses for n in range(1, trials + 1)]
    running: list = []
    results: list = []
    deadline = time.monotonic() + TRIAL_TIMEOUT * (len(pending) // max(parallel, 1) + 2)
    while (pending or running) and time.monotonic() < deadline:
        while pending and len(running) < parallel:
            loss, n = pending.pop(0)
            out = tempfile.TemporaryFile(mode="w+")
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--one",
                                     str(loss), "--number", str(n), "--log-dir", log_dir],
                                    stdout=out, stderr=subprocess.STDOUT, text=True)
            running.append((proc, out, loss, n, time.monotonic()))
        for item in list(running):
            proc, out, loss, n, began = item
            if proc.poll() is None and time.monotonic() - began < TRIAL_TIMEOUT:
                continue
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
            running.remove(item)
            out.seek(0)
            text = out.read()
            out.close()
            lines = [x for x in text.splitlines() if x.startswith("TRIAL ")]
            result = (json.loads(lines[-1][6:]) if lines else
                      {"loss": loss, "number": n, "ok": False, "step": "trial",
                       "error": f"no result (exit {proc.returncode}): {text[-300:]}"})
            results.append(result)
            print(line_text(result), flush=True)
        time.sleep(0.2)
    return results


def line_text(r: dict) -> str:
    what = "ok" if r["ok"] else f"FAILED at {r['step']}: {r.get('error', '')}"
    sec = "-" if r.get("seconds") is None else f"{r['seconds']} s"
    return (f"{r['loss']:g} % trial {r['number']}: {what} | connect {sec} | requests "
            f"{r.get('requests')} | logins {r.get('logins')} | messages {r.get('messages')}"
            + (f" | {r['report']}" if r.get("report") else ""))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--loss", action="append", type=float, default=[],
                    help="percent of loss on each WAN link (repeatable; default 10)")
    ap.add_argument("--trials", type=int, default=32, help="trials per loss rate")
    ap.add_argument("--parallel", type=int, default=8, help="trials at a time")
    ap.add_argument("--log-dir", default="", help="where failed trials' worlds are written")
    ap.add_argument("--one", type=float, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--number", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    reason = testbed.unavailable_reason()
    if reason:
        return testbed.skip_or_fail(reason)
    need_programs()
    log_dir = args.log_dir or tempfile.mkdtemp(prefix="brisel-loss-trials-")
    os.makedirs(log_dir, exist_ok=True)
    if args.one is not None:
        result = one_trial(args.one, log_dir, args.number)
        print("TRIAL " + json.dumps(result), flush=True)
        return 0 if result["ok"] else 1
    losses = args.loss or [10.0]
    print(f"loss trials: {args.trials} at each of {', '.join(f'{x:g} %' for x in losses)}, "
          f"{args.parallel} at a time; failed worlds in {log_dir}", flush=True)
    started = time.monotonic()
    results = run_trials(losses, args.trials, args.parallel, log_dir)
    print(f"\nloss trials: {len(results)} in {time.monotonic() - started:.0f} s")
    failed = 0
    for loss in losses:
        mine = [r for r in results if r["loss"] == loss]
        ok = [r for r in mine if r["ok"]]
        secs = sorted(r["seconds"] for r in ok if r.get("seconds") is not None)
        median = secs[len(secs) // 2] if secs else None
        print(f"{loss:g} %: {len(ok)} of {args.trials} passed"
              + (f", connect median {median} s, longest {secs[-1]} s" if secs else ""))
        failed += args.trials - len(ok)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
