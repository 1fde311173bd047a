# Image encoders for lintaro_pdf_raster, linked statically into the module:
# zlib, libpng, libjpeg-turbo (SIMD through nasm) and libwebp, each built with
# mingw from Debian's upstream tarballs into one prefix.
CODEC_ZLIB=(zlib_1.3.dfsg+really1.3.1.orig.tar.gz 60dd315c07f616887caa029408308a018ace66e3d142726a97db164b3b8f69fb pool/main/z/zlib zlib-1.3.1)
CODEC_PNG=(libpng1.6_1.6.48.orig.tar.gz b17e99026055727e8cba99160c3a9a7f9af788e9f786daeadded5a42243f1dd0 pool/main/libp/libpng1.6 libpng-1.6.48)
CODEC_JPEG=(libjpeg-turbo_2.1.5.orig.tar.gz 254f3642b04e309fee775123133c6464181addc150499561020312ec61c1bf7c pool/main/libj/libjpeg-turbo libjpeg-turbo-2.1.5)
CODEC_WEBP=(libwebp_1.5.0.orig.tar.gz 7d6fab70cf844bf6769077bd5d7a74893f8ffd4dfb42861745750c63c2a5c92c pool/main/libw/libwebp libwebp-1.5.0)

# dep_codec_unpack <array name> <work dir>: prints the unpacked source folder.
dep_codec_unpack() {
  local -n pin=$1
  local tgz; tgz=$(dep_fetch_debian "${pin[0]}" "${pin[1]}" "${pin[2]}")
  tar -xzf "$tgz" -C "$2" || dep_fail "${pin[0]}: cannot be unpacked"
  [ -d "$2/${pin[3]}" ] || dep_fail "${pin[0]}: holds no ${pin[3]} folder"
  printf '%s\n' "$2/${pin[3]}"
}

dep_codec_cmake() { # source build prefix flags...
  local src=$1 bld=$2 prefix=$3; shift 3
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$QVN_REPO_ROOT/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" \
    && cmake --build "$bld" -j "$QVN_JOBS" && cmake --install "$bld"
}

# Prints the prefix holding include/ and lib/ of all four libraries.
dep_imagecodecs() {
  command -v nasm >/dev/null || dep_fail "libjpeg-turbo: nasm is not installed"
  local key; key=$(dep_key "${CODEC_ZLIB[1]}" "${CODEC_PNG[1]}" "${CODEC_JPEG[1]}" "${CODEC_WEBP[1]}" v1)
  local prefix="$QVN_DEPS_CACHE/imagecodecs-$key"
  if dep_is_built "$prefix"; then printf '%s\n' "$prefix"; return; fi
  dep_log "building zlib, libpng, libjpeg-turbo and libwebp"
  local work="$prefix.build"
  rm -rf "$prefix" "$work"; mkdir -p "$work" "$prefix/include" "$prefix/lib"
  local zsrc psrc jsrc wsrc
  zsrc=$(dep_codec_unpack CODEC_ZLIB "$work"); psrc=$(dep_codec_unpack CODEC_PNG "$work")
  jsrc=$(dep_codec_unpack CODEC_JPEG "$work"); wsrc=$(dep_codec_unpack CODEC_WEBP "$work")
  if ! {
    # zlib: its own CMake list also builds a DLL and examples; the static
    # library is just these files.
    (cd "$zsrc" && for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
                          inflate inftrees trees uncompr zutil; do
       x86_64-w64-mingw32-gcc-posix -O2 -c "$f.c" -o "$work/z-$f.o" || exit 1
     done) \
    && x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libz.a" "$work"/z-*.o \
    && cp "$zsrc/zlib.h" "$zsrc/zconf.h" "$prefix/include/" \
    && dep_codec_cmake "$psrc" "$work/png" "$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
         -DPNG_TOOLS=OFF -DPNG_FRAMEWORK=OFF -DZLIB_INCLUDE_DIR="$prefix/include" \
         -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    && dep_codec_cmake "$jsrc" "$work/jpeg" "$prefix" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
         -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
    && dep_codec_cmake "$wsrc" "$work/webp" "$prefix" -DBUILD_SHARED_LIBS=OFF -DWEBP_BUILD_ANIM_UTILS=OFF \
         -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
         -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
         -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_FUZZTEST=OFF -DCMAKE_INSTALL_LIBDIR=lib; } > "$prefix.log" 2>&1; then
    tail -n 40 "$prefix.log" >&2
    dep_fail "image codecs: the build failed (log: $prefix.log)"
  fi
  for lib in libz.a libpng16.a libjpeg.a libwebp.a libsharpyuv.a; do
    [ -f "$prefix/lib/$lib" ] || dep_fail "image codecs: $lib was not built (log: $prefix.log)"
  done
  rm -rf "$work"
  dep_mark_built "$prefix"
  printf '%s\n' "$prefix"
}

dep_emit_imagecodecs() {
  printf 'set(QVN_IMAGECODECS "%s")\n' "$(dep_imagecodecs)"
}
