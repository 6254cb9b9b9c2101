#!/bin/bash
# The VPN end to end: service, gateway behind NAT with its LAN, clients behind
# NAT. Connect with the global route, traffic, the host's routes and DNS while
# connected and after; refusals (password, duplicate, client limit); the
# gateway killed and restarted.
BUILD="${1:?build dir}"
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
for b in server/pelvo-rendezvous gateway/pelvo-gateway cli/pelvo-cli; do
    [ -x "$BUILD/$b" ] || { echo "SKIP: $b not built"; exit 77; }
done
lab_init ve
trap 'lab_cleanup; rm -rf "${VPN_DIR:-/nonexistent}"' EXIT
trap 'exit 1' INT TERM

FAILS=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; FAILS=$((FAILS + 1)); fi
}
# exits_nonzero PID: the process ends by itself within 10 s, with a non-zero status
exits_nonzero() { lab_wait_for 10 sh -c "! kill -0 $1 2>/dev/null" || { kill "$1"; return 1; }; ! wait "$1"; }

vpn_world "$BUILD" easy easy
lab_site 3 easy
lab_resolv h2 "nameserver 198.18.0.53"
ROUTES_BEFORE=$(lab_exec h2 ip route)
DNS_BEFORE=$(lab_exec h2 cat /etc/resolv.conf)

VPN_GATEWAY_ARGS="--max-clients 1"
vpn_start_service
vpn_start_gateway
check "gateway registered" lab_wait_for 30 vpn_gateway_registered

vpn_start_client --global-route
CLIENT_A=$VPN_CLIENT_PID
check "client connected" lab_wait_for 30 vpn_connected
check "tunnel values (address from the pool, LAN, mask, MTU)" \
    grep -Eq '^Connected! IP:10\.99\.0\.([1-4][0-9]|50) GW:192\.168\.50\.1 MASK:255\.255\.255\.0 MTU:1400 path class 2$' \
    "$VPN_DIR/client.log"
check "routes installed (wait for the route pass)" lab_wait_for 10 sh -c \
    "ip netns exec ${LAB}h2 ip route | grep -q '^default via 10.99.0.1 dev pelvo0'"
R=$(lab_exec h2 ip route)
check "LAN route through the tunnel" grep -q '^192.168.50.0/24 via 10.99.0.1 dev pelvo0' <<<"$R"
check "announced network through the tunnel (once the gateway's list is in)" lab_wait_for 10 sh -c \
    "ip netns exec ${LAB}h2 ip route | grep -q '^172.16.5.0/24 via 10.99.0.1 dev pelvo0'"
check "host route to the service kept outside" grep -q '^198.18.0.1 via 10.2.0.1 dev eth0' <<<"$R"
check "host route to the gateway kept outside" grep -q '^198.18.0.11 via 10.2.0.1 dev eth0' <<<"$R"
check "no other default route" [ "$(grep -c '^default' <<<"$R")" = 1 ]
check "DNS through the tunnel" lab_exec h2 grep -q 'nameserver 192.168.50.1' /etc/resolv.conf
check "ping the LAN host" lab_exec h2 ping -c 3 -i 0.2 -W 2 "$VPN_LAN_HOST"

head -c 3000000 /dev/urandom > "$VPN_DIR/file"
ip netns exec "${LAB}lan1" sh -c "nc -l -p 5001 > '$VPN_DIR/received'" &
LISTENER=$!
sleep 0.3
lab_exec h2 nc -N -w 10 "$VPN_LAN_HOST" 5001 < "$VPN_DIR/file"
wait "$LISTENER"
check "TCP transfer arrives intact" cmp -s "$VPN_DIR/file" "$VPN_DIR/received"

# Refusals, from a second client site.
VPN_CLIENT_NS=h3 VPN_CLIENT_LOG=dup vpn_start_client
check "duplicate user refused (-11) and pelvo-cli exits non-zero" \
    lab_wait_for 30 grep -q "^Not allow duplicate connection!" "$VPN_DIR/dup.log"
check "  ... exit status" exits_nonzero $VPN_CLIENT_PID

echo "wrong" > "$VPN_DIR/wrong"
VPN_CLIENT_NS=h3 VPN_CLIENT_LOG=bad VPN_CLIENT_USER=bob VPN_CLIENT_PASSWORD_FILE="$VPN_DIR/wrong" vpn_start_client
check "wrong password refused (-10)" lab_wait_for 30 grep -q "^Username or password incorrect!" "$VPN_DIR/bad.log"
check "  ... exit status" exits_nonzero $VPN_CLIENT_PID
check "  ... one refusal, no new link attempt" [ "$(grep -c 'client bob .*refused' "$VPN_DIR/gateway.log")" = 1 ]

echo x > "$VPN_DIR/bobpw"
VPN_CLIENT_NS=h3 VPN_CLIENT_LOG=limit VPN_CLIENT_USER=bob VPN_CLIENT_PASSWORD_FILE="$VPN_DIR/bobpw" vpn_start_client
check "client limit refused (-9)" lab_wait_for 30 grep -q "^Connection limit by remote peer! " "$VPN_DIR/limit.log"
kill -TERM $VPN_CLIENT_PID
wait $VPN_CLIENT_PID

# The gateway goes away and comes back.
kill -KILL $VPN_GATEWAY_PID
wait $VPN_GATEWAY_PID 2>/dev/null
START=$(date +%s)
check "gateway killed: -3 reported" lab_wait_for 20 grep -q "^Connection timeout! Waiting for reconnection!" "$VPN_DIR/client.log"
echo "     (after $(( $(date +%s) - START )) s)"
check "  ... adapter restored: routes as before" lab_wait_for 5 sh -c \
    "[ \"\$(ip netns exec ${LAB}h2 ip route)\" = \"$ROUTES_BEFORE\" ]"
check "  ... DNS as before" [ "$(lab_exec h2 cat /etc/resolv.conf)" = "$DNS_BEFORE" ]
vpn_start_gateway
check "gateway restarted: connected again without any action" \
    lab_wait_for 60 sh -c "[ \$(grep -c '^Connected!' '$VPN_DIR/client.log') -ge 2 ]"

kill -TERM $CLIENT_A
wait $CLIENT_A
check "after SIGTERM of pelvo-cli: routes exactly as before" [ "$(lab_exec h2 ip route)" = "$ROUTES_BEFORE" ]
check "after SIGTERM of pelvo-cli: DNS exactly as before" [ "$(lab_exec h2 cat /etc/resolv.conf)" = "$DNS_BEFORE" ]
check "pelvo0 left without an address" sh -c "! ip netns exec ${LAB}h2 ip -4 addr show pelvo0 2>/dev/null | grep -q inet"

[ "$FAILS" = 0 ] || { vpn_logs; for f in dup bad limit; do echo "--- $f"; cat "$VPN_DIR/$f.log"; done; exit 1; }
