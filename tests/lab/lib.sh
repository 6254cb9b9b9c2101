# Network-namespace lab: a "public" namespace standing for the Internet, and
# sites behind their own NAT routers. Everything made here carries the lab's
# prefix and is removed by lab_cleanup (installed as an EXIT trap by lab_init).
#
#   public  ${LAB}pub   bridge br0 198.18.0.1/24 (+ 198.18.0.2 for the NAT-probe role)
#   site i  ${LAB}r<i>  router: wan 198.18.0.<10+i>/24, lan 10.<i>.0.1/24
#           ${LAB}h<i>  host:   10.<i>.0.2/24, default via 10.<i>.0.1
#   A site with nat "none" puts its host straight on the public bridge
#   (198.18.0.<100+i>) instead.
#   lab_site6 i         adds routed IPv6 to a NAT site: router wan 2001:db8:100::<10+i>,
#                       lan 2001:db8:<i>::1/64, host 2001:db8:<i>::2 (stateful filter, no NAT66)
#   site nat "nat64"    an IPv6-only site (host 2001:db8:<i>::2) whose router translates
#                       to IPv4 (tayga, prefix 2001:db8:64::/96, then masquerade) and
#                       answers DNS with DNS64 (unbound on 2001:db8:<i>::1; names:
#                       ipv4only.arpa, rdv.lab = 198.18.0.1)
#
# NAT types: easy = masquerade (endpoint-independent mapping), hard =
# masquerade random,fully-random (endpoint-dependent mapping). Routers drop
# unrequested inbound packets. Every namespace drops, and counts, anything
# addressed outside the lab's ranges.

LAB_RANGES="198.18.0.0/15, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255"

lab_require_root() {
    if [ "$(id -u)" != 0 ]; then echo "SKIP: lab tests need root"; exit 77; fi
    for t in ip nft; do command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }; done
}

lab_init() {  # lab_init PREFIX  (short: namespace and link names must stay under 15 characters)
    lab_require_root
    LAB="${1:-l}$$"
    LAB_NS=""
    # The clients' crash records stay in the lab, never in the machine's /run.
    LAB_STATE_DIR=$(mktemp -d /tmp/pelvo-state.XXXXXX)
    export PELVO_STATE_DIR="$LAB_STATE_DIR"
    trap lab_cleanup EXIT INT TERM
}

lab_cleanup() {
    set +e
    for ns in $LAB_NS; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
    done
    sleep 0.3
    for ns in $LAB_NS; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    rmdir /etc/netns 2>/dev/null
    [ -n "${LAB_STATE_DIR:-}" ] && rm -rf "$LAB_STATE_DIR"
    LAB_NS=""
}

# lab_resolv NAME TEXT: the namespace's own resolv.conf (ip netns exec mounts
# /etc/netns/<ns>/resolv.conf over /etc/resolv.conf); removed by lab_cleanup.
lab_resolv() {
    mkdir -p "/etc/netns/${LAB}$1"
    printf '%s\n' "$2" > "/etc/netns/${LAB}$1/resolv.conf"
}

lab_ns() {  # lab_ns NAME: create namespace ${LAB}NAME with loopback up and the safety net
    local ns="${LAB}$1"
    ip netns add "$ns"
    LAB_NS="$LAB_NS $ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 2>/dev/null
    ip netns exec "$ns" nft -f - <<NFT
table inet labsafety {
    chain guard_out {
        type filter hook output priority 0; policy accept;
        ip daddr != { $LAB_RANGES } counter drop
    }
    chain guard_fwd {
        type filter hook forward priority 0; policy accept;
        ip daddr != { $LAB_RANGES } counter drop
    }
}
NFT
}

# Runs a command in a namespace. For a background process whose pid you need,
# call ip netns exec directly: "lab_exec ... &" would give the pid of a subshell.
lab_exec() { local ns="${LAB}$1"; shift; ip netns exec "$ns" "$@"; }

lab_public() {  # the Internet: one bridge
    lab_ns pub
    ip -n "${LAB}pub" link add br0 type bridge
    ip -n "${LAB}pub" link set br0 up
    ip -n "${LAB}pub" addr add 198.18.0.1/24 dev br0
    ip -n "${LAB}pub" addr add 198.18.0.2/24 dev br0
    ip -n "${LAB}pub" -6 addr add 2001:db8:100::1/64 dev br0 nodad
}

# lab_plug NS IFNAME: a veth from NS into the public bridge
lab_plug() {
    local ns="${LAB}$1" ifn="$2" peer="${LAB}$1p"
    ip link add "$peer" type veth peer name "$ifn" netns "$ns"
    ip link set "$peer" netns "${LAB}pub"
    ip -n "${LAB}pub" link set "$peer" master br0 up
    ip -n "$ns" link set "$ifn" up
}

# lab_nat_rules NAMESPACE MASQUERADE: the NAT router's rules on its "wan" side.
lab_nat_rules() {
    ip netns exec "$1" nft -f - <<NFT
table ip labnat {
    chain nat_post { type nat hook postrouting priority 100; oifname "wan" $2; }
    chain router_fwd {
        type filter hook forward priority 0; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" counter drop
    }
    # Unrequested packets to the router itself are dropped too, as on a home
    # router: an early probe would otherwise leave a conntrack entry on the
    # router's address and port, and masquerade would then move the far side's
    # own outgoing probe to another port.
    chain router_in {
        type filter hook input priority 0; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" icmp type echo-request accept
        iifname "wan" counter drop
    }
}
NFT
}

lab_site() {  # lab_site INDEX NAT(none|easy|hard|nat64)
    local i="$1" nat="$2" h="h$1" r="r$1"
    if [ "$nat" = nat64 ]; then lab_site_nat64 "$i"; return; fi
    lab_ns "$h"
    if [ "$nat" = none ]; then
        lab_plug "$h" eth0
        ip -n "${LAB}$h" addr add "198.18.0.$((100 + i))/24" dev eth0
        ip -n "${LAB}$h" -6 addr add "2001:db8:100::$((100 + i))/64" dev eth0 nodad
        return
    fi
    lab_ns "$r"
    lab_plug "$r" wan
    ip -n "${LAB}$r" addr add "198.18.0.$((10 + i))/24" dev wan
    ip link add "${LAB}x$i" netns "${LAB}$r" type veth peer name eth0 netns "${LAB}$h"
    ip -n "${LAB}$r" link set "${LAB}x$i" name lan
    ip -n "${LAB}$r" link set lan up
    ip -n "${LAB}$h" link set eth0 up
    ip -n "${LAB}$r" addr add "10.$i.0.1/24" dev lan
    ip -n "${LAB}$h" addr add "10.$i.0.2/24" dev eth0
    ip -n "${LAB}$h" route add default via "10.$i.0.1"
    ip netns exec "${LAB}$r" sysctl -qw net.ipv4.ip_forward=1
    local masq="masquerade"
    [ "$nat" = hard ] && masq="masquerade random,fully-random"
    lab_nat_rules "${LAB}$r" "$masq"
}

# lab_loss NS PERCENT: drop that share of packets leaving NS (nftables numgen)
lab_loss() {
    ip netns exec "${LAB}$1" nft -f - <<NFT
table inet labloss {
    chain guard_out { type filter hook output priority 10; policy accept; meta l4proto udp numgen random mod 100 < $2 drop }
}
NFT
}

lab_wait_for() {  # lab_wait_for SECONDS COMMAND...: poll until the command succeeds
    local t="$1"; shift
    local end=$(( $(date +%s) + t ))
    while [ "$(date +%s)" -lt "$end" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# lab_safety6 NAME: the IPv6 side of the safety net, for namespaces that get
# IPv6 routes: nothing leaves for addresses outside the lab's.
lab_safety6() {
    ip netns exec "${LAB}$1" nft -f - <<'NFT'
table ip6 labsafety6 {
    chain guard_out {
        type filter hook output priority 0; policy accept;
        ip6 daddr != { 2001:db8::/32, fe80::/10, ff00::/8, ::1 } counter drop
    }
    chain guard_fwd {
        type filter hook forward priority 0; policy accept;
        ip6 daddr != { 2001:db8::/32, fe80::/10, ff00::/8, ::1 } counter drop
    }
}
NFT
}

# lab_site6 INDEX: routed IPv6 for a site made by lab_site with easy or hard
# NAT, with the public namespace as the IPv6 router between sites. The router forwards without translation and, like a home router, lets
# in only what answers traffic from inside.
lab_site6() {
    local i="$1" r="${LAB}r$1" h="${LAB}h$1"
    ip -n "$r" -6 addr add "2001:db8:100::$((10 + i))/64" dev wan nodad
    ip -n "$r" -6 addr add "2001:db8:$i::1/64" dev lan nodad
    ip -n "$h" -6 addr add "2001:db8:$i::2/64" dev eth0 nodad
    ip -n "$h" -6 route add default via "2001:db8:$i::1"
    ip -n "${LAB}pub" -6 route add "2001:db8:$i::/64" via "2001:db8:100::$((10 + i))"
    # The public namespace routes between the sites' IPv6 networks.
    ip netns exec "${LAB}pub" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip netns exec "$r" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip -n "$r" -6 route add default via 2001:db8:100::1
    lab_safety6 "r$i"
    lab_safety6 "h$i"
    ip netns exec "$r" nft -f - <<'NFT'
table ip6 labfw6 {
    chain router_fwd {
        type filter hook forward priority 0; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" counter drop
    }
}
NFT
}

# lab_site_nat64 INDEX: see the top. Needs tayga, unbound and /dev/net/tun;
# returns 1 (and says why) when one of them is missing or does not start.
# The router's configuration lives in /etc/netns/<router>/, which ip netns
# exec mounts over /etc inside the router and lab_cleanup removes.
lab_site_nat64() {
    local i="$1" r="r$1" h="h$1"
    local rn="${LAB}r$1" hn="${LAB}h$1" conf="/etc/netns/${LAB}r$1"
    for t in tayga unbound; do command -v $t >/dev/null || { echo "lab: $t missing"; return 1; }; done
    [ -c /dev/net/tun ] || { echo "lab: /dev/net/tun missing"; return 1; }
    lab_ns "$h"
    lab_ns "$r"
    lab_plug "$r" wan
    ip -n "$rn" addr add "198.18.0.$((10 + i))/24" dev wan
    ip link add "${LAB}x$i" netns "$rn" type veth peer name eth0 netns "$hn"
    ip -n "$rn" link set "${LAB}x$i" name lan
    ip -n "$rn" link set lan up
    ip -n "$hn" link set eth0 up
    ip -n "$rn" -6 addr add "2001:db8:$i::1/64" dev lan nodad
    ip -n "$hn" -6 addr add "2001:db8:$i::2/64" dev eth0 nodad
    ip -n "$hn" -6 route add default via "2001:db8:$i::1"
    ip netns exec "$rn" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$rn" sysctl -qw net.ipv6.conf.all.forwarding=1
    lab_safety6 "$r"
    lab_safety6 "$h"
    lab_nat_rules "$rn" masquerade
    mkdir -p "$conf/unbound"
    printf '%s\n' "tun-device nat64" "ipv4-addr 192.168.255.1" "ipv6-addr 2001:db8:$i::64" \
        "prefix 2001:db8:64::/96" "dynamic-pool 192.168.255.0/24" > "$conf/tayga.conf"
    ip netns exec "$rn" tayga --mktun -c /etc/tayga.conf >/dev/null 2>&1 || { echo "lab: tayga cannot make its tun"; return 1; }
    ip -n "$rn" link set nat64 up
    ip -n "$rn" route add 192.168.255.0/24 dev nat64
    ip -n "$rn" -6 route add 2001:db8:64::/96 dev nat64
    ip netns exec "$rn" tayga -d -c /etc/tayga.conf > "$conf/unbound/tayga.log" 2>&1 &
    printf '%s\n' '$ORIGIN ipv4only.arpa.' '$TTL 300' \
        '@ IN SOA ns.ipv4only.arpa. hostmaster.ipv4only.arpa. 1 3600 600 86400 300' \
        '@ IN NS ns' 'ns IN A 192.0.0.170' '@ IN A 192.0.0.170' '@ IN A 192.0.0.171' > "$conf/unbound/ipv4only.zone"
    printf '%s\n' '$ORIGIN lab.' '$TTL 300' '@ IN SOA ns.lab. hostmaster.lab. 1 3600 600 86400 300' \
        '@ IN NS ns' 'ns IN A 198.18.0.1' 'rdv IN A 198.18.0.1' > "$conf/unbound/lab.zone"
    printf '%s\n' "server:" "    interface: 2001:db8:$i::1" "    access-control: 2001:db8::/32 allow" \
        "    do-daemonize: no" '    username: ""' '    chroot: ""' '    directory: "/etc/unbound"' '    pidfile: ""' \
        "    use-syslog: no" '    module-config: "dns64 iterator"' "    dns64-prefix: 2001:db8:64::/96" \
        "auth-zone:" '    name: "ipv4only.arpa."' '    zonefile: "/etc/unbound/ipv4only.zone"' \
        "    for-upstream: yes" "    for-downstream: no" \
        "auth-zone:" '    name: "lab."' '    zonefile: "/etc/unbound/lab.zone"' \
        "    for-upstream: yes" "    for-downstream: no" > "$conf/unbound/unbound.conf"
    ip netns exec "$rn" unbound -d -c /etc/unbound/unbound.conf > "$conf/unbound/unbound.log" 2>&1 &
    lab_resolv "$h" "nameserver 2001:db8:$i::1"
    lab_wait_for 10 ip netns exec "$hn" getent ahostsv6 ipv4only.arpa || {
        echo "lab: DNS64 does not answer"; cat "$conf/unbound/unbound.log"; return 1; }
}
