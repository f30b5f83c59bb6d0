#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need; with --tests, also those
# that only the tests, the benchmarks and the development tools need; --print lists them instead.
# Safe to run again. It installs
# packages and nothing else: no service on this PC is started, stopped or disabled (the tests start
# their own database servers, in temporary folders on free ports).
set -euo pipefail

with_tests=0
print_only=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    --print) print_only=1 ;;  # list the packages, one a line, and install nothing
    *) echo "usage: $0 [--tests] [--print]" >&2; exit 2 ;;
  esac
done

# Building (the page is built with npm) and running: compilers, libraries, Qt and its X platform plugin.
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libasio-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libfmt-dev libarchive-dev libsystemd-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  nodejs
)

# Only for scripts/test.sh and the tools beside it.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl jq dpkg-dev
  lintian appstream desktop-file-utils groff-base  # the package test: what Debian's tools say of the .deb
  xvfb xauth trayer dbus-x11 xdotool xclip x11-utils openbox wmctrl
  libxcb1-dev  # the desktop tests' own X connection (windows as they map, pixels, the tray's selection)
  iproute2  # a network change made in a namespace of a test's own
  dbus-daemon dbus-bin  # private buses standing in for the system bus and a desktop's session bus
  mariadb-server mariadb-client postgresql minisign
  clang-19 libclang-rt-19-dev clang-tidy-19
  chromium
  pngquant  # scripts/screenshot.sh: docs/screenshot.png in a small palette
  hyperfine  # bench/run: a second opinion on process timings (optional there)
)
if [ "$with_tests" = 1 ]; then packages+=("${test_packages[@]}"); fi
if [ "$print_only" = 1 ]; then
  printf '%s\n' "${packages[@]}" npm
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm; an npm from elsewhere on PATH is used as it is.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "install-deps: ok"
