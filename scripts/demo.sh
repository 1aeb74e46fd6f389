#!/usr/bin/env bash
# A whole gateway on one machine: three phones, a gateway running tarnwick-helper and an "internet"
# with a SOCKS5 proxy, an HTTP CONNECT proxy with a password and a web server, each in a network
# namespace of its own. First the helper alone with a local configuration; then the product's own
# path: devcloud as the service and `Tarnwick --cli` run by an ordinary user of the group tarnwick
# (a throwaway system user) signing in, adding the phones and starting cloud routing.
# Needs root. Everything is removed again on exit or Ctrl-C.
#
#   demo.sh            as above; waits for Enter while routing is up when run from a terminal
#   demo.sh --check    no waiting; exits 1 unless every phone got exactly what it should (CI)
#   demo.sh --window   also opens the real window (as the desktop user who ran sudo) against the
#                      same gateway and service; sign-ins it starts are approved for you
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces, a TUN device, nftables); run it with sudo" >&2
  exit 1
fi

check=0 window=0
for a in "$@"; do
  case $a in
    --check) check=1 ;;
    --window) window=1 ;;
    *) echo "usage: demo.sh [--check] [--window]" >&2; exit 2 ;;
  esac
done

helper_bin=${TW_HELPER_BIN:-$root/build/helper/tarnwick-helper}
app_bin=${TW_APP_BIN:-$root/build/app/Tarnwick}
devcloud_bin=${TW_DEVCLOUD_BIN:-$root/build/tools/devcloud/devcloud}
tag=twdemo
user=$tag-user made_group=0 made_user=0
api=http://127.0.0.1:8787
gw=$tag-gw; inet=$tag-inet; phones=($tag-ph0 $tag-ph1 $tag-ph2)
work=$(mktemp -d /tmp/tarnwick-demo.XXXXXX)
chmod 0711 "$work"  # the demo's user reaches the helper's socket in here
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
  [ $made_user = 1 ] && userdel "$user" 2>/dev/null
  [ $made_group = 1 ] && groupdel tarnwick 2>/dev/null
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

if [ ! -x "$helper_bin" ] || [ ! -x "$app_bin" ] || [ ! -x "$devcloud_bin" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
  cmake --build build -j "$(nproc)" --target tarnwick-helper Tarnwick devcloud
fi

failures=0
# With --check: OUTPUT must contain TEXT (or, for "-", must be a failed fetch).
expect() {
  local what=$1 out=$2 want=$3
  [ $check = 1 ] || return 0
  if { [ "$want" = - ] && [[ $out == curl:* ]]; } || { [ "$want" != - ] && [[ $out == *"$want"* ]]; }; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what (wanted ${want/#-/a refusal})" >&2
    failures=$((failures + 1))
  fi
}

# The helper admits root, its operator and the group tarnwick; the demo's user is one of the group.
if ! getent group tarnwick >/dev/null; then groupadd --system tarnwick; made_group=1; fi
userdel "$user" 2>/dev/null || true  # left over from an interrupted run
useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin -G tarnwick "$user"
made_user=1
install -d -m 0700 -o "$user" -g "$(id -gn "$user")" "$work/home"
operator=()
desktop_user=${SUDO_USER:-}
if [ $window = 1 ]; then
  [ -n "$desktop_user" ] || { echo "demo: --window needs sudo from a desktop session (SUDO_USER)" >&2; exit 1; }
  operator=(-operator "$(id -u "$desktop_user")")  # the window runs as the desktop user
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
# Exit checks and the fake-IP probe ask the demo's own hosts, never the real internet.
in_ns "$gw" env TARNWICK_CRASH_FILE="$work/helper-crash.log" TARNWICK_EXIT_ECHO_URLS=http://shop.example:8080/whoami \
  TARNWICK_PROBE_NAMES=localhost "$helper_bin" -socket "$sock" -state "$work/session.json" "${operator[@]}" \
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
# The three phones as they should fare, and the direct way out that the kill switch drops.
phone_checks() {
  local out
  say "Phone A fetches http://shop.example:8080/whoami by name: it leaves through the SOCKS5 proxy"
  out=$(fetch "${phones[0]}" http://shop.example:8080/whoami); echo "$out"; expect "phone A via SOCKS5" "$out" 10.77.0.2
  say "Phone B fetches the same page: it leaves through the HTTP proxy"
  out=$(fetch "${phones[1]}" http://shop.example:8080/whoami); echo "$out"; expect "phone B via HTTP" "$out" 10.77.0.3
  say "Phone C has no proxy yet: refused at once, never let out directly"
  out=$(fetch "${phones[2]}" http://shop.example:8080/whoami); echo "$out"; expect "phone C refused" "$out" -
  say "Phone A tries the web server's real address directly: dropped by the kill switch"
  out=$(fetch "${phones[0]}" http://10.77.0.2:8080/whoami); echo "$out"; expect "direct address dropped" "$out" -
}
phone_checks
say "Phone B asks the gateway's portal about itself"
fetch "${phones[1]}" http://192.168.77.1:8088/api/status
say "The helper's status"
call '{"cmd":"status"}'
say "Stopping local routing"
call '{"cmd":"stop"}' >/dev/null

# ---- the product's own path ----------------------------------------------------------------------

say "The service: devcloud on the gateway (log: $work/devcloud.log)"
cat >"$work/seed.json" <<'JSON'
{"users": [{"email": "demo@tarnwick.test", "device_keys": []}],
 "teams": [{"id": "team-demo", "name": "Demo Team", "members": [{"email": "demo@tarnwick.test", "role": "owner"}],
            "lanes": []}],
 "proxy_pool": [{"proxy_url": "socks5://10.77.0.2:1080", "country": "DE"},
                {"proxy_url": "http://demo:hunter2@10.77.0.2:3128", "country": "US"}]}
JSON
in_ns "$gw" "$devcloud_bin" --listen 127.0.0.1:8787 --seed "$work/seed.json" >"$work/devcloud.log" 2>&1 & pids+=($!)
control() { in_ns "$gw" curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api/_dev/$1"; }
for _ in $(seq 100); do control settings '{"device_interval": 2}' >/dev/null 2>&1 && break; sleep 0.1; done

# `Tarnwick --cli` as the demo's user, on the gateway, with a home of its own.
cli() {
  in_ns "$gw" setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -i HOME="$work/home" PATH=/usr/bin:/bin TARNWICK_SOCKET="$sock" TARNWICK_CLOUD_URL="$api/api" \
    "$app_bin" --cli "$@"
}
# Approves every pending sign-in, as the user would in the browser.
approve_pending() {
  control state '{}' | python3 -c '
import json, sys
for c in json.load(sys.stdin).get("device_codes", []):
    if c.get("state") == "pending": print(c["code"])' | while read -r code; do
    control device/approve "{\"code\":\"$code\",\"email\":\"demo@tarnwick.test\"}" >/dev/null
    echo "approved the sign-in $code"
  done
}

say "$user (group tarnwick) signs in: Tarnwick --cli signin, approved through devcloud's controls"
cli signin >"$work/signin.out" 2>&1 & signin_pid=$!
for _ in $(seq 100); do grep -q '^CODE ' "$work/signin.out" && break; sleep 0.1; done
head -2 "$work/signin.out"
approve_pending
signin_rc=0; wait $signin_pid || signin_rc=$?
grep '"state"' "$work/signin.out" || true
expect "signed in" "rc=$signin_rc." "rc=0."

say "Adding the three phones: Tarnwick --cli add-phone (the service gives each a proxy while it has one)"
out=$(cli add-phone 192.168.77.50 "Phone A" 2>&1 || true); expect "phone A added" "$out" '"ok": true'
out=$(cli add-phone 192.168.77.51 "Phone B" 2>&1 || true); expect "phone B added" "$out" '"ok": true'
out=$(cli add-phone 192.168.77.52 "Phone C" 2>&1 || true); expect "phone C added" "$out" '"ok": true'
cli team || true

say "Starting cloud routing: Tarnwick --cli start"
out=$(cli start 2>&1 || true)
printf '%s\n' "$out" | grep -E '"(connected|running|mode|error|code)"' || true
expect "cloud routing runs" "$out" '"mode": "cloud"'
phone_checks

say "Someone outside the group is told why the helper refuses"
out=$(in_ns "$gw" setpriv --reuid=nobody --regid=nogroup --clear-groups env -i HOME=/nonexistent PATH=/usr/bin:/bin \
  TARNWICK_SOCKET="$sock" TARNWICK_CLOUD_URL="$api/api" "$app_bin" --cli status 2>&1 >/dev/null || true)
echo "$out"
expect "a stranger is told to join the group" "$out" "group tarnwick"

if [ $window = 1 ]; then
  say "The window, as $desktop_user, against this gateway and service (close it to go on)"
  wdir=$work/window
  install -d -m 0700 -o "$desktop_user" "$wdir"
  (while sleep 1; do approve_pending; done) & pids+=($!)
  in_ns "$gw" setpriv --reuid="$desktop_user" --regid="$(id -g "$desktop_user")" --init-groups \
    env HOME="$(getent passwd "$desktop_user" | cut -d: -f6)" XDG_CONFIG_HOME="$wdir/config" XDG_DATA_HOME="$wdir/data" \
    XDG_STATE_HOME="$wdir/state" XDG_CACHE_HOME="$wdir/cache" TARNWICK_SOCKET="$sock" TARNWICK_CLOUD_URL="$api/api" \
    "$app_bin" || true
elif [ -t 0 ] && [ $check = 0 ]; then
  say "Routing stays up; try e.g.  sudo ip netns exec ${phones[0]} curl http://shop.example:8080/whoami  (Enter stops)"
  read -r _
fi

say "Stopping and signing out: Tarnwick --cli stop, Tarnwick --cli signout"
cli stop >/dev/null || true
cli signout >/dev/null || true
out=$(fetch "${phones[0]}" http://shop.example:8080/whoami); expect "phone A off after stop" "$out" -
if [ $check = 1 ] && [ $failures -gt 0 ]; then
  echo "demo: $failures check(s) failed; logs in $work were: helper.log, devcloud.log" >&2
  tail -n 30 "$work/helper.log" >&2 || true
  exit 1
fi
echo "done: namespaces, tunnel, firewall table, forwarding, the demo's user and the service are gone"
