#!/usr/bin/env bash
# clang-tidy-19 on the core with the checks of .clang-tidy; exits non-zero on any finding.
#   scripts/tidy.sh [file...]     default: every src/core source
# Uses the compile database of a clang configuration (build-tidy, configured here when missing, without
# precompiled headers so nothing has to be built first): GCC's database lacks what clang needs for
# Asio's coroutines.
set -euo pipefail
cd "$(dirname "$0")/.."
db=build-tidy
if [ ! -f "$db/compile_commands.json" ]; then
  cmake --preset fuzz -B "$db" -DZBC_PCH=OFF >/dev/null
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(find src/core -name '*.cpp' | sort)
fi
run-clang-tidy-19 -quiet -p "$db" -clang-tidy-binary "$(command -v clang-tidy-19)" -j "$(nproc)" "${files[@]}"
