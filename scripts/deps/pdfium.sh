# Test equipment for lintaro_pdf_raster: a native pdfium.dll made from the
# WebAssembly renderer in the npm package @embedpdf/pdfium (only its
# pdfium.wasm is used). Debian's wabt turns it into C, mingw compiles it, and
# pdf/testing/pdfium_glue.c supplies the module's imports and the native
# FPDF_* exports. The translated renderer is compiled once per wasm and flag
# set; the glue is linked on top in a second, cheaper step.
PDFIUM_NPM=@embedpdf/pdfium@2.15.1
PDFIUM_NPM_FILE=embedpdf-pdfium-2.15.1.tgz
PDFIUM_NPM_SHA=658a30188b4009ac6a41585fae1c0058d7b46552d6d193d72d1ad00bb078d3f6
# Deep enough for the renderer's recursion; the module's render threads have
# stacks sized for it.
PDFIUM_W2C_FLAGS=(-O1 -DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0 -DWASM_RT_MAX_CALL_STACK_DEPTH=20000
                  -fno-strict-aliasing -w)

# Prints the folder holding pdfium_w2c.h and pdfium_w2c.o.
dep_pdfium_renderer() {
  command -v wasm2c >/dev/null || dep_fail "pdfium: wasm2c (Debian package wabt) is not installed"
  local key; key=$(dep_key "$PDFIUM_NPM_SHA" "${PDFIUM_W2C_FLAGS[@]}" "$(wasm2c --version)")
  local out="$QVN_DEPS_CACHE/pdfium-wasm-2.15.1-$key"
  if dep_is_built "$out"; then printf '%s\n' "$out"; return; fi
  local tgz; tgz=$(dep_fetch_npm "$PDFIUM_NPM" "$PDFIUM_NPM_FILE" "$PDFIUM_NPM_SHA")
  rm -rf "$out"; mkdir -p "$out"
  tar -xzf "$tgz" -C "$out" package/dist/pdfium.wasm || dep_fail "pdfium: $PDFIUM_NPM_FILE holds no dist/pdfium.wasm"
  dep_log "translating and compiling pdfium.wasm (a few minutes)"
  # mingw has no alloca.h; its malloc.h declares alloca.
  if ! { wasm2c "$out/package/dist/pdfium.wasm" -n pdfium -o "$out/pdfium_w2c.c" \
      && sed -i 's/#include <alloca.h>/#include <malloc.h>/' "$out/pdfium_w2c.c" \
      && x86_64-w64-mingw32-gcc-posix "${PDFIUM_W2C_FLAGS[@]}" -I/usr/src/wasm2c -I"$out" \
           -c "$out/pdfium_w2c.c" -o "$out/pdfium_w2c.o"; } > "$out.log" 2>&1; then
    tail -n 40 "$out.log" >&2
    dep_fail "pdfium: translating pdfium.wasm failed (log: $out.log)"
  fi
  rm -f "$out/pdfium_w2c.c"
  dep_mark_built "$out"
  printf '%s\n' "$out"
}

# Prints the folder holding pdfium.dll.
dep_pdfium() {
  local renderer; renderer=$(dep_pdfium_renderer)
  local glue="$QVN_REPO_ROOT/pdf/testing/pdfium_glue.c"
  local flags=(-O2 -std=gnu11 -Wall)
  local key; key=$(dep_key "$renderer" "${flags[@]}" "$(cat "$glue")")
  local out="$QVN_DEPS_CACHE/pdfium-dll-2.15.1-$key"
  if dep_is_built "$out"; then printf '%s\n' "$out"; return; fi
  rm -rf "$out"; mkdir -p "$out"
  if ! x86_64-w64-mingw32-gcc-posix "${flags[@]}" -shared -static -I/usr/src/wasm2c -I"$renderer" \
       "$glue" "$renderer/pdfium_w2c.o" -o "$out/pdfium.dll" > "$out.log" 2>&1; then
    tail -n 40 "$out.log" >&2
    dep_fail "pdfium: linking pdfium.dll failed (log: $out.log)"
  fi
  dep_mark_built "$out"
  printf '%s\n' "$out"
}

dep_emit_pdfium() {
  printf 'set(QVN_PDFIUM_DIR "%s")\n' "$(dep_pdfium)"
}
