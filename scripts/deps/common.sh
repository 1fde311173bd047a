# Shared helpers for dependency recipes: sourced, never run.
#
# Every download is pinned by SHA-256. A local mirror folder (QVN_DEPS_MIRROR)
# is tried first; Debian files otherwise come from the archive of this
# machine's own Debian source entry, npm tarballs through `npm pack`.
# Built dependencies land in QVN_DEPS_CACHE, keyed by version and flags.

set -euo pipefail

: "${QVN_DEPS_CACHE:=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-deps}"
: "${QVN_DEPS_MIRROR:=}"
: "${QVN_JOBS:=$(nproc)}"
export QVN_DEPS_CACHE QVN_DEPS_MIRROR QVN_JOBS

QVN_REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QVN_DOWNLOADS="$QVN_DEPS_CACHE/downloads"
mkdir -p "$QVN_DOWNLOADS"

dep_log() { printf 'deps: %s\n' "$*" >&2; }
dep_fail() { printf 'deps: error: %s\n' "$*" >&2; exit 1; }

dep_sha_ok() { # file sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# The archive URI of the machine's own Debian entry, read at run time.
dep_debian_archive() {
  local uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(awk '
      /^[[:space:]]*$/ { if (u != "" && s !~ /security/) { print u; exit } u=""; s="" }
      /^URIs:/ { u=$2 }
      /^Suites:/ { s=$0 }
      END { if (u != "" && s !~ /security/) print u }' /etc/apt/sources.list.d/*.sources | head -n1)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || return 1
  printf '%s\n' "${uri%/}"
}

# Take a file from the mirror when it holds a copy with the pinned hash.
dep_from_mirror() { # name sha dest
  [ -n "$QVN_DEPS_MIRROR" ] && dep_sha_ok "$QVN_DEPS_MIRROR/$1" "$2" || return 1
  cp "$QVN_DEPS_MIRROR/$1" "$3"
}

# Fetch a file from Debian's pool: dep_fetch_debian <file> <sha256> <pool path>
# The pool path is relative to the archive, e.g. pool/main/o/open-jtalk.
dep_fetch_debian() {
  local name=$1 sha=$2 pool=$3 dest="$QVN_DOWNLOADS/$1"
  if dep_sha_ok "$dest" "$sha"; then printf '%s\n' "$dest"; return; fi
  if dep_from_mirror "$name" "$sha" "$dest"; then printf '%s\n' "$dest"; return; fi
  local archive
  archive=$(dep_debian_archive) || dep_fail "$name: no Debian archive entry found in this machine's apt sources"
  dep_log "fetching $name from the Debian archive"
  if ! curl -fsSL --retry 3 -o "$dest.part" "$archive/$pool/$name"; then
    rm -f "$dest.part"
    dep_fetch_apt_source "$name" "$sha" "${pool##*/}" || dep_fail "$name: not served by the Debian archive"
  else
    mv "$dest.part" "$dest"
  fi
  dep_sha_ok "$dest" "$sha" || { rm -f "$dest"; dep_fail "$name: SHA-256 does not match the pinned value"; }
  printf '%s\n' "$dest"
}

# Fall back to `apt-get source --download-only` through a private apt
# configuration with deb-src lines for bookworm, trixie and sid.
dep_fetch_apt_source() { # file sha source-package
  local name=$1 src=$3 archive dir
  archive=$(dep_debian_archive) || return 1
  dir="$QVN_DEPS_CACHE/apt"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/src"
  : > "$dir/sources.list"
  for suite in bookworm trixie sid; do
    printf 'deb-src [trusted=yes] %s %s main\n' "$archive" "$suite" >> "$dir/sources.list"
  done
  local opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -q)
  apt-get "${opts[@]}" update >/dev/null 2>&1 || return 1
  (cd "$dir/src" && apt-get "${opts[@]}" source --download-only "$src" >/dev/null 2>&1) || true
  [ -f "$dir/src/$name" ] || return 1
  mv "$dir/src/$name" "$QVN_DOWNLOADS/$name"
}

# Fetch an npm tarball: dep_fetch_npm <package@version> <file> <sha256>
dep_fetch_npm() {
  local package=$1 name=$2 sha=$3 dest="$QVN_DOWNLOADS/$2"
  if dep_sha_ok "$dest" "$sha"; then printf '%s\n' "$dest"; return; fi
  if dep_from_mirror "$name" "$sha" "$dest"; then printf '%s\n' "$dest"; return; fi
  dep_log "fetching $package with npm pack"
  local tmp; tmp=$(mktemp -d)
  if ! (cd "$tmp" && npm pack --silent "$package" >/dev/null 2>&1) || [ ! -f "$tmp/$name" ]; then
    rm -rf "$tmp"; dep_fail "$package: npm pack failed"
  fi
  mv "$tmp/$name" "$dest"; rm -rf "$tmp"
  dep_sha_ok "$dest" "$sha" || { rm -f "$dest"; dep_fail "$package: SHA-256 does not match the pinned value"; }
  printf '%s\n' "$dest"
}

# A short key of the recipe's flags and the toolchain, for cache folder names.
dep_key() { # strings...
  { printf '%s\n' "$@"; cat "$QVN_REPO_ROOT/cmake/toolchain-mingw64.cmake"; } | sha256sum | cut -c1-12
}

# A build is complete only when its stamp exists; a half-built folder is redone.
dep_is_built() { [ -f "$1/.qvn-built" ]; }
dep_mark_built() { touch "$1/.qvn-built"; }
