#!/bin/sh
# Installs the Debian packages that a fresh Debian 12 machine lacks for building,
# testing and the namespace lab. Runs apt-get update only when something is missing.
set -e
pkgs="cmake ninja-build g++ pkg-config make libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
      libnl-route-3-dev libcrypt-dev qt6-base-dev iproute2 nftables iputils-ping procps kmod
      clang libclang-rt-14-dev xvfb xauth iperf3 netcat-openbsd tayga unbound"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The lab runs its own resolver (unbound) and translator (tayga) inside its
# namespaces: the packages' services must never start on this machine itself.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends $missing >/dev/null
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable unbound.service unbound-resolvconf.service tayga.service >/dev/null 2>&1 || true
fi
