#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the gateway.
# With --windows: what the Windows cross build and its test under Wine need instead
# (MinGW-w64, zlib for MinGW, Wine, and Debian's source lists for curl's and RE2's sources).
# Idempotent: packages already present are left as they are.
set -euo pipefail

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ "${1:-}" = "--windows" ]; then
  updated=""
  # `apt-get source` needs deb-src entries; add them beside the deb ones when missing.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Types: deb$' "$f"; then
      $sudo_cmd sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
      updated="no"
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list \
     && ! grep -q '^deb-src ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo_cmd tee -a /etc/apt/sources.list >/dev/null
    updated="no"
  fi
  packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 xvfb xauth dpkg-dev cmake ninja-build curl
            libjs-chart.js
            perl python3 python3-six unicode-data)  # the last three make RE2's Unicode tables
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] || [ -n "$updated" ]; then
    $sudo_cmd apt-get update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libre2-dev libssl-dev zlib1g-dev
  # the console's chart library, embedded in the program
  libjs-chart.js
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  curl
  # the console's browser tests: the browser, and fonts for its Chinese texts and emoji
  chromium fonts-wqy-microhei fonts-noto-color-emoji
  # The desktop window and tray (built when present), and what the window tests run: a
  # virtual display, a session bus, screenshots, mouse clicks.
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgl1-mesa-dri
  xvfb dbus-daemon imagemagick xdotool
)
# The machine may carry its own Node.js build (with npm inside); Debian's only when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
