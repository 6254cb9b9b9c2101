# The whole system in the lab: the rendezvous service in the public
# namespace, the gateway behind its own NAT with a LAN behind it, the client
# behind another NAT. Source after lib.sh; call vpn_world BUILD [NAT1 [NAT2]].
#
#   gateway host h1 (site 1): pelvo-gateway, TAP pgw0 10.99.0.1/24,
#                             lan0 192.168.50.1/24 to the LAN namespace
#   LAN host lan1:            192.168.50.10/24, route to 10.99.0.0/24 via the gateway host
#   client host h2 (site 2):  pelvo-cli
#   service: 198.18.0.1:8888, NAT-probe role 198.18.0.2

VPN_SN="GW-LAB-0001"
VPN_USER="alice"
VPN_PASSWORD="correct horse"
VPN_LAN_HOST="192.168.50.10"

vpn_world() {
    VPN_BUILD="$1"
    local nat1="${2:-easy}" nat2="${3:-easy}"
    VPN_DIR=$(mktemp -d /tmp/pelvo-lab.XXXXXX)
    # The clients' crash records stay in the lab, never in the machine's /run.
    export PELVO_STATE_DIR="$VPN_DIR/state"
    lab_public
    lab_site 1 "$nat1"
    lab_site 2 "$nat2"
    # The gateway's LAN.
    lab_ns lan1
    ip link add "${LAB}lv" netns "${LAB}h1" type veth peer name eth0 netns "${LAB}lan1"
    ip -n "${LAB}h1" link set "${LAB}lv" name lan0
    ip -n "${LAB}h1" link set lan0 up
    ip -n "${LAB}h1" addr add 192.168.50.1/24 dev lan0
    ip -n "${LAB}lan1" link set eth0 up
    ip -n "${LAB}lan1" addr add "$VPN_LAN_HOST/24" dev eth0
    ip -n "${LAB}lan1" route add 10.99.0.0/24 via 192.168.50.1
    ip netns exec "${LAB}h1" sysctl -qw net.ipv4.ip_forward=1

    echo "$VPN_PASSWORD" | "$VPN_BUILD/gateway/pelvo-gateway" --hash-password "$VPN_USER" > "$VPN_DIR/users"
    echo "bob:$(echo x | "$VPN_BUILD/gateway/pelvo-gateway" --hash-password bob | cut -d: -f2-)" >> "$VPN_DIR/users"
    printf '%s\n' "$VPN_PASSWORD" > "$VPN_DIR/password"
    chmod 600 "$VPN_DIR/password" "$VPN_DIR/users"
}

vpn_start_service() {
    ip netns exec "${LAB}pub" "$VPN_BUILD/server/pelvo-rendezvous" --listen 198.18.0.1 --public-v4 198.18.0.1 \
        --probe-address 198.18.0.2 ${VPN_SERVICE_ARGS:-} > "$VPN_DIR/service.log" 2>&1 &
    VPN_SERVICE_PID=$!
}

vpn_start_gateway() {
    ip netns exec "${LAB}h1" "$VPN_BUILD/gateway/pelvo-gateway" --server 198.18.0.1 --sn "$VPN_SN" --users "$VPN_DIR/users" \
        --tap pgw --address 10.99.0.1/24 --pool 10.99.0.10-10.99.0.50 --lan 192.168.50.1/24 \
        --route 172.16.5.0/24 --nat-probe-host 198.18.0.2 ${VPN_GATEWAY_ARGS:-} >> "$VPN_DIR/gateway.log" 2>&1 &
    VPN_GATEWAY_PID=$!
}

# vpn_start_client [extra pelvo-cli options]: pelvo-cli in ${VPN_CLIENT_NS:-h2},
# output in $VPN_DIR/${VPN_CLIENT_LOG:-client}.log, pid in VPN_CLIENT_PID.
vpn_start_client() {
    ip netns exec "${LAB}${VPN_CLIENT_NS:-h2}" "$VPN_BUILD/cli/pelvo-cli" --server 198.18.0.1 --sn "$VPN_SN" \
        --user "${VPN_CLIENT_USER:-$VPN_USER}" --password-file "${VPN_CLIENT_PASSWORD_FILE:-$VPN_DIR/password}" "$@" \
        > "$VPN_DIR/${VPN_CLIENT_LOG:-client}.log" 2>&1 &
    VPN_CLIENT_PID=$!
}

# vpn_connected [LOG]: the client has printed its connected line
vpn_connected() { grep -q "^Connected!" "$VPN_DIR/${1:-client}.log"; }

vpn_gateway_registered() { grep -q "registered with the rendezvous service" "$VPN_DIR/gateway.log"; }

vpn_logs() {
    for f in service gateway client; do
        echo "--- $f log"
        tail -n 30 "$VPN_DIR/$f.log" 2>/dev/null
    done
}
