#!/usr/bin/env bash
# Installs what the program needs, builds it, and starts it: in the tray when there is a display,
# else headless (JSON Lines on standard input and output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
targets=(zelk-bridge-connect)
if cmake --build --preset default --target help 2>/dev/null | grep -q 'zelk-bridge-connect-window'; then
  targets+=(zelk-bridge-connect-window)
fi
cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/zelk-bridge-connect "$@"
fi
echo "No display: starting headless. Type requests such as {\"id\": 1, \"command\": \"list_connections\"}" >&2
exec build/bin/zelk-bridge-connect --headless "$@"
