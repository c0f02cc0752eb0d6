#!/usr/bin/env bash
# Runs every benchmark and load program of a Release build and writes what they print to
# BUILD_DIR/bench-results.txt as well. `./run bench` builds and calls it.
#
#   bench/run_benchmarks.sh BUILD_DIR [--quick]
#
# --quick: short runs (a smoke test of the programs, not figures to quote).
# The network-namespace benchmarks need root and are skipped without it.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DIR="$(cd "${1:?usage: run_benchmarks.sh BUILD_DIR [--quick]}" && pwd)"
QUICK=0
[ "${2:-}" = "--quick" ] && QUICK=1
OUT="$DIR/bench-results.txt"
SERVER="$DIR/server/Brisel_Server"

section() { printf '\n=== %s ===\n' "$*"; }

{
  section "machine"
  date -u '+%Y-%m-%d %H:%M UTC'
  lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket|Hypervisor)' || true
  uname -sr
  uptime

  if [ "$QUICK" = 1 ]; then
    LOAD_ARGS=(--rounds 1 --seconds 1 --idle-seconds 1)
    STORM_ARGS=(--runs 1)
    FLOOD_ARGS=(--seconds 2)
    CLOSED_FLOOD_ARGS=(--seconds 2)
    NETNS_ARGS=(--runs 3)
    GB_ARGS=(--benchmark_filter=Pac)  # the pacing runs, not the 10 s probing runs
  else
    LOAD_ARGS=(--rounds 5 --seconds 3 --idle-seconds 10)
    STORM_ARGS=(--runs 5)
    FLOOD_ARGS=(--seconds 60)
    CLOSED_FLOOD_ARGS=(--seconds 10)
    NETNS_ARGS=(--runs 20)
    GB_ARGS=()
  fi

  section "rendezvous service against coturn (rendezvous_load)"
  "$DIR/bench/rendezvous_load" --server "$SERVER" "${LOAD_ARGS[@]}"

  # rendezvous_load on 1, 2, 4 and every core: the server with --threads N, the minimal
  # forwarder with N threads and coturn, each pinned to CPUs 0 .. N-1, driven by the same eight
  # load generators (on the other CPUs where there are any). Usage: per_core_count TITLE ARGS...
  CPUS="$(nproc)"
  per_core_count() {
    local title="$1"
    shift
    for N in $(printf '%s\n' 1 2 4 "$CPUS" | awk '!seen[$0]++'); do
      if [ "$N" -gt "$CPUS" ]; then
        section "$title: $N cores: skipped, this machine has $CPUS"
        continue
      fi
      section "$title: $N of $CPUS cores (rendezvous_load $* --cores $N)"
      "$DIR/bench/rendezvous_load" --server "$SERVER" "${LOAD_ARGS[@]}" --idle-seconds 0.2 \
        --workloads connect,keepalive --cores "$N" --generators 8 "$@"
    done
  }
  per_core_count "per core count" --window 16
  # A closed community's service (every site a member, every datagram proven) beside the open
  # one, on the same core counts.
  per_core_count "proven path" --peers closed --window 32

  section "login storm (login_storm)"
  "$DIR/bench/login_storm" --server "$SERVER" "${STORM_ARGS[@]}"

  section "login storm, 500 sites within 10 ms, open and closed community (login_storm)"
  "$DIR/bench/login_storm" --server "$SERVER" "${STORM_ARGS[@]}" --spread-ms 10
  "$DIR/bench/login_storm" --server "$SERVER" "${STORM_ARGS[@]}" --spread-ms 10 --closed yes

  section "one site's flood: memory, console, a quiet site's round trips (flood_load)"
  "$DIR/bench/flood_load" --server "$SERVER" "${FLOOD_ARGS[@]}"

  section "closed community: floods of right and wrong tags at one rate (flood_load)"
  "$DIR/bench/flood_load" --server "$SERVER" "${CLOSED_FLOOD_ARGS[@]}" --closed yes \
    --floods connect,wrongtag,connect,wrongtag,connect,wrongtag --rate 80000

  for b in bench_pacing bench_probe_sweep bench_proofs; do
    if [ -x "$DIR/bench/$b" ]; then
      section "$b"
      "$DIR/bench/$b" "${GB_ARGS[@]}"
    fi
  done

  section "direct links and probing through routers (netns_links.py)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the network-namespace benchmarks need root"
  elif [ ! -x "$DIR/tests/netns/brisel-engine-site" ] && [ ! -x "$DIR/bench/brisel-engine-site" ]; then
    echo "skipped: brisel-engine-site is not built"
  else
    BRISEL_BUILD_DIR="$DIR" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$HERE/netns_links.py" "${NETNS_ARGS[@]}"
  fi
} 2>&1 | tee "$OUT"
echo "written to $OUT"
