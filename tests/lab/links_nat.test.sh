#!/bin/bash
# Peer links through NAT: the rendezvous service on the public bridge, a named
# far peer (test_peer serve) behind an easy NAT in site 1, and clients that
# open links to it by name: from site 2, behind its own easy NAT (the link
# must come up by hole punching, class 2), and from site 3, a host without
# NAT (class 1 or 2). Everything is removed afterwards (lib.sh's trap).
BUILD="${1:?build dir}"
. "$(dirname "$0")/lib.sh"
SRV="$BUILD/server/pelvo-rendezvous"
PEER="$BUILD/tests/test_peer"
for b in "$SRV" "$PEER"; do [ -x "$b" ] || { echo "SKIP: $b not built"; exit 77; }; done
lab_init lk

OUT="$(mktemp -d)"
cleanup_all() { lab_cleanup; rm -rf "$OUT"; }
trap cleanup_all EXIT INT TERM

lab_public
lab_site 1 easy
lab_site 2 easy
lab_site 3 none

FAILS=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; FAILS=$((FAILS + 1)); fi
}

# The NAT is what we think it is: one socket, two public destinations, one mapping.
if command -v python3 >/dev/null; then
    lab_exec pub python3 - >"$OUT/nat.txt" 2>&1 <<'PY' &
import socket, select
socks = []
for a in ("198.18.0.1", "198.18.0.2"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((a, 9000)); socks.append(s)
seen = []
while len(seen) < 2:
    r, _, _ = select.select(socks, [], [], 5)
    if not r: break
    for s in r: seen.append(s.recvfrom(100)[1][1])
print(" ".join(map(str, seen)))
PY
    sleep 0.3
    lab_exec h2 python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"x", ("198.18.0.1", 9000)); s.sendto(b"x", ("198.18.0.2", 9000))'
    wait
    read -r P1 P2 < "$OUT/nat.txt"
    check "site 2 NAT keeps one mapping for two destinations (easy)" [ -n "$P1" ] && [ "$P1" = "$P2" ]
fi

lab_exec pub "$SRV" --port 8888 --listen 198.18.0.1 --public-v4 198.18.0.1 --link-quota 64 --log-level info \
    >"$OUT/srv.log" 2>&1 &
sleep 0.3
lab_exec h1 "$PEER" serve 198.18.0.1 8888 gw-lab >"$OUT/gw.log" 2>&1 &
check "far peer registered behind NAT" lab_wait_for 30 grep -qx ready "$OUT/gw.log"

lab_exec h2 timeout 90 "$PEER" open 198.18.0.1 8888 gw-lab 3 >"$OUT/nat2.log" 2>&1
RC=$?
sed 's/^/  site 2: /' "$OUT/nat2.log"
check "NAT to NAT: every open reached state 1" [ "$RC" = 0 ]
check "NAT to NAT: by hole punching (class 2)" \
    [ "$(grep -c '^open .* state 1 class 2 addr 198\.18\.0\.11 ' "$OUT/nat2.log")" = 3 ]
check "NAT to NAT: keep-alives answered" grep -q '^keepalive_rtt_us [1-9]' "$OUT/nat2.log"

lab_exec h3 timeout 90 "$PEER" open 198.18.0.1 8888 gw-lab 3 >"$OUT/pub3.log" 2>&1
RC=$?
sed 's/^/  site 3: /' "$OUT/pub3.log"
check "public to NAT: every open reached state 1" [ "$RC" = 0 ]
check "public to NAT: class 1 or 2" [ "$(grep -cE '^open .* state 1 class [12] ' "$OUT/pub3.log")" = 3 ]

check "far peer saw its links come up" grep -q 'state 1$' "$OUT/gw.log"
[ "$FAILS" = 0 ] || { sed 's/^/  gw: /' "$OUT/gw.log"; sed 's/^/  srv: /' "$OUT/srv.log"; }
exit $((FAILS > 0))
