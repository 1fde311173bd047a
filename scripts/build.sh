#!/usr/bin/env bash
# Sets up, configures and builds everything into build/ (or $QVN_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
mkdir -p "$build"
"$root/scripts/setup.sh" "$build/deps.cmake"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQVN_DEPS_FILE="$build/deps.cmake" >/dev/null
cmake --build "$build" -j "${QVN_JOBS:-$(nproc)}"
