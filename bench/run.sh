#!/usr/bin/env bash
# Benchmark: Orvelin beside kernel VXLAN, socat + TAP, tinc (switch mode) and
# OpenVPN (tap mode) in network namespaces. One command:
#   bench/run.sh [--short] [--repeats N] [--seconds S] [--tunnels a,b,...]
#                [--configs stock,gro,off] [--no-wan1500] [--streams 1,4,8]
#                [--orvelin-env NAME=VALUE[,...]] [--out DIR]
# Offload configurations: stock (the default veths), gro (stock plus GRO on at
# the endpoints' LAN interfaces, TCP only), off (all offloads off); all three
# by default. --short (CI): one repeat, 2 s per load, stock at WAN MTU 1600
# plus Orvelin's TCP in the other two; asserts nothing about speed.
# --streams: the parallel TCP stream counts at stock and gro (default 1,4,8;
# 1,8 with --short). --orvelin-env: variables for Orvelin's environment.
# Results: DIR/benchmark.{txt,csv,png}; DIR defaults to bench/results for a
# full run and to build/bench/short-results for --short.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build bench

short=0
out=""
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) short=1; args+=("$1") ;;
    --out) out="$2"; shift ;;
    --repeats|--seconds|--tunnels|--configs|--streams|--orvelin-env|--orvelin-base) args+=("$1" "$2"); shift ;;
    --no-wan1500) args+=("$1") ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n "$out" ]] || { [[ $short -eq 1 ]] && out=build/bench/short-results || out=bench/results; }

# The benchmark's own logic (parsing, rows, table), in under a second;
# its output only when it fails.
if ! tests=$(/usr/bin/python3 bench/test_bench.py 2>&1); then
  echo "$tests" >&2
  exit 1
fi

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORVELIN_WERROR=ON >/dev/null
cmake --build "$build" --target orvelin -j "$(nproc)" >/dev/null

# bench.py ends everything it started and removes every namespace it made,
# also on failure or a signal. This trap forwards a signal to it and, should
# it have died without cleaning up, ends what still runs in its namespaces
# (named ob<its pid>-...) and removes them.
child=""
leftovers() {
  [[ -n "$child" ]] || return 0
  local ns pid
  for ns in $(ip netns list | awk '{print $1}' | grep "^ob$((child % 100000))-" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
# shellcheck disable=SC2154  # status is set inside the trap itself
trap 'status=$?; leftovers; exit $status' EXIT
trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 130' INT TERM HUP
/usr/bin/python3 bench/bench.py --orvelin "$build/orvelin" --out "$out" "${args[@]}" &
child=$!
wait "$child"
