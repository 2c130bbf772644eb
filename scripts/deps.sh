#!/usr/bin/env bash
# Installs (as root, with apt-get) the Debian packages that a purpose needs
# and that are missing: build, test, check, bench, demo, service. Quiet when
# all are there.
set -euo pipefail

declare -A PACKAGES=(
  [build]="cmake g++ make pkg-config liburing-dev libgtest-dev"
  [check]="clang-14 shellcheck clang-format-14"
  [test]="iproute2 nftables conntrack ethtool iputils-ping iperf3 tcpdump socat util-linux libcap2-bin procps qemu-system-x86 clang-14 libclang-rt-14-dev wireguard-go wireguard-tools"
  [bench]="tinc openvpn iperf3 netsniff-ng socat python3-matplotlib gnuplot-nox bridge-utils iproute2 ethtool iputils-ping valgrind strace"
  [demo]="iproute2 iputils-ping procps"
  [service]="systemd dpkg-dev groff-base man-db mandoc strace lintian devscripts binutils"
)

wanted=()
for purpose in "$@"; do
  [[ -n "${PACKAGES[$purpose]+x}" ]] || { echo "deps.sh: unknown purpose $purpose" >&2; exit 2; }
  for p in ${PACKAGES[$purpose]}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      wanted+=("$p")
    fi
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "deps.sh: missing packages (${wanted[*]}); run as root to install them" >&2
  exit 1
fi
echo "installing: ${wanted[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
