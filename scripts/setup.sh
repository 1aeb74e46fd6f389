#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config git ccache
  clang libclang-rt-14-dev
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libldns-dev libcurl4-openssl-dev libre2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nftables iputils-ping procps curl ca-certificates
  microsocks dante-server tinyproxy
  dnsutils ldnsutils python3 nodejs
  libsecret-tools gnome-keyring dbus
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth chromium fonts-dejavu-core fonts-symbola zbar-tools
  dpkg-dev file adduser lintian
)
# Node's own packages may bring npm with them; Debian's nodejs does not.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian enables these proxy daemons on install; tests start their own instances.
for svc in danted tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" 2>/dev/null || true
    systemctl disable "$svc" 2>/dev/null || true
  fi
done
echo "setup: all packages present"
