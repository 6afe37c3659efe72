#!/bin/sh
# One gateway machine inside its own qelo-sandbox (network, pid, mount
# namespaces, private /tmp), started by GatewayNode from the folder that holds
# its home ("./home"):
#   gateway-node.sh <interface> <mac> <ipv4> <default-gateway> <install-home> <bin-dir> [role]
# Waits for the interface the test moves in, gives it the address, MAC and
# default route, installs the programs (install-home's role: local, gateway,
# master or zeph), copies "./seed/" over the home and runs the supervisor.
# When the supervisor ends (killed by a test, say) the machine stays up and
# runs it again once the file "./supervisor-start" appears.
set -eu
iface=$1 mac=$2 ip=$3 via=$4 install=$5 bindir=$6 role=${7:-local}
HOME=$PWD/home
export HOME
mount -t sysfs sysfs /sys
n=0
while [ ! -e "/sys/class/net/$iface" ]; do
    n=$((n + 1))
    [ "$n" -lt 600 ] || { echo "gateway-node: no interface $iface" >&2; exit 3; }
    sleep 0.1
done
ip link set "$iface" address "$mac"
ip link set "$iface" up
ip addr add "$ip/24" dev "$iface"
ip route add default via "$via" dev "$iface"
mkdir -p "$HOME"
sh "$install" "$bindir" "$HOME" "$role"
if [ -d seed ]; then
    cp -R seed/. "$HOME/gw-qelo/"
fi
echo ready > node-ready
while :; do
    rm -f supervisor-start
    status=0
    "$HOME/gw-qelo/bins/watchdog-qelo" || status=$?
    echo "gateway-node: the supervisor ended with status $status"
    while [ ! -e supervisor-start ]; do sleep 0.1; done
done
