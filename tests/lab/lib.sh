# Network-namespace lab: a "public" namespace standing for the Internet, and
# sites behind their own NAT routers. Everything made here carries the lab's
# prefix and is removed by lab_cleanup (installed as an EXIT trap by lab_init).
#
#   public  ${LAB}pub   bridge br0 198.18.0.1/24 (+ 198.18.0.2 for the NAT-probe role)
#   site i  ${LAB}r<i>  router: wan 198.18.0.<10+i>/24, lan 10.<i>.0.1/24
#           ${LAB}h<i>  host:   10.<i>.0.2/24, default via 10.<i>.0.1
#   A site with nat "none" puts its host straight on the public bridge
#   (198.18.0.<100+i>) instead.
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

lab_site() {  # lab_site INDEX NAT(none|easy|hard)
    local i="$1" nat="$2" h="h$1" r="r$1"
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
    ip netns exec "${LAB}$r" nft -f - <<NFT
table ip labnat {
    chain nat_post { type nat hook postrouting priority 100; oifname "wan" $masq; }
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
