#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libasio-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libfmt-dev
  libarchive-dev libssl-dev dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev jq
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  xvfb xauth trayer dbus-x11 xdotool xclip x11-utils openbox
  mariadb-server mariadb-client postgresql minisign
  clang-19 libclang-rt-19-dev clang-tidy-19
  nodejs chromium
  pngquant  # scripts/screenshot.sh: docs/screenshot.png in a small palette
  hyperfine  # bench/run: a second opinion on process timings (optional there)
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The database servers are started by the tests themselves, in temporary folders.
for svc in mariadb postgresql; do
  "${sudo_cmd[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
command -v npm >/dev/null || "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
echo "install-deps: ok"
