#!/usr/bin/env bash
# Installs what the tests need (scripts/install-deps.sh --tests), builds once, and runs every suite. Each
# stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
start=$(date +%s)

stage "install dependencies"
bash scripts/install-deps.sh --tests

stage "build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# The Debian package of this build, for the package test (which unpacks it; nothing is installed).
stage "package (.deb)"
cpack --config build/CPackConfig.cmake -G DEB -B build/package >/dev/null

stage "tests"
ZBC_REQUIRE_PACKAGE=1 ctest --preset default -j "$jobs" -LE gui

# One at a time, since each starts its own display, tray host and web engine.
stage "desktop tests under Xvfb"
ctest --preset default -L gui

if [ "${ZBC_SKIP_SANITIZERS:-}" != 1 ]; then
  stage "address and undefined sanitizers: core unit, integration and database tests"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"

  stage "thread sanitizer: core unit and integration tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j "$jobs"
fi

# Last, and separate: a short run of every fuzz target (bench/fuzz-all; docs/fuzzing.md for longer ones).
if [ "${ZBC_SKIP_FUZZ:-}" != 1 ]; then
  stage "fuzz smoke run: every target for ${ZBC_FUZZ_SECONDS:-10} s (ZBC_SKIP_FUZZ=1 skips it)"
  bench/fuzz-all
fi

stage "page: build, Chrome 102 CSS check, Vitest, browser tests (screenshots in artifacts/ui/)"
bash ui/run-tests.sh

stage "done in $(( $(date +%s) - start )) s"
