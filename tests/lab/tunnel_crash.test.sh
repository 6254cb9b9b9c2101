#!/bin/bash
# A client killed with SIGKILL while its default route and DNS go through
# the tunnel leaves the host record behind; the next start (vpn_start) or
# pelvo-cli --restore puts the namespace's routes and resolver file back
# exactly, with the TAP interface gone (our own) or still there (persistent).
# A record whose changes are already undone restores quietly.
# Then, when the whole system runs in the lab, the same with pelvo-cli
# connected to a real gateway through the rendezvous service.
BUILD="${1:?build dir}"
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
TOOL="$BUILD/tunnel/tunnel_lab_tool"
CLI="$BUILD/cli/pelvo-cli"
[ -x "$TOOL" ] && [ -x "$CLI" ] || { echo "SKIP: tunnel_lab_tool or pelvo-cli not built"; exit 77; }
lab_init tc
[ -e /dev/net/tun ] || modprobe tun 2>/dev/null
[ -e /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

SD=$(mktemp -d /tmp/pelvo-crash.XXXXXX)  # the host record's directory for this test
NS_DNS=""
cleanup_all() {
    [ -n "${T_PID:-}" ] && kill -9 "$T_PID" 2>/dev/null
    lab_cleanup
    for h in $NS_DNS; do rm -rf "/etc/netns/$h"; done
    [ "${NETNS_DIR_MADE:-0}" = 1 ] && rmdir /etc/netns 2>/dev/null
    rm -rf "$SD" "${VPN_DIR:-/nonexistent}"
}
trap cleanup_all EXIT INT TERM

FAILS=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; FAILS=$((FAILS + 1)); fi
}

# netns_resolv HOST: the namespace's own resolver file (ip netns exec bind-mounts it).
netns_resolv() {
    [ -d /etc/netns ] || NETNS_DIR_MADE=1
    mkdir -p "/etc/netns/$1"
    NS_DNS="$NS_DNS $1"
    printf '# lab resolver\nnameserver 10.1.0.53\nsearch lab.example\n' > "/etc/netns/$1/resolv.conf"
}

routes_of() { ip -n "$1" -4 route show table main | sort; }
record_of() { ls "$SD"/host-* 2>/dev/null | grep -v '\.lock$' | grep -v '\.resolv$' | head -1; }
in_ns() { local ns="$1"; shift; ip netns exec "$ns" env PELVO_STATE_DIR="$SD" "$@"; }

# The namespace's process of that name (ip netns exec runs it under its own pid).
pid_in() {
    for p in $(ip netns pids "$1"); do
        [ "$(cat /proc/$p/comm 2>/dev/null)" = "$2" ] && { echo "$p"; return; }
    done
}

lab_public
lab_site 1 easy
H="${LAB}h1"
netns_resolv "$H"

tool_start() {
    coproc T { in_ns "$H" "$TOOL" 2>&1; }
    lab_wait_for 5 test -n "$(pid_in "$H" tunnel_lab_tool)"
    T_PID=$(pid_in "$H" tunnel_lab_tool)
}
say() { echo "$*" >&"${T[1]}"; read -r -t 20 REPLY <&"${T[0]}"; echo "  tool $* -> $REPLY" >&2; }

# Each case: whether pelvo0 is a persistent interface, and what puts the host back.
for CASE in "own cli" "persistent start" "own start" "persistent cli"; do
    set -- $CASE
    TAP_KIND=$1 RESTORE_BY=$2
    echo "--- TAP $TAP_KIND, restored by $RESTORE_BY"
    [ "$TAP_KIND" = persistent ] && ip -n "$H" tuntap add dev pelvo0 mode tap
    ROUTES_BEFORE=$(routes_of "$H")
    cp "/etc/netns/$H/resolv.conf" "$SD/resolv.before"

    tool_start
    say open
    check "tool on pelvo0" [ "$(echo "$REPLY" | cut -d' ' -f2)" = pelvo0 ]
    for kv in "address 10.99.0.2" "netmask 255.255.255.0" "mtu 1400" "lan_address 192.168.10.1" \
        "lan_netmask 255.255.255.0" "next_hop 10.99.0.1" "server 198.18.0.1" "peer 198.18.0.12" "default_route 1"; do
        say set $kv
    done
    say "routes 172.16.0.0|255.240.0.0"
    say configure
    say install 1000
    check "connected with the default route switched" [ "$REPLY" = "ok 50 1 1" ]
    check "default route into the tunnel" bash -c "ip -n '$H' -4 route | grep -q '^default via 10.99.0.1 dev pelvo0'"
    check "DNS through the tunnel" grep -q '^nameserver 192.168.10.1$' "/etc/netns/$H/resolv.conf"
    REC=$(record_of)
    check "host record written" [ -n "$REC" ]
    check "record names the TAP" grep -qx "tap pelvo0 $(ip netns exec "$H" cat /sys/class/net/pelvo0/ifindex)" "${REC:-/nonexistent}"
    check "record names the dropped default route" grep -qx 'default 10.1.0.1 0' "${REC:-/nonexistent}"
    check "record names the host routes" [ "$(grep -c '^host 198.18.0.1[2]* 10.1.0.1$' "${REC:-/nonexistent}")" = 2 ]
    check "record names the resolver copy" grep -q '^dns file ' "${REC:-/nonexistent}"
    cp "${REC:-/dev/null}" "$SD/record.copy"
    cp "${REC:-/dev/null}.resolv" "$SD/resolv.copy" 2>/dev/null

    kill -9 "$T_PID"
    lab_wait_for 5 bash -c "! kill -0 $T_PID"
    T_PID=""
    wait 2>/dev/null
    if [ "$TAP_KIND" = own ]; then
        check "our TAP went with the process" bash -c "! ip -n '$H' link show pelvo0 >/dev/null 2>&1"
    else
        check "persistent TAP still there with its routes" bash -c "ip -n '$H' -4 route show dev pelvo0 | grep -q 192.168.10.0/24"
    fi
    check "killed: the host is left without its default route" bash -c "! ip -n '$H' -4 route | grep -q '^default via 10.1.0.1'"
    check "killed: DNS still through the tunnel" grep -q '^nameserver 192.168.10.1$' "/etc/netns/$H/resolv.conf"

    if [ "$RESTORE_BY" = cli ]; then
        OUT=$(in_ns "$H" "$CLI" --restore 2>&1)
        check "pelvo-cli --restore: $OUT" [ "$OUT" = "Host networking restored." ]
    else
        tool_start
        say vpn 198.18.0.1 8888  # vpn_start restores before it opens the TAP
        check "the next start comes up (${REPLY})" [ "$(echo "$REPLY" | cut -d' ' -f2-4)" = "0 -2 pelvo0" ]
        echo quit >&"${T[1]}"
        lab_wait_for 5 bash -c "! kill -0 $T_PID"
        T_PID=""
        wait 2>/dev/null
    fi
    ROUTES_AFTER=$(routes_of "$H")
    [ "$ROUTES_BEFORE" != "$ROUTES_AFTER" ] && diff <(echo "$ROUTES_BEFORE") <(echo "$ROUTES_AFTER") >&2
    check "routes exactly as before the connect" [ "$ROUTES_BEFORE" = "$ROUTES_AFTER" ]
    check "resolver file exactly as before" cmp -s "$SD/resolv.before" "/etc/netns/$H/resolv.conf"
    check "record removed" [ -z "$(record_of)" ]

    # The same record again, now that everything it names is undone: quiet, nothing changes.
    cp "$SD/record.copy" "$REC"
    [ -s "$SD/resolv.copy" ] && cp "$SD/resolv.copy" "$REC.resolv"
    OUT=$(in_ns "$H" "$CLI" --restore 2>&1)
    check "stale record restores quietly: $OUT" [ "$OUT" = "Host networking restored." ]
    check "stale record changed no route" [ "$ROUTES_BEFORE" = "$(routes_of "$H")" ]
    check "stale record left the resolver file alone" cmp -s "$SD/resolv.before" "/etc/netns/$H/resolv.conf"
    OUT=$(in_ns "$H" "$CLI" --restore 2>&1)
    check "then nothing to restore" [ "$OUT" = "Nothing to restore." ]

    [ "$TAP_KIND" = persistent ] && ip -n "$H" tuntap del dev pelvo0 mode tap
done

# A malformed record is removed and never acted on.
printf 'pelvo-host-record 1\ndefault 10.1.0.1 0\n' > "$SD/host-$(ip netns exec "$H" stat -L -c %i /proc/self/ns/net)"
ROUTES_BEFORE=$(routes_of "$H")
OUT=$(in_ns "$H" "$CLI" --restore 2>&1)
RC=$?
check "a record cut short is refused: $OUT" [ "$RC" = 1 ]
check "and removed" [ -z "$(record_of)" ]
check "no route changed by it" [ "$ROUTES_BEFORE" = "$(routes_of "$H")" ]

# The whole system: pelvo-cli connected through the service to a real gateway,
# killed, started again. Runs when the lab's end-to-end connect works.
if [ -x "$BUILD/gateway/pelvo-gateway" ] && [ -x "$BUILD/server/pelvo-rendezvous" ]; then
    echo "--- pelvo-cli --global-route against the gateway"
    lab_cleanup
    vpn_world "$BUILD" easy easy
    H2="${LAB}h2"
    netns_resolv "$H2"
    export PELVO_STATE_DIR="$SD"
    ROUTES_BEFORE=$(routes_of "$H2")
    cp "/etc/netns/$H2/resolv.conf" "$SD/resolv.before"
    vpn_start_service
    vpn_start_gateway
    if ! lab_wait_for 60 vpn_gateway_registered; then
        echo "FAIL the gateway did not register"; vpn_logs; FAILS=$((FAILS + 1))
    else
        vpn_start_client --global-route
        if ! lab_wait_for 60 vpn_connected; then
            echo "FAIL the client did not connect"; vpn_logs; FAILS=$((FAILS + 1))
        else
            switched() { lab_wait_for 10 bash -c "ip -n '$H2' -4 route | grep -q '^default via .* dev pelvo0'"; }
            # The default route is switched on the tunnel's next route pass (within 5 s).
            check "client: default route into the tunnel" switched
            check "client: DNS through the tunnel" bash -c "! cmp -s '$SD/resolv.before' '/etc/netns/$H2/resolv.conf'"
            kill -9 "$(pid_in "$H2" pelvo-cli)"
            wait "$VPN_CLIENT_PID" 2>/dev/null
            lab_wait_for 5 bash -c "[ -z \"\$(ip netns pids '$H2')\" ]"
            check "killed: no default route left" bash -c "! ip -n '$H2' -4 route | grep -q '^default'"
            # The gateway refuses a second connection of the user until it has timed the dead link out.
            lab_wait_for 60 grep -q "of $VPN_USER ended" "$VPN_DIR/gateway.log"
            # Started again: vpn_start puts the host back, then the client connects and switches again.
            vpn_start_client --global-route
            lab_wait_for 60 vpn_connected
            vpn_connected || vpn_logs
            check "the client connects again" vpn_connected
            check "and switches the default route again" switched
            kill -9 "$(pid_in "$H2" pelvo-cli)"
            wait "$VPN_CLIENT_PID" 2>/dev/null
            lab_wait_for 5 bash -c "[ -z \"\$(ip netns pids '$H2')\" ]"
            OUT=$(lab_exec h2 "$CLI" --restore 2>&1)
            check "killed again, pelvo-cli --restore: $OUT" [ "$OUT" = "Host networking restored." ]
            ROUTES_AFTER=$(routes_of "$H2")
            [ "$ROUTES_BEFORE" != "$ROUTES_AFTER" ] && diff <(echo "$ROUTES_BEFORE") <(echo "$ROUTES_AFTER") >&2
            check "routes exactly as before the first connect" [ "$ROUTES_BEFORE" = "$ROUTES_AFTER" ]
            check "resolver file exactly as before" cmp -s "$SD/resolv.before" "/etc/netns/$H2/resolv.conf"
            check "no record left" [ -z "$(record_of)" ]
        fi
    fi
fi

[ "$FAILS" = 0 ] && echo "PASS" || { echo "$FAILS checks failed"; exit 1; }
