#!/usr/bin/env bash
# Installs what building and running the program need, builds it, and starts it: in the tray when there
# is a display, else headless (JSON Lines on standard input and output). Everything but the program
# writes to standard error, so a headless start's standard output holds only its JSON Lines.
# Started through sudo, it installs as root, then builds and runs as the user who called sudo: the
# program is a per-user one and never runs as root here.
set -euo pipefail
cd "$(dirname "$0")/.."

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  keep=(HOME="$(getent passwd "$SUDO_USER" | cut -d: -f6)")
  # sudo keeps DISPLAY and XAUTHORITY but not the session's runtime folder and bus.
  if [ -d "/run/user/$uid" ]; then
    keep+=(XDG_RUNTIME_DIR="/run/user/$uid")
    [ -S "/run/user/$uid/bus" ] && keep+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
  fi
  [ -n "${WAYLAND_DISPLAY:-}" ] && keep+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
  as_user=(runuser -u "$SUDO_USER" -- env "${keep[@]}")
  for d in . build; do
    if [ -e "$d" ] && ! "${as_user[@]}" test -w "$d"; then
      echo "run.sh: $SUDO_USER cannot write to $PWD/$d (made by a run as root?): sudo chown -R $SUDO_USER $PWD/$d" >&2
      exit 1
    fi
  done
fi

bash scripts/install-deps.sh >&2

# The tests are scripts/test.sh's: this build needs none of their packages.
"${as_user[@]}" cmake --preset default -DZBC_BUILD_TESTS=OFF >&2
targets=(zelk-bridge-connect)
if "${as_user[@]}" cmake --build --preset default --target help 2>/dev/null | grep -q 'zelk-bridge-connect-window'; then
  targets+=(zelk-bridge-connect-window)
fi
"${as_user[@]}" cmake --build --preset default -j "$(nproc)" --target "${targets[@]}" >&2

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "${as_user[@]}" build/bin/zelk-bridge-connect "$@"
fi
echo "No display: starting headless. Type requests such as {\"id\": 1, \"command\": \"list_connections\"}" >&2
exec "${as_user[@]}" build/bin/zelk-bridge-connect --headless "$@"
