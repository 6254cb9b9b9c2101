#!/bin/bash
# The NAT matrix: every pair of {none, easy, hard} for the gateway's and the
# client's site, each cell a whole VPN world in its own lab (own prefix, run
# three at a time). The service listens on two public addresses and announces
# both, so an engine behind a hard NAT sees two public ports. Per cell: the
# sites' NAT behaves as its name says (two sends from one socket to two public
# addresses), the gateway's nat_type from its keep-alives (1 none, 4 easy,
# 5 hard), the link comes up with the expected path class (direct where
# either side has no NAT and for easy-easy, the service's relay otherwise),
# and ping crosses the tunnel. Prints one table.
BUILD="${1:?build dir}"
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
lab_require_root
for b in server/pelvo-rendezvous gateway/pelvo-gateway cli/pelvo-cli; do
    [ -x "$BUILD/$b" ] || { echo "SKIP: $b not built"; exit 77; }
done
command -v python3 >/dev/null || { echo "SKIP: python3 missing (NAT check)"; exit 77; }

RESULTS=$(mktemp -d /tmp/pelvo-matrix.XXXXXX)
CELL_PIDS=""
finish() {
    for p in $CELL_PIDS; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$RESULTS"
}
trap finish EXIT
trap 'exit 1' INT TERM

# nat_seen SITE: "ADDR PORT1 PORT2" of one socket in the site's host, as two
# public addresses saw it.
nat_seen() {
    local f
    f=$(mktemp)
    lab_exec pub python3 -u - > "$f" <<'PY' &
import socket, select
socks = []
for a in ("198.18.0.1", "198.18.0.2"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((a, 9000)); socks.append(s)
print("ready")
seen = []
while len(seen) < 2:
    r, _, _ = select.select(socks, [], [], 5)
    if not r: break
    for s in r: seen.append(s.recvfrom(100)[1])
print(seen[0][0] if seen else "-", " ".join(str(p[1]) for p in seen))
PY
    local listener=$!
    lab_wait_for 10 grep -q ready "$f"
    lab_exec "$1" python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"x", ("198.18.0.1", 9000)); s.sendto(b"x", ("198.18.0.2", 9000))'
    wait "$listener"
    tail -n 1 "$f"
    rm -f "$f"
}

# nat_ok INDEX KIND: the site behaves as KIND says; prints what it saw otherwise.
nat_ok() {
    local addr p1 p2 ok=1
    read -r addr p1 p2 <<<"$(nat_seen "h$1")"
    if [ -n "$p2" ]; then
        case "$2" in
            none) [ "$addr" = "198.18.0.$((100 + $1))" ] && [ "$p1" = "$p2" ] && ok=0 ;;
            easy) [ "$addr" = "198.18.0.$((10 + $1))" ] && [ "$p1" = "$p2" ] && ok=0 ;;
            hard) [ "$addr" = "198.18.0.$((10 + $1))" ] && [ "$p1" != "$p2" ] && ok=0 ;;
        esac
    fi
    [ "$ok" = 0 ] || echo "(${addr:-none}:${p1:-}/${p2:-})"
    return $ok
}

ms_now() { date +%s%3N; }
# log_ms LINE: the millisecond stamp of a service log line
log_ms() { date -d "${1%% *}" +%s%3N; }

# cell GATEWAY_NAT CLIENT_NAT INDEX: one world; writes $RESULTS/INDEX
# as "gw cl class connect_ms link_ms ping nat_gw nat_cl natcheck"
cell() {
    local gw="$1" cl="$2" out="$RESULTS/$3"
    lab_init "m$3"
    trap 'lab_cleanup; rm -rf "${VPN_DIR:-/nonexistent}"' EXIT
    trap 'exit 1' INT TERM
    vpn_world "$BUILD" "$gw" "$cl"
    ip -n "${LAB}pub" addr add 198.18.0.3/24 dev br0
    lab_resolv h2 "nameserver 198.18.0.53"
    local natcheck=ok seen
    seen=$(nat_ok 1 "$gw") || natcheck="gw-not-$gw$seen"
    seen=$(nat_ok 2 "$cl") || natcheck="$natcheck,cl-not-$cl$seen"

    VPN_SERVICE_ARGS="--listen 198.18.0.3 --server-list 198.18.0.1|198.18.0.3 --log-level debug"
    vpn_start_service
    vpn_start_gateway
    local class=- connect=- link=- ping=no nat_gw=- nat_cl=-
    if lab_wait_for 40 vpn_gateway_registered; then
        local t0
        t0=$(ms_now)
        vpn_start_client
        local seen=""
        for _ in $(seq 1 600); do
            if vpn_connected; then seen=$(ms_now); break; fi
            sleep 0.05
        done
        if [ -n "$seen" ]; then
            connect=$((seen - t0))
            local accepted
            accepted=$(grep -m1 " -> $VPN_SN: accepted" "$VPN_DIR/service.log")
            [ -n "$accepted" ] && link=$((seen - $(log_ms "$accepted")))
            class=$(sed -n 's/^Connected!.* path class \([0-9]\+\)$/\1/p' "$VPN_DIR/client.log" | head -1)
            lab_wait_for 15 lab_exec h2 ping -c 1 -W 1 "$VPN_LAN_HOST" && ping=yes
        fi
    fi
    nat_gw=$(sed -n "s/.* keep-alive $VPN_SN flag=0 nat=\(-\?[0-9]\+\) .*/\1/p" "$VPN_DIR/service.log" | tail -1)
    nat_cl=$(sed -n 's/.* keep-alive [0-9a-f]\{32\} flag=1 nat=\(-\?[0-9]\+\) .*/\1/p' "$VPN_DIR/service.log" | tail -1)
    echo "$gw $cl ${class:--} $connect $link $ping ${nat_gw:--} ${nat_cl:--} $natcheck" > "$out"
    if [ "$ping" != yes ]; then
        { echo "--- cell $gw-$cl"; vpn_logs; } > "$out.logs" 2>&1
    fi
}

START=$(date +%s)
KINDS="none easy hard"
i=0
for gw in $KINDS; do
    CELL_PIDS=""
    for cl in $KINDS; do
        i=$((i + 1))
        ( cell "$gw" "$cl" "$i" ) > "$RESULTS/$i.out" 2>&1 &
        CELL_PIDS="$CELL_PIDS $!"
    done
    for p in $CELL_PIDS; do wait "$p"; done
done
CELL_PIDS=""

FAILS=0
printf '%-11s %-7s %-6s %-11s %-11s %-5s %-7s %-7s %s\n' "gw-client" "class" "want" "connect ms" "link ms" "ping" "nat gw" "nat cl" "NAT check"
for n in $(seq 1 9); do
    read -r gw cl class connect link ping nat_gw nat_cl natcheck < "$RESULTS/$n" 2>/dev/null || {
        echo "cell $n: no result"; cat "$RESULTS/$n.out"; FAILS=$((FAILS + 1)); continue; }
    case "$gw-$cl" in
        none-*|*-none|easy-easy) want="1|2" ;;
        *) want="4" ;;
    esac
    case "$gw" in none) want_nat=1 ;; easy) want_nat=4 ;; hard) want_nat=5 ;; esac
    printf '%-11s %-7s %-6s %-11s %-11s %-5s %-7s %-7s %s\n' "$gw-$cl" "$class" "$want" "$connect" "$link" "$ping" "$nat_gw" "$nat_cl" "$natcheck"
    bad=""
    [ "$natcheck" = ok ] || bad="$bad NAT-not-as-built"
    [[ "$class" =~ ^($want)$ ]] || bad="$bad class"
    [ "$ping" = yes ] || bad="$bad ping"
    [ "$nat_gw" = "$want_nat" ] || bad="$bad nat_type"
    if [ -n "$bad" ]; then
        echo "FAIL $gw-$cl:$bad"
        FAILS=$((FAILS + 1))
        cat "$RESULTS/$n.logs" 2>/dev/null
    fi
done
echo "matrix run time $(( $(date +%s) - START )) s"
exit $((FAILS > 0))
