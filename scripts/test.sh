#!/usr/bin/env bash
# Builds everything and runs every test under Wine with CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${QVN_TEST_JOBS:-8}" "$@"
