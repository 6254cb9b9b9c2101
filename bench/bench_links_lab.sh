#!/bin/bash
# Link set-up time and keep-alive round trip in the namespace lab (root only):
# the rendezvous service on the public bridge, a named far peer behind an easy
# NAT (site 1), a client behind another easy NAT (site 2). Prints the time
# from p2p_open to state 1 over OPENS opens (median, min, max) and the
# PEER_KEEPALIVE round trip next to ping on the same path. Nothing asserted.
#   bench/bench_links_lab.sh BUILD_DIR [OPENS]
BUILD="${1:?build dir}"
OPENS="${2:-20}"
. "$(dirname "$0")/../tests/lab/lib.sh"
SRV="$BUILD/server/pelvo-rendezvous"
PEER="$BUILD/tests/test_peer"
for b in "$SRV" "$PEER"; do [ -x "$b" ] || { echo "SKIP: $b not built"; exit 77; }; done
lab_init lb
OUT="$(mktemp -d)"
cleanup_all() { lab_cleanup; rm -rf "$OUT"; }
trap cleanup_all EXIT INT TERM

lab_public
lab_site 1 easy
lab_site 2 easy

lab_exec pub "$SRV" --port 8888 --listen 198.18.0.1 --public-v4 198.18.0.1 --link-quota 1000 --log-level error &
sleep 0.3
lab_exec h1 "$PEER" serve 198.18.0.1 8888 gw-bench >"$OUT/gw.log" 2>&1 &
lab_wait_for 30 grep -qx ready "$OUT/gw.log" || { echo "far peer did not register"; exit 1; }

lab_exec h2 timeout 600 "$PEER" open 198.18.0.1 8888 gw-bench "$OPENS" >"$OUT/open.log" 2>&1
up=$(grep -c '^open .* state 1 ' "$OUT/open.log")
echo "links up: $up of $OPENS (class: $(grep -o 'class [0-9]' "$OUT/open.log" | sort | uniq -c | tr -s ' ' | paste -sd,))"
grep -o 'ms [0-9.]*$' "$OUT/open.log" | awk '{print $2}' | sort -n >"$OUT/ms"
n=$(wc -l <"$OUT/ms")
[ "$n" -gt 0 ] && awk -v n="$n" '{v[NR]=$1} END {
    med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
    printf "p2p_open to state 1: median %.1f ms, min %.1f ms, max %.1f ms over %d opens (goal < 400 ms median)\n", med, v[1], v[n], n }' "$OUT/ms"
ka=$(grep '^keepalive_rtt_us' "$OUT/open.log" | awk '{print $2}' | paste -sd' ')
echo "PEER_KEEPALIVE round trip (us): $ka"
# ping on the same path: site 2's host to site 1's public address.
lab_exec h2 ping -c 10 -i 0.2 -q 198.18.0.11 | tail -1 | sed 's/^/ping h2 -> 198.18.0.11: /'
