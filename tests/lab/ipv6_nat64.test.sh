#!/bin/bash
# IPv6 and NAT64 in the lab, two worlds one after the other:
#  1. Dual stack: both sites behind hard IPv4 NATs (where IPv4 would need the
#     relay) with routed IPv6, and a service that listens on both families.
#     Both engines see the service over IPv6 (nat_type 6) and the link takes
#     an IPv6 path, direct, over which the tunnel carries ping.
#  2. NAT64: the client's site is IPv6-only; its router translates to IPv4
#     (tayga) and answers DNS with DNS64 (unbound). The client finds the
#     IPv4-only service by name, learns the NAT64 prefix through
#     ipv4only.arpa (nat_type 64), reaches the gateway behind its IPv4 NAT,
#     and ping crosses the tunnel.
BUILD="${1:?build dir}"
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
for b in server/pelvo-rendezvous gateway/pelvo-gateway cli/pelvo-cli; do
    [ -x "$BUILD/$b" ] || { echo "SKIP: $b not built"; exit 77; }
done
lab_init v6
trap 'lab_cleanup; rm -rf "${VPN_DIR:-/nonexistent}"' EXIT
trap 'exit 1' INT TERM

FAILS=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; FAILS=$((FAILS + 1)); fi
}
# nat_of NAME_PATTERN FLAG: the nat= of the last keep-alive of that name in the service log
nat_of() { sed -n "s/.* keep-alive $1 flag=$2 nat=\(-\?[0-9]\+\) .*/\1/p" "$VPN_DIR/service.log" | tail -1; }
ping_lan() { lab_wait_for 15 lab_exec h2 ping -c 1 -W 1 "$VPN_LAN_HOST"; }

echo "# dual stack"
vpn_world "$BUILD" hard hard
lab_site6 1
lab_site6 2
lab_resolv h2 "nameserver 198.18.0.53"
VPN_SERVICE_ARGS="--listen 2001:db8:100::1 --public-v6 2001:db8:100::1 --log-level debug"
vpn_start_service
vpn_start_gateway
check "gateway registered" lab_wait_for 30 vpn_gateway_registered
vpn_start_client
check "client connected" lab_wait_for 30 vpn_connected
check "both engines reach the service over IPv6 (nat_type 6)" \
    lab_wait_for 10 sh -c "[ \"\$(sed -n 's/.* flag=[01] nat=\([0-9]*\) from 2001:db8:[12]::2-.*/\1/p' '$VPN_DIR/service.log' | sort -u)\" = 6 ]"
check "the link's path is IPv6 and direct (gateway's view)" \
    lab_wait_for 5 grep -Eq "link [0-9]+ up from 2001:db8:2::2:[0-9]+, path class [12]$" "$VPN_DIR/gateway.log"
check "client's path class is direct" grep -Eq '^Connected! .* path class [12]$' "$VPN_DIR/client.log"
check "ping through the tunnel over IPv6" ping_lan
grep -h '^Connected!' "$VPN_DIR/client.log" | sed 's/^/  client: /'
grep -h ' up from ' "$VPN_DIR/gateway.log" | sed 's/^/  gateway: /'
[ "$FAILS" = 0 ] || vpn_logs
lab_cleanup
rm -rf "$VPN_DIR"

echo "# NAT64 and DNS64"
vpn_world "$BUILD" easy nat64
# The NAT64 router needs tayga (with a tun device) and unbound; without them
# this part cannot be built here, which is reported, not passed.
SYNTH=$(lab_exec h2 getent ahostsv6 ipv4only.arpa 2>/dev/null | awk 'NR == 1 { print $1 }')
if [ -z "$SYNTH" ]; then
    echo "SKIP NAT64: the site could not be built (see the lab: lines above)"
    [ "$FAILS" = 0 ] || exit 1
    exit 0
fi
check "DNS64: ipv4only.arpa carries the NAT64 prefix ($SYNTH)" grep -Eqx '2001:db8:64::c000:a[ab]' <<<"$SYNTH"
check "the client's site has no IPv4 address" sh -c "! ip netns exec ${LAB}h2 ip -4 addr show dev eth0 | grep -q inet"
VPN_SERVICE_ARGS="--log-level debug"
vpn_start_service
vpn_start_gateway
check "gateway registered" lab_wait_for 30 vpn_gateway_registered
# The service has no IPv6: the client reaches it by name through DNS64.
vpn_start_client --server rdv.lab
check "client connected through NAT64" lab_wait_for 40 vpn_connected
check "client's nat_type is 64 (keep-alive through the translator)" \
    lab_wait_for 10 sh -c "grep -Eq 'keep-alive [0-9a-f]{32} flag=1 nat=64 from 198\.18\.0\.12:' '$VPN_DIR/service.log'"
check "gateway's nat_type is 4 (easy)" [ "$(nat_of "$VPN_SN" 0)" = 4 ]
check "ping through the tunnel" ping_lan
grep -h '^Connected!' "$VPN_DIR/client.log" | sed 's/^/  client: /'
grep -h ' up from ' "$VPN_DIR/gateway.log" | sed 's/^/  gateway: /'
[ "$FAILS" = 0 ] || { vpn_logs; cat "/etc/netns/${LAB}r2/unbound/"*.log; }
exit $((FAILS > 0))
