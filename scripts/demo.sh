#!/usr/bin/env bash
# A whole gateway on one machine: three phones, a gateway running tarnwick-helper and an "internet"
# with a SOCKS5 proxy, an HTTP CONNECT proxy with a password and a web server, each in a network
# namespace of its own. Needs root. Everything is removed again on exit or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces, a TUN device, nftables); run it with sudo" >&2
  exit 1
fi

helper_bin=${TW_HELPER_BIN:-$root/build/helper/tarnwick-helper}
tag=twdemo
gw=$tag-gw; inet=$tag-inet; phones=($tag-ph0 $tag-ph1 $tag-ph2)
work=$(mktemp -d /tmp/tarnwick-demo.XXXXXX)
sock=$work/helper.sock
pids=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

remove_namespaces() {
  for ns in "$gw" "$inet" "${phones[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}

cleanup() {
  set +e
  [ -S "$sock" ] && call '{"cmd":"stop"}' >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  remove_namespaces
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One request on the helper's control socket, the way the app sends it.
call() {
  python3 - "$sock" "$1" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
print(json.dumps(json.loads(s.makefile().readline()), indent=2))
PY
}

if [ ! -x "$helper_bin" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
  cmake --build build -j "$(nproc)" --target tarnwick-helper
fi

say "Network: phones 192.168.77.50-52 on a LAN, the gateway at 192.168.77.1, the internet at 10.77.0.2/.3"
remove_namespaces 2>/dev/null || true  # left over from an interrupted run
for ns in "$gw" "$inet" "${phones[@]}"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$gw" link add br0 type bridge
ip -n "$gw" addr add 192.168.77.1/24 dev br0
ip -n "$gw" link set br0 up
ip -n "$gw" link add wan0 type veth peer name eth0 netns "$inet"
ip -n "$gw" addr add 10.77.0.1/24 dev wan0
ip -n "$gw" link set wan0 up
ip -n "$inet" addr add 10.77.0.2/24 dev eth0
ip -n "$inet" addr add 10.77.0.3/24 dev eth0
ip -n "$inet" link set eth0 up
ip -n "$inet" route add default via 10.77.0.1
# The gateway's own way out is its LAN (a router at .254), as on a real network.
ip -n "$gw" route add default via 192.168.77.254 dev br0 onlink
in_ns "$gw" sysctl -qw net.ipv4.ip_forward=0
i=0
for ns in "${phones[@]}"; do
  ip -n "$gw" link add "lan$i" type veth peer name eth0 netns "$ns"
  ip -n "$gw" link set "lan$i" master br0
  ip -n "$gw" link set "lan$i" up
  ip -n "$ns" addr add "192.168.77.$((50 + i))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 192.168.77.1
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 192.168.77.1" > "/etc/netns/$ns/resolv.conf"
  i=$((i + 1))
done
mkdir -p "/etc/netns/$inet"
printf '127.0.0.1 localhost\n10.77.0.2 shop.example\n' > "/etc/netns/$inet/hosts"
: > "/etc/netns/$inet/resolv.conf"

say "Internet: a web server, a SOCKS5 proxy (exits as 10.77.0.2) and an HTTP proxy with a password (exits as 10.77.0.3)"
in_ns "$inet" python3 testing/tools/web.py 0.0.0.0 8080 >"$work/web.log" 2>&1 & pids+=($!)
cat >"$work/danted.conf" <<CONF
logoutput: stderr
internal: 10.77.0.2 port = 1080
external: 10.77.0.2
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
in_ns "$inet" danted -f "$work/danted.conf" -p "$work/danted.pid" >"$work/danted.log" 2>&1 & pids+=($!)
printf 'Port 3128\nListen 10.77.0.2\nBind 10.77.0.3\nTimeout 600\nBasicAuth demo hunter2\nConnectPort 8080\nAllow 10.77.0.0/24\nLogLevel Error\n' >"$work/tinyproxy.conf"
in_ns "$inet" tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 & pids+=($!)
sleep 1

say "Gateway: tarnwick-helper (log: $work/helper.log)"
in_ns "$gw" env TARNWICK_CRASH_FILE="$work/helper-crash.log" "$helper_bin" -socket "$sock" -state "$work/session.json" \
  >"$work/helper.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done

config=$(cat <<'JSON'
{"tun_name":"utun","tun_mtu":1500,"tun_addr":"10.84.0.1","tun_peer":"10.84.0.2",
 "dns_listen":"lan","portal_listen":"192.168.77.1:8088","enforce_firewall":true,"ip_forward":true,
 "routes":[
  {"phone_ip":"192.168.77.50","proxy_url":"socks5://10.77.0.2:1080","label":"Phone A (SOCKS5)","lane":1},
  {"phone_ip":"192.168.77.51","proxy_url":"http://demo:hunter2@10.77.0.2:3128","label":"Phone B (HTTP)","lane":2},
  {"phone_ip":"192.168.77.52","label":"Phone C (waiting for a proxy)","lane":3,"blocked":true}]}
JSON
)
config=$(printf '%s' "$config" | tr -d '\n')  # one request, one line
say "Starting routing over the control socket, as the app does"
call "{\"cmd\":\"start\",\"config\":$config}"

fetch() { in_ns "$1" curl -sS --max-time 5 "$2" 2>&1 || true; }
say "Phone A fetches http://shop.example:8080/ by name: it leaves through the SOCKS5 proxy"
fetch "${phones[0]}" http://shop.example:8080/
say "Phone B fetches the same page: it leaves through the HTTP proxy"
fetch "${phones[1]}" http://shop.example:8080/
say "Phone C has no proxy yet: refused at once, never let out directly"
fetch "${phones[2]}" http://shop.example:8080/
say "Phone A tries the web server's real address directly: dropped by the kill switch"
fetch "${phones[0]}" http://10.77.0.2:8080/
say "Phone B asks the gateway's portal about itself"
fetch "${phones[1]}" http://192.168.77.1:8088/api/status
say "The helper's status"
call '{"cmd":"status"}'

if [ -t 0 ]; then
  say "Routing stays up; try e.g.  sudo ip netns exec ${phones[0]} curl http://shop.example:8080/whoami  (Enter stops)"
  read -r _
fi
say "Stopping"
call '{"cmd":"stop"}' >/dev/null
echo "done: namespaces, tunnel, firewall table and forwarding are gone"
