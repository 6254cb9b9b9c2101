#!/bin/bash
# The VPN's data path next to the raw path, in the namespace lab (root only).
# The client host h2 and the gateway host h1 sit on the lab's public bridge
# (no NAT), the LAN host lan1 behind the gateway. First the raw path
# (h2 routed through h1 to lan1), then the same through PELVO (pelvo-cli in
# h2, pelvo-gateway in h1): iperf3 TCP with one and four streams, the UDP
# packet rate at under 1% loss (rate search), ping median and 99th
# percentile, CPU per Gbit/s, and PELVO's connect time. Printed, never asserted.
#   bench/bench_vpn_lab.sh BUILD_DIR
# Knobs: SECONDS_TCP (10), CONNECTS (10), UDP_LEN (1200 bytes), PINGS (300),
# PARTS ("raw vpn connect").
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SECONDS_TCP="${SECONDS_TCP:-10}"
CONNECTS="${CONNECTS:-10}"
UDP_LEN="${UDP_LEN:-1200}"
PINGS="${PINGS:-300}"
PARTS="${PARTS:-raw vpn connect}"
HERE=$(cd "$(dirname "$0")/../tests/lab" && pwd)
if [ "$(id -u)" != 0 ]; then echo "bench_vpn_lab: SKIP (needs root for network namespaces)"; exit 0; fi
for t in iperf3 jq ping; do command -v $t >/dev/null || { echo "bench_vpn_lab: SKIP ($t missing)"; exit 0; }; done
for b in gateway/pelvo-gateway cli/pelvo-cli server/pelvo-rendezvous; do
    [ -x "$BUILD/$b" ] || { echo "bench_vpn_lab: SKIP ($b not built)"; exit 0; }
done
. "$HERE/lib.sh"
. "$HERE/vpn.sh"
lab_init vb
cleanup_bench() { lab_cleanup; [ -n "${KEEP:-}" ] && echo "logs kept in $VPN_DIR" >&2 || rm -rf "${VPN_DIR:-/nonexistent}"; }
trap cleanup_bench EXIT INT TERM

say() { printf '%s  %s\n' "$(date +%T)" "$*" >&2; }
has() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

vpn_world "$BUILD" none none
OUT="$VPN_DIR"
declare -A R  # R[path.metric]

cpu_ticks() {  # utime + stime of the given pids, in clock ticks
    local t=0 p
    for p in "$@"; do
        [ -r "/proc/$p/stat" ] || continue
        t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
    done
    echo "$t"
}
sys_busy() { awk '/^cpu /{print $2+$3+$4+$7+$8}' /proc/stat; }  # user nice system irq softirq

# tcp PATH STREAMS: throughput, segments per second at the path's MSS, and CPU
tcp() {
    local path="$1" streams="$2" pids="${3:-}" key="$1.tcp$2"
    local c0 s0 c1 s1 hz
    hz=$(getconf CLK_TCK)
    c0=$(cpu_ticks $pids); s0=$(sys_busy)
    lab_exec h2 iperf3 -c "$VPN_LAN_HOST" -t "$SECONDS_TCP" -P "$streams" -J > "$OUT/$key.json" 2>&1
    c1=$(cpu_ticks $pids); s1=$(sys_busy)
    local bps mss secs
    bps=$(jq '.end.sum_received.bits_per_second // 0' "$OUT/$key.json" 2>/dev/null || echo 0)
    secs=$(jq '.end.sum_received.seconds // 0' "$OUT/$key.json" 2>/dev/null || echo 0)
    mss=$(jq '.start.tcp_mss_default // 0' "$OUT/$key.json" 2>/dev/null || echo 0)
    R[$key.mbit]=$(awk -v b="$bps" 'BEGIN{printf "%.0f", b/1e6}')
    R[$key.pps]=$(awk -v b="$bps" -v m="$mss" 'BEGIN{printf "%.0f", (m > 0 ? b/8/m : 0)}')
    if [ "$streams" = 1 ]; then
        R[$key.syscpu]=$(awk -v d=$((s1 - s0)) -v hz="$hz" -v s="$secs" -v b="$bps" \
            'BEGIN{printf "%.2f", (s > 0 && b > 0) ? d/hz/s/(b/1e9) : 0}')
        [ -n "$pids" ] && R[$key.vpncpu]=$(awk -v d=$((c1 - c0)) -v hz="$hz" -v s="$secs" -v b="$bps" \
            'BEGIN{printf "%.2f", (s > 0 && b > 0) ? d/hz/s/(b/1e9) : 0}')
    fi
    say "  $path TCP x$streams: ${R[$key.mbit]} Mbit/s (MSS $mss, ${R[$key.pps]} segments/s)"
}

# udp_loss RATE: loss percent of a 2 s run at RATE bit/s, or 100 when it failed
udp_loss() {
    lab_exec h2 iperf3 -c "$VPN_LAN_HOST" -u -b "$1" -l "$UDP_LEN" -t 2 -w 2M -J > "$OUT/udp.json" 2>&1
    jq '.end.sum.lost_percent // 100' "$OUT/udp.json" 2>/dev/null || echo 100
}

# udp PATH: the highest rate found with under 1% loss, in packets per second
udp() {
    local good=0 bad=0 rate=50000000 loss i
    # Double until loss, then halve the gap five times.
    for i in 1 2 3 4 5 6 7 8; do
        loss=$(udp_loss "$rate")
        if awk -v l="$loss" 'BEGIN{exit !(l < 1)}'; then good=$rate; rate=$((rate * 2)); else bad=$rate; break; fi
    done
    if [ "$bad" -gt 0 ]; then
        for i in 1 2 3 4 5; do
            rate=$(((good + bad) / 2))
            loss=$(udp_loss "$rate")
            if awk -v l="$loss" 'BEGIN{exit !(l < 1)}'; then good=$rate; else bad=$rate; fi
        done
    fi
    R[$1.udp]=$(awk -v r="$good" -v l="$UDP_LEN" 'BEGIN{printf "%.0f", r/8/l}')
    say "  $1 UDP ${UDP_LEN} B: ${R[$1.udp]} packets/s under 1% loss ($(awk -v r="$good" 'BEGIN{printf "%.0f", r/1e6}') Mbit/s)"
}

# pings PATH: median and 99th percentile round trip
pings() {
    lab_exec h2 ping -c "$PINGS" -i 0.01 -W 1 "$VPN_LAN_HOST" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | sort -n > "$OUT/ping"
    local n
    n=$(wc -l < "$OUT/ping")
    R[$1.pingmed]=$(awk -v n="$n" '{v[NR]=$1} END{if (n) printf "%.3f", v[int((n+1)/2)]; else print 0}' "$OUT/ping")
    R[$1.ping99]=$(awk -v n="$n" '{v[NR]=$1} END{i=int(n*0.99+0.5); if (i<1) i=1; if (n) printf "%.3f", v[i]; else print 0}' "$OUT/ping")
    say "  $1 ping: median ${R[$1.pingmed]} ms, p99 ${R[$1.ping99]} ms ($n of $PINGS answered)"
}

measure() {  # measure PATH [PIDS]
    lab_exec lan1 iperf3 -s -D -I "$OUT/iperf.pid" >/dev/null 2>&1
    sleep 0.3
    pings "$1"
    tcp "$1" 1 "${2:-}"
    tcp "$1" 4 "${2:-}"
    udp "$1"
    kill "$(cat "$OUT/iperf.pid")" 2>/dev/null
    sleep 0.2
}

if has raw; then
    say "raw path: h2 -> h1 (forwarding) -> lan1"
    lab_exec h2 ip route add 192.168.50.0/24 via 198.18.0.101
    lab_exec lan1 ip route add 198.18.0.0/24 via 192.168.50.1
    measure raw
    lab_exec h2 ip route del 192.168.50.0/24 via 198.18.0.101
fi

VPN_SERVICE_ARGS="--link-quota 1000" vpn_start_service
vpn_start_gateway
lab_wait_for 60 vpn_gateway_registered || { say "the gateway did not register"; vpn_logs; exit 1; }

if has vpn; then
    say "PELVO: h2 (pelvo-cli) -> h1 (pelvo-gateway) -> lan1"
    vpn_start_client
    lab_wait_for 60 vpn_connected || { say "the client did not connect"; vpn_logs; exit 1; }
    sleep 1
    measure vpn "$VPN_CLIENT_PID $VPN_GATEWAY_PID"
    kill -TERM "$VPN_CLIENT_PID"; wait "$VPN_CLIENT_PID" 2>/dev/null
fi

if has connect; then
    say "PELVO connect time, $CONNECTS starts"
    : > "$OUT/connect"
    for i in $(seq "$CONNECTS"); do
        VPN_CLIENT_LOG="c$i"
        t0=$(date +%s%N)
        vpn_start_client
        end=$(( $(date +%s) + 30 ))
        while ! vpn_connected "c$i" && [ "$(date +%s)" -lt "$end" ]; do sleep 0.01; done
        t1=$(date +%s%N)
        vpn_connected "c$i" && echo $(( (t1 - t0) / 1000000 )) >> "$OUT/connect"
        kill -TERM "$VPN_CLIENT_PID"; wait "$VPN_CLIENT_PID" 2>/dev/null
        sleep 0.3
    done
    sort -n "$OUT/connect" -o "$OUT/connect"
    n=$(wc -l < "$OUT/connect")
    R[vpn.connect]=$(awk -v n="$n" '{v[NR]=$1} END{if (n) printf "%.0f", (n%2) ? v[(n+1)/2] : (v[n/2]+v[n/2+1])/2; else print 0}' "$OUT/connect")
    say "  connected $n of $CONNECTS; ms: $(paste -sd' ' "$OUT/connect")"
fi

row() {  # row LABEL KEY [HIGHER-IS-BETTER]
    local raw="${R[raw.$2]:--}" vpn="${R[vpn.$2]:--}" ratio="-"
    if [ "$raw" != - ] && [ "$vpn" != - ]; then
        ratio=$(awk -v a="$vpn" -v b="$raw" 'BEGIN{if (b > 0) printf "%.2f", a/b; else print "-"}')
    fi
    printf '%-40s %12s %12s %10s\n' "$1" "$raw" "$vpn" "$ratio"
}
echo
echo "PELVO data path in the namespace lab (TCP ${SECONDS_TCP} s, UDP ${UDP_LEN}-byte datagrams; $(nproc) cores)"
printf '%-40s %12s %12s %10s\n' "" "raw path" "PELVO" "PELVO/raw"
row "TCP 1 stream, Mbit/s" tcp1.mbit
row "TCP 1 stream, MSS segments/s" tcp1.pps
row "TCP 4 streams, Mbit/s" tcp4.mbit
row "TCP 4 streams, MSS segments/s" tcp4.pps
row "UDP packets/s under 1% loss" udp
row "ping median, ms" pingmed
row "ping 99th percentile, ms" ping99
row "system CPU s per Gbit (TCP 1 stream)" tcp1.syscpu
row "VPN processes CPU s per Gbit" tcp1.vpncpu
row "connect time median, ms" connect
