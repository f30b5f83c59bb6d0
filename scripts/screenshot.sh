#!/usr/bin/env bash
# Remakes docs/screenshot.png, the README's picture of the window: the end-to-end test's "PC A"
# sharing its database and connected to another customer's, saved whole, in a small palette.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target gui_end_to_end_test
out=$(mktemp -d /tmp/zbc-screenshot-XXXXXX)
trap 'rm -rf "$out"' EXIT
ZBC_SCREENSHOT="$out/window.png" build/tests/gui_end_to_end_test --gtest_filter='EndToEnd.TwoPcs*'
pngquant --quality 70-95 --strip --force --output docs/screenshot.png "$out/window.png"
echo "docs/screenshot.png: $(stat -c %s docs/screenshot.png) bytes"
