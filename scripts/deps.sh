#!/usr/bin/env bash
# Fetches and builds every C/C++ dependency into the cache and writes a CMake
# file naming where each landed: scripts/deps.sh <output.cmake>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/deps/common.sh"
for recipe in "$here"/deps/*.sh; do
  [ "$(basename "$recipe")" = common.sh ] || . "$recipe"
done
out=${1:?usage: deps.sh <output.cmake>}
# Builds of several checkouts may share one cache: one of them fills it at a time.
exec 9>"$QVN_DEPS_CACHE/.lock"
flock 9
tmp="$out.tmp"
: > "$tmp"
# Each recipe file may define dep_emit_<name>, which appends set() lines.
for fn in $(declare -F | awk '{print $3}' | grep '^dep_emit_' | sort); do
  "$fn" >> "$tmp"
done
mv "$tmp" "$out"
