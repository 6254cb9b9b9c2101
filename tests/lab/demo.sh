#!/bin/bash
# make demo: the whole system in a namespace lab. The rendezvous service in a
# "public" namespace, the gateway behind its own NAT with a LAN behind it, the
# client behind another NAT; ping and a TCP transfer through the tunnel.
set -u
BUILD=$(cd "${1:-build/release}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
if [ "$(id -u)" != 0 ]; then echo "make demo needs root (network namespaces)"; exit 1; fi
lab_init d
cleanup_demo() { lab_cleanup; rm -rf "${VPN_DIR:-/nonexistent}"; }
trap cleanup_demo EXIT INT TERM

say() { printf '%s  %s\n' "$(date +%T)" "$*"; }
fail() { say "FAILED: $*"; vpn_logs; exit 1; }

say "building the lab: service (public), gateway behind NAT with a LAN, client behind NAT"
vpn_world "$BUILD" easy easy
vpn_start_service
vpn_start_gateway
lab_wait_for 60 vpn_gateway_registered || fail "the gateway did not register"
say "gateway $VPN_SN registered with the rendezvous service"

t0=$(date +%s.%N)
vpn_start_client
lab_wait_for 60 vpn_connected || fail "the client did not connect"
t1=$(date +%s.%N)
say "client: $(grep '^Connected!' "$VPN_DIR/client.log" | head -1)"
say "connect time: $(awk "BEGIN{printf \"%.2f\", $t1-$t0}") s (process start to state 1)"

say "ping the LAN host $VPN_LAN_HOST through the tunnel"
lab_exec h2 ping -c 5 -i 0.2 -W 2 "$VPN_LAN_HOST" > "$VPN_DIR/ping" || fail "ping through the tunnel"
say "  $(tail -1 "$VPN_DIR/ping")"

say "TCP transfer of 20 MB to the LAN host"
head -c 20000000 /dev/urandom > "$VPN_DIR/file"
lab_exec lan1 sh -c "nc -l -p 5001 > '$VPN_DIR/received'" &
listener=$!
sleep 0.3
start=$(date +%s.%N)
lab_exec h2 sh -c "nc -N -w 10 $VPN_LAN_HOST 5001 < '$VPN_DIR/file'" || fail "TCP transfer"
wait "$listener"
end=$(date +%s.%N)
if cmp -s "$VPN_DIR/file" "$VPN_DIR/received"; then
    say "  arrived intact: $(awk "BEGIN{printf \"%.0f Mbit/s\", 20000000*8/($end-$start)/1e6}")"
else
    fail "the file did not arrive intact ($(stat -c %s "$VPN_DIR/received") of 20000000 bytes)"
fi

say "TCP throughput through the tunnel (iperf3, 3 s)"
ip netns exec "${LAB}lan1" iperf3 -s -1 > /dev/null 2>&1 &
sleep 0.3
rate=$(lab_exec h2 iperf3 -c "$VPN_LAN_HOST" -t 3 -f m 2>/dev/null | awk '/receiver/ {print $7, $8}')
say "  ${rate:-not measured}"

say "gateway log:"
sed 's/^/    /' "$VPN_DIR/gateway.log" | tail -n 8
say "disconnecting"
kill -TERM "$VPN_CLIENT_PID"
wait "$VPN_CLIENT_PID"
say "client: $(tail -1 "$VPN_DIR/client.log")"
say "demo done; removing the lab"
