#!/usr/bin/env bash
# Sets up one site of an Orvelin tunnel that runs over WireGuard, as
# docs/wireguard.md explains: the WireGuard interface (for wg-quick), the
# instance file whose laddr and raddr are the two sites' WireGuard addresses,
# a drop-in that binds the tunnel's unit to the WireGuard interface, and
# strict reverse path filtering. Run it as root on each site; it writes:
#
#   /etc/wireguard/WG.key                          this site's private key (made once)
#   /etc/wireguard/WG.conf                         the WireGuard interface, for wg-quick@WG
#   /etc/orvelin/IFACE.conf                        the tunnel, for orvelin@IFACE
#   /etc/systemd/system/orvelin@IFACE.service.d/wireguard.conf   the unit after wg-quick@WG
#   /etc/sysctl.d/60-orvelin-wireguard.conf        rp_filter = 1 for all and new interfaces
#
# and prints this site's public key and the bridged hosts' largest MTU.
# Without peer_key it makes the key, prints the public key and stops: run it
# again with the other site's public key.
#
# The package installs it as /usr/sbin/orvelin-wireguard-underlay, and the
# explanation as /usr/share/doc/orvelin/wireguard.md.gz.
#
#   orvelin-wireguard-underlay [--root DIR] address=A peer=B endpoint=HOST:PORT peer_key=KEY [setting=value...]
#
# A key, peer_key or one already in WG.key, must be what wg genkey and
# wg pubkey print, or nothing is written (status 2 for peer_key, 1 for the
# key file).
#
# Settings (default):
#   iface      the bridged interface, the instance name (eth1)
#   wg         the WireGuard interface (wg0)
#   address    this site's WireGuard address, IPv4 (required)
#   peer       the other site's WireGuard address, IPv4 (required)
#   endpoint   the other site's underlay address and WireGuard port: 192.0.2.2:51820 or [2001:db8::2]:51820 (required)
#   peer_key   the other site's public key (wg pubkey; required for all but the key)
#   listen     this site's WireGuard port (51820)
#   lport      this site's Orvelin port (7001)
#   rport      the other site's Orvelin port (7001)
#   path_mtu   the MTU of the underlay path between the sites (1500)
#
# --root DIR writes under DIR instead of / (to look at the files first).
set -euo pipefail
me=${0##*/}

usage() {
	sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
	exit 2
}

root=
declare -A opt=([iface]=eth1 [wg]=wg0 [listen]=51820 [lport]=7001 [rport]=7001 [path_mtu]=1500
	[address]="" [peer]="" [endpoint]="" [peer_key]="")
while [[ $# -gt 0 ]]; do
	case $1 in
	--root) [[ $# -ge 2 ]] || usage; root=$2; shift 2 ;;
	*=*)
		key=${1%%=*}
		[[ -n ${opt[$key]+x} ]] || { echo "$me: unknown setting $key" >&2; usage; }
		opt[$key]=${1#*=}
		shift
		;;
	*) usage ;;
	esac
done

ipv4() { [[ $1 =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]]; }
# A WireGuard key: 32 bytes in base64, which is 44 characters, the last '='.
# The 43rd carries the last 4 bits and 2 that must be 0, so it is one of
# the 16 characters whose value is a multiple of 4 (wg refuses any other).
wireguard_key() { [[ $1 =~ ^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$ ]]; }
number() { [[ $1 =~ ^[0-9]+$ ]]; }
for key in listen lport rport path_mtu; do
	number "${opt[$key]}" || { echo "$me: $key must be a number" >&2; usage; }
done
wg=${opt[wg]}
iface=${opt[iface]}
for name in "$wg" "$iface"; do
	[[ $name =~ ^[a-zA-Z0-9_=+.-]{1,15}$ ]] || { echo "$me: $name is no interface name" >&2; usage; }
done
if [[ -n ${opt[peer_key]} ]] && ! wireguard_key "${opt[peer_key]}"; then
	echo "$me: peer_key is no WireGuard public key: it must be 44 characters of base64" \
		"ending in '=' (32 bytes), as wg pubkey prints it on the other site" >&2
	exit 2
fi
key_file=$root/etc/wireguard/$wg.key
if [[ -s $key_file ]] && ! wireguard_key "$(<"$key_file")"; then
	echo "$me: $key_file holds no WireGuard private key (44 characters of base64" \
		"ending in '=', as wg genkey prints it); move it away to make a new one" >&2
	exit 1
fi
umask 077

mkdir -p "$root/etc/wireguard"
[[ -s $key_file ]] || wg genkey >"$key_file"
public=$(wg pubkey <"$key_file")
if [[ -z ${opt[peer_key]} ]]; then
	echo "public key of this site: $public"
	echo "run this again on both sites with peer_key= the other site's public key"
	exit 0
fi

for key in address peer; do
	ipv4 "${opt[$key]}" || { echo "$me: $key must be an IPv4 address" >&2; usage; }
done
# WireGuard adds its header (16 bytes) and tag (16) and the underlay's UDP
# and IP headers: 60 bytes over IPv4, 80 over IPv6.
case ${opt[endpoint]} in
\[*\]:[0-9]*) overhead=80 ;;
*:[0-9]*) overhead=60 ;;
*) echo "$me: endpoint must be HOST:PORT" >&2; usage ;;
esac

# The WireGuard MTU that fits the path, and inside it an Orvelin datagram:
# the frame plus 28 bytes (IPv4 and UDP headers).
wg_mtu=$((opt[path_mtu] - overhead))
frame=$((wg_mtu - 28))
host_mtu=$((frame - 14))
if [[ $host_mtu -lt 576 ]]; then
	echo "$me: a path MTU of ${opt[path_mtu]} leaves the bridged hosts only $host_mtu bytes" >&2
	exit 1
fi

cat >"$root/etc/wireguard/$wg.conf" <<EOF
# Orvelin's underlay to ${opt[peer]} ($me): only the
# tunnel's datagrams use it. MTU: path ${opt[path_mtu]} - WireGuard $overhead.
[Interface]
Address = ${opt[address]}/32
ListenPort = ${opt[listen]}
MTU = $wg_mtu
PrivateKey = $(cat "$key_file")

[Peer]
PublicKey = ${opt[peer_key]}
Endpoint = ${opt[endpoint]}
AllowedIPs = ${opt[peer]}/32
PersistentKeepalive = 25
EOF

umask 022
mkdir -p "$root/etc/orvelin" "$root/etc/systemd/system/orvelin@$iface.service.d" "$root/etc/sysctl.d"
cat >"$root/etc/orvelin/$iface.conf" <<EOF
# orvelin@$iface over WireGuard ($wg): both addresses are WireGuard's, so every
# datagram of the tunnel is encrypted and comes only from the peer that holds
# the key. The bridged hosts' MTU: at most $host_mtu ($((host_mtu - 4)) with VLAN tags), so
# that a frame ($frame bytes at most) and its 28 bytes fit WireGuard's MTU $wg_mtu
# unfragmented; for TCP alone 1500 does too, its MSS clamped to fit.
LPORT=${opt[lport]}
RADDR=${opt[peer]}
RPORT=${opt[rport]}
LADDR=${opt[address]}
EOF

cat >"$root/etc/systemd/system/orvelin@$iface.service.d/wireguard.conf" <<EOF
# The tunnel's addresses are those of $wg: start after wg-quick has set it
# up, stop when it goes down.
[Unit]
BindsTo=wg-quick@$wg.service
After=wg-quick@$wg.service
EOF

cat >"$root/etc/sysctl.d/60-orvelin-wireguard.conf" <<EOF
# Strict reverse path filtering: a datagram that claims to come from the
# peer's WireGuard address ${opt[peer]} is dropped unless it arrives
# through $wg, the way back to that address. Without it the host takes such
# a datagram from any interface (weak host model) and Orvelin puts its frame
# onto $iface. The kernel uses the larger of "all" and an interface's own
# value, so no interface may be set to 2 (loose).
net.ipv4.conf.all.rp_filter = 1
net.ipv4.conf.default.rp_filter = 1
EOF

cat <<EOF
public key of this site: $public
wrote ${root:-}/etc/wireguard/$wg.conf, ${root:-}/etc/orvelin/$iface.conf,
  ${root:-}/etc/systemd/system/orvelin@$iface.service.d/wireguard.conf, ${root:-}/etc/sysctl.d/60-orvelin-wireguard.conf
bridged hosts' MTU: at most $host_mtu ($((host_mtu - 4)) with VLAN tags) for no frame to be fragmented;
  TCP alone fits at 1500 too, its MSS clamped (ORVELIN_CLAMP_MSS, on by default)
then: sysctl --system; systemctl enable --now wg-quick@$wg orvelin@$iface
EOF
