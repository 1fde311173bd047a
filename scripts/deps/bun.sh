# The Windows build of the Bun script runtime, from the npm package
# @oven/bun-windows-x64: only its bun.exe is used, as the real engine in the
# launcher's end-to-end tests.
BUN_VERSION=1.3.14
BUN_NPM=@oven/bun-windows-x64@$BUN_VERSION
BUN_NPM_FILE=oven-bun-windows-x64-$BUN_VERSION.tgz
BUN_NPM_SHA=8e9c259ada7e1d3236a0e8c3fb644ba7d3214906fcc38f502e5422063eeac91b

dep_bun() {
  local dir="$QVN_DEPS_CACHE/bun-windows-x64-$BUN_VERSION-$(dep_key "$BUN_NPM_SHA")"
  if dep_is_built "$dir"; then printf '%s\n' "$dir"; return; fi
  local tgz tmp
  tgz=$(dep_fetch_npm "$BUN_NPM" "$BUN_NPM_FILE" "$BUN_NPM_SHA")
  tmp=$(mktemp -d)
  tar -xzf "$tgz" -C "$tmp" package/bin/bun.exe || { rm -rf "$tmp"; dep_fail "bun: $BUN_NPM_FILE holds no package/bin/bun.exe"; }
  rm -rf "$dir"
  mkdir -p "$dir"
  mv "$tmp/package/bin/bun.exe" "$dir/bun.exe"
  rm -rf "$tmp"
  dep_mark_built "$dir"
  printf '%s\n' "$dir"
}

dep_emit_bun() {
  local dir
  dir=$(dep_bun)
  printf 'set(QVN_BUN_EXE "%s")\n' "$dir/bun.exe"
}
