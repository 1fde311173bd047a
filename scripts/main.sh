#!/usr/bin/env bash
# The main job: set up, build, then start each qvn-voice build under Wine,
# show its --version line and one status round trip.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "main: built into $build"

harness="$root/tests/harness/wine-prefix.sh"
prefix="$build/wine/mainjob"
"$harness" setup "$prefix" main
trap '"$harness" cleanup "$prefix"' EXIT
models="$build/mainjob-models"
mkdir -p "$models"
models_win="Z:$(echo "$models" | tr / '\\')"

for variant in graphics avx2 compat; do
  exe="$build/out/qvn-voice-$variant/qvn-voice.exe"
  echo "== qvn-voice-$variant"
  code=0
  version="$("$harness" run "$prefix" "$exe" --version 2>/dev/null)" || code=$?
  echo "--version (exit $code): ${version%$'\r'}"
  printf '%s\n' '{"id":"1","cmd":"status"}' '{"id":"2","cmd":"quit"}' |
    "$harness" run "$prefix" "$exe" --models-dir "$models_win" 2>/dev/null |
    while IFS= read -r line; do echo "protocol: $line"; done
done
