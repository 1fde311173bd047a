#!/usr/bin/env bash
# The main job: set up, build, then show what each qvn-voice build answers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "main: built into $build"
