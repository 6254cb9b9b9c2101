#!/bin/bash
# The tunnel's Linux platform layer inside a lab namespace: TAP adapter walk
# (the second when the first is in use), MAC, address, MTU, carrier, routes
# with the adapter's metric, the default-route switch with host routes kept on
# the old gateway, DNS, and a restore that puts routes, default route and
# resolver file back exactly.
BUILD="${1:?build dir}"
. "$(dirname "$0")/lib.sh"
TOOL="$BUILD/tunnel/tunnel_lab_tool"
[ -x "$TOOL" ] || { echo "SKIP: $TOOL not built"; exit 77; }
lab_init tn
[ -e /dev/net/tun ] || modprobe tun 2>/dev/null
[ -e /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

NS_DNS=""
cleanup_all() {
    [ -n "${T1_PID:-}" ] && kill "$T1_PID" 2>/dev/null
    [ -n "${T2_PID:-}" ] && kill "$T2_PID" 2>/dev/null
    lab_cleanup
    [ -n "$NS_DNS" ] && rm -rf "/etc/netns/$NS_DNS"
    [ "${NETNS_DIR_MADE:-0}" = 1 ] && rmdir /etc/netns 2>/dev/null
}
trap cleanup_all EXIT INT TERM

lab_public
lab_site 1 easy
H="${LAB}h1"
# The namespace's own resolver file (ip netns exec bind-mounts it over /etc/resolv.conf).
NS_DNS="$H"
[ -d /etc/netns ] || NETNS_DIR_MADE=1
mkdir -p "/etc/netns/$H"
printf '# lab resolver\nnameserver 10.1.0.53\nsearch lab.example\n' > "/etc/netns/$H/resolv.conf"
cp "/etc/netns/$H/resolv.conf" "$BUILD/tn_resolv.before"

FAILS=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; FAILS=$((FAILS + 1)); fi
}

# Two tool instances: T1 holds the first adapter while T2 walks on to the second.
coproc T1 { ip netns exec "$H" "$TOOL" 2>&1; }
T1_PID=$!
coproc T2 { ip netns exec "$H" "$TOOL" 2>&1; }
T2_PID=$!
say1() { echo "$*" >&"${T1[1]}"; read -r -t 20 REPLY <&"${T1[0]}"; echo "  t1 $* -> $REPLY" >&2; }
say2() { echo "$*" >&"${T2[1]}"; read -r -t 20 REPLY <&"${T2[0]}"; echo "  t2 $* -> $REPLY" >&2; }

say1 open
check "first instance takes pelvo0" [ "$(echo "$REPLY" | cut -d' ' -f2)" = pelvo0 ]
MAC=$(echo "$REPLY" | cut -d' ' -f4)
IFX=$(echo "$REPLY" | cut -d' ' -f3)
check "MAC read through the device" [ "$MAC" = "$(ip netns exec "$H" cat /sys/class/net/pelvo0/address)" ]
check "interface index" [ "$IFX" = "$(ip netns exec "$H" cat /sys/class/net/pelvo0/ifindex)" ]
say2 open
check "pelvo0 in use: the second takes pelvo1" [ "$(echo "$REPLY" | cut -d' ' -f2)" = pelvo1 ]
say2 close

ROUTES_BEFORE=$(ip -n "$H" -4 route show table main | sort)

say1 set address 10.99.0.2
say1 set netmask 255.255.255.0
say1 set mtu 1400
say1 set lan_address 192.168.10.1
say1 set lan_netmask 255.255.255.0
say1 set next_hop 10.99.0.1
say1 set server 198.18.0.1
say1 set peer 198.18.0.12
say1 set default_route 1
say1 "routes 172.16.0.0|255.240.0.0;10.50.0.0|255.255.0.0"
check "route list parsed" [ "$REPLY" = "ok 2" ]

say1 configure
check "address confirmed at once" [ "$(echo "$REPLY" | cut -d' ' -f2)" = 1 ]
check "address applied" ip -n "$H" -4 addr show dev pelvo0 | grep -q 'inet 10.99.0.2/24'
check "MTU applied" [ "$(ip netns exec "$H" cat /sys/class/net/pelvo0/mtu)" = 1400 ]
check "carrier on" [ "$(ip netns exec "$H" cat /sys/class/net/pelvo0/carrier)" = 1 ]
check "DNS through the tunnel" grep -q '^nameserver 192.168.10.1$' "/etc/netns/$H/resolv.conf"
check "own subnet route carries a positive metric" \
    bash -c "ip -n '$H' -4 route show dev pelvo0 | grep -q '^10.99.0.0/24 proto kernel scope link src 10.99.0.2 metric 50'"

say1 rows
check "on-link route reported with its source as next hop" \
    bash -c "echo '$REPLY' | grep -q ' 10.99.0.0/255.255.255.0,10.99.0.2,$IFX,50'"
say1 metric
check "adapter metric found" [ "$REPLY" = "ok 50" ]

say1 install 1000
check "install pass: metric, networks, default route" [ "$REPLY" = "ok 50 1 1" ]
R=$(ip -n "$H" -4 route show table main)
echo "$R" | sed 's/^/  route: /' >&2
check "LAN route with the adapter's metric" bash -c "echo '$R' | grep -q '^192.168.10.0/24 via 10.99.0.1 dev pelvo0 .*metric 50'"
check "announced network 1" bash -c "echo '$R' | grep -q '^172.16.0.0/12 via 10.99.0.1 dev pelvo0 .*metric 50'"
check "announced network 2" bash -c "echo '$R' | grep -q '^10.50.0.0/16 via 10.99.0.1 dev pelvo0 .*metric 50'"
check "default route into the tunnel" bash -c "echo '$R' | grep -q '^default via 10.99.0.1 dev pelvo0'"
check "old default route dropped" bash -c "! echo '$R' | grep -q '^default via 10.1.0.1'"
check "server host route on the old gateway" bash -c "echo '$R' | grep -q '^198.18.0.1 via 10.1.0.1 dev eth0'"
check "gateway host route on the old gateway" bash -c "echo '$R' | grep -q '^198.18.0.12 via 10.1.0.1 dev eth0'"
check "server still reached through eth0" bash -c "ip -n '$H' route get 198.18.0.1 | grep -q 'via 10.1.0.1 dev eth0'"

# Frames both ways through the device.
ip netns exec "$H" ping -c 1 -W 2 10.99.0.5 >/dev/null 2>&1 &
say1 readframe 0806
check "host's ARP request read as one frame" [ "$REPLY" = "ok 42 0806" ]
RX0=$(ip netns exec "$H" cat /sys/class/net/pelvo0/statistics/rx_packets)
say1 writeframe 60
RX1=$(ip netns exec "$H" cat /sys/class/net/pelvo0/statistics/rx_packets)
check "frame written into the device" [ "$REPLY" = "ok 60" ] && check "device received it" [ "$RX1" -gt "$RX0" ]

say1 restore
check "restore clears configured" [ "$REPLY" = "ok 0" ]
ROUTES_AFTER=$(ip -n "$H" -4 route show table main | sort)
if [ "$ROUTES_BEFORE" != "$ROUTES_AFTER" ]; then
    diff <(echo "$ROUTES_BEFORE") <(echo "$ROUTES_AFTER") >&2
fi
check "routes and default route exactly as before" [ "$ROUTES_BEFORE" = "$ROUTES_AFTER" ]
check "resolver file exactly as before" cmp -s "$BUILD/tn_resolv.before" "/etc/netns/$H/resolv.conf"
check "carrier off" [ "$(ip netns exec "$H" cat /sys/class/net/pelvo0/carrier)" = 0 ]

say1 media 1
check "carrier back on" [ "$(ip netns exec "$H" cat /sys/class/net/pelvo0/carrier)" = 1 ]
say1 readerstop
MS=$(echo "$REPLY" | cut -d' ' -f2)
check "idle reader notices the close within 200 ms ($MS ms)" [ "${MS:-9999}" -le 200 ]

# The tunnel API with a real engine (no rendezvous service answers); T1
# closed its device above, so pelvo0 is free again.
say2 vpn 198.18.0.1 8888
set -- $REPLY
check "vpn_start 0, again -2, on pelvo0" [ "$2 $3 $4" = "0 -2 pelvo0" ]
check "vpn_connect 0, then busy -2, connecting" [ "$5 $6 $7" = "0 -2 0" ]
check "vpn_shutdown within 3 s (${8} ms) and not started after" [ "${8:-9999}" -lt 3000 -a "$9" = -999 ]

echo quit >&"${T1[1]}"
echo quit >&"${T2[1]}"
rm -f "$BUILD/tn_resolv.before"
[ "$FAILS" = 0 ] && echo "PASS" || { echo "$FAILS checks failed"; exit 1; }
