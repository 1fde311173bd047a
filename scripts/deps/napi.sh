# Node-API headers for lintaro_pdf_raster (headers only: every napi_* function
# is looked up in the host process at run time, so no import library is used).
NAPI_NPM=node-api-headers@1.9.0
NAPI_NPM_FILE=node-api-headers-1.9.0.tgz
NAPI_NPM_SHA=6cbfac49542194ae2c8f1dee5fa2dc00d66bec9cbf3b59e3a4e5f16d14eb0d19

dep_napi_headers() {
  local out="$QVN_DEPS_CACHE/node-api-headers-1.9.0"
  if dep_is_built "$out"; then printf '%s\n' "$out"; return; fi
  local tgz; tgz=$(dep_fetch_npm "$NAPI_NPM" "$NAPI_NPM_FILE" "$NAPI_NPM_SHA")
  rm -rf "$out"; mkdir -p "$out"
  tar -xzf "$tgz" -C "$out" --strip-components=1 package/include || dep_fail "$NAPI_NPM: holds no include folder"
  [ -f "$out/include/node_api.h" ] || dep_fail "$NAPI_NPM: node_api.h is missing"
  dep_mark_built "$out"
  printf '%s\n' "$out"
}

dep_emit_napi() {
  printf 'set(QVN_NAPI_INCLUDE "%s/include")\n' "$(dep_napi_headers)"
}
