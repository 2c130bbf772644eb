#!/usr/bin/env bash
# The demo: two sites in network namespaces joined by two Orvelin endpoints,
# and a ping from one site's host to the other's across the tunnel.
#
#   site A                                                          site B
#   [host-a] eth0 ==veth== lan0 [end-a] wan0 ==veth== wan0 [end-b] lan0 ==veth== eth0 [host-b]
#   198.18.10.1/24        orvelin  198.18.0.1:7001   198.18.0.2:7002  orvelin  198.18.10.2/24
#
# The two hosts share one Ethernet segment through the tunnel; the endpoints
# only have the WAN link. Everything the demo makes is removed at the end,
# also when it fails or is interrupted. Exit status 0 when the ping crossed.
#
# Environment: ORVELIN_BINARY=path runs that binary and builds nothing;
# ORVELIN_BUILD_DIR (default build) is where the Release build goes otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '== %s\n' "$*"; }
elapsed() { awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "run as root: it makes network namespaces and opens packet sockets"

started=$EPOCHREALTIME
scripts/deps.sh demo

if [[ -n ${ORVELIN_BINARY:-} ]]; then
  binary=$(realpath "$ORVELIN_BINARY")
  [[ -x $binary ]] || fail "ORVELIN_BINARY=$ORVELIN_BINARY is not an executable"
else
  build=${ORVELIN_BUILD_DIR:-build}
  say "building Orvelin (Release) in $build, if needed"
  scripts/deps.sh build
  if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target orvelin -j"$(nproc)" >/dev/null
  binary=$(realpath "$build/orvelin")
  started=$EPOCHREALTIME  # the build is not part of the demo's own time
fi

# Unique names per run, so that two demos (or a test run) never collide.
tag="orvdemo-$$-$RANDOM"
host_a=$tag-host-a end_a=$tag-end-a end_b=$tag-end-b host_b=$tag-host-b
work=$(mktemp -d /tmp/orvelin-demo.XXXXXX)
made_ns=()
pids=()
declare -A pid_of=()

# shellcheck disable=SC2317  # run from the traps, which shellcheck does not follow
cleanup() {
  trap - EXIT INT TERM HUP
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${made_ns[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  exec 3>&- 4>&- 2>/dev/null || true
  rm -rf "$work"
  [[ ${#made_ns[@]} -gt 0 ]] && say "removed namespaces $tag-*"
  return 0
}
# shellcheck disable=SC2317
on_exit() {
  local status=$?
  cleanup
  exit "$status"
}
trap on_exit EXIT
trap 'echo; say "interrupted"; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

say "making namespaces $tag-{host-a,end-a,end-b,host-b}"
for ns in "$host_a" "$end_a" "$end_b" "$host_b"; do
  ip netns add "$ns"
  made_ns+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done

# veth pairs made right inside the namespaces, so nothing touches the host's own.
ip -n "$end_a" link add lan0 type veth peer name eth0 netns "$host_a"
ip -n "$end_b" link add lan0 type veth peer name eth0 netns "$host_b"
ip -n "$end_a" link add wan0 type veth peer name wan0 netns "$end_b"
ip -n "$host_a" addr add 198.18.10.1/24 dev eth0
ip -n "$host_b" addr add 198.18.10.2/24 dev eth0
ip -n "$end_a" addr add 198.18.0.1/24 dev wan0
ip -n "$end_b" addr add 198.18.0.2/24 dev wan0

# Every link keeps the kernel's offload settings, as on a user's host.
for pair in "$host_a eth0" "$end_a lan0" "$end_b lan0" "$host_b eth0"; do
  read -r ns ifname <<<"$pair"
  ip -n "$ns" link set "$ifname" up
done
ip -n "$end_a" link set wan0 up
ip -n "$end_b" link set wan0 up
say "site A host 198.18.10.1, endpoint 198.18.0.1; site B host 198.18.10.2, endpoint 198.18.0.2"

# Each endpoint's console reads from a FIFO that this script holds open, so
# that it can type commands into it later.
mkfifo "$work/a.in" "$work/b.in"
exec 3<>"$work/a.in" 4<>"$work/b.in"

start_endpoint() {  # name namespace fd lport rport raddr
  ip netns exec "$2" "$binary" lan0 "$4" "$6" "$5" <&"$3" >"$work/$1.out" 2>&1 &
  pids+=($!)
  pid_of[$1]=$!
}

wait_output() {  # name text timeout: waits until the endpoint wrote text
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$work/$1.out" 2>/dev/null; do
    if [[ $SECONDS -ge $deadline ]] || ! kill -0 "${pid_of[$1]}" 2>/dev/null; then
      sleep 0.1
      grep -qF -- "$2" "$work/$1.out" 2>/dev/null && break
      show "$1"
      fail "endpoint $1 did not write '$2' (within $3 s or before it ended)"
    fi
    sleep 0.05
  done
}

show() {  # name: prints, marked with the name, what the endpoint wrote since the last call
  local from=0 to
  [[ -f $work/$1.shown ]] && from=$(cat "$work/$1.shown")
  to=$(wc -l <"$work/$1.out")
  [[ $to -gt $from ]] && sed -n "$((from + 1)),${to}p" "$work/$1.out" | sed "s/^/   $1 | /"
  echo "$to" >"$work/$1.shown"
}

# Both start at once: each sends its first status datagram about a second
# after it starts, and by then the other has long bound its port. (A datagram
# that came sooner would be refused with ICMP port unreachable and lost; the
# sender would go on.)
say "starting endpoint B: orvelin lan0 7002 198.18.0.1 7001"
start_endpoint B "$end_b" 4 7002 7001 198.18.0.1
say "starting endpoint A: orvelin lan0 7001 198.18.0.2 7002"
start_endpoint A "$end_a" 3 7001 7002 198.18.0.2
wait_output B "serving others" 5
wait_output A "serving others" 5
show B
show A

say "ping from site A's host (198.18.10.1) to site B's host (198.18.10.2) across the tunnel"
ping_ok=0
if ip netns exec "$host_a" ping -c 3 -i 0.2 -W 2 198.18.10.2 >"$work/ping.out" 2>&1; then
  ping_ok=1
fi
sed 's/^/   /' "$work/ping.out"

say "counters through the consoles (the command d)"
for e in A B; do
  fd=3; [[ $e == B ]] && fd=4
  echo d >&"$fd"
  wait_output "$e" "sent " 5
  sleep 0.1
  show "$e"
done

say "stopping both endpoints (the command q)"
echo q >&3
echo q >&4
for i in 0 1; do
  code=0
  wait "${pids[$i]}" || code=$?
  [[ $code -eq 1 ]] || echo "   endpoint $([[ $i == 0 ]] && echo B || echo A) ended with status $code"
done
pids=()
show B
show A

if [[ $ping_ok -eq 1 ]]; then
  say "the ping crossed the tunnel; the demo took $(elapsed) s"
  exit 0
fi
say "the ping did not cross the tunnel"
exit 1
