# OpenJTalk 1.11 (Debian source package open-jtalk) with the MeCab 0.996 it
# carries, built with mingw as one static library: the analyser, the NJD word
# list, mecab2njd, the njd_set_* steps and text2mecab. Only the parts a text
# front end calls are built; nothing of the synthesis side.
OPENJTALK_VERSION=1.11
OPENJTALK_FILE=open-jtalk_1.11.orig.tar.gz
OPENJTALK_SHA=20fdc6aeb6c757866034abc175820573db43e4284707c866fcd02c8ec18de71f
OPENJTALK_POOL=pool/main/o/open-jtalk
OPENJTALK_PATCHES=(openjtalk-mecab-wide-open.patch)

dep_openjtalk_cmakelists() {
  cat <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(openjtalk_frontend C CXX)
set(MECAB_SOURCES char_property connector context_id dictionary dictionary_compiler
  dictionary_generator dictionary_rewriter eval feature_index iconv_utils lbfgs learner
  learner_tagger libmecab mecab nbest_generator param string_buffer tagger tokenizer utils
  viterbi writer)
set(FRONTEND_SOURCES njd/njd.c njd/njd_node.c mecab2njd/mecab2njd.c text2mecab/text2mecab.c
  njd_set_pronunciation/njd_set_pronunciation.c njd_set_digit/njd_set_digit.c
  njd_set_accent_phrase/njd_set_accent_phrase.c njd_set_accent_type/njd_set_accent_type.c
  njd_set_unvoiced_vowel/njd_set_unvoiced_vowel.c njd_set_long_vowel/njd_set_long_vowel.c)
list(TRANSFORM MECAB_SOURCES PREPEND mecab/src/)
list(TRANSFORM MECAB_SOURCES APPEND .cpp)
add_library(openjtalk STATIC ${MECAB_SOURCES} ${FRONTEND_SOURCES})
target_compile_definitions(openjtalk PRIVATE DIC_VERSION=102 MECAB_USE_UTF8_ONLY CHARSET_UTF_8
  HAVE_WINDOWS_H MECAB_DEFAULT_RC="dummy" PACKAGE="open_jtalk" VERSION="1.11")
target_compile_options(openjtalk PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-register> -w)
target_include_directories(openjtalk PRIVATE mecab/src njd)
set_target_properties(openjtalk PROPERTIES CXX_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
install(TARGETS openjtalk ARCHIVE DESTINATION lib)
install(FILES mecab/src/mecab.h njd/njd.h mecab2njd/mecab2njd.h text2mecab/text2mecab.h
  njd_set_pronunciation/njd_set_pronunciation.h njd_set_digit/njd_set_digit.h
  njd_set_accent_phrase/njd_set_accent_phrase.h njd_set_accent_type/njd_set_accent_type.h
  njd_set_unvoiced_vowel/njd_set_unvoiced_vowel.h njd_set_long_vowel/njd_set_long_vowel.h
  DESTINATION include/openjtalk)
CMAKE
}

# Prints the install prefix (lib/libopenjtalk.a, include/openjtalk/).
dep_openjtalk() {
  local patchdir="$QVN_REPO_ROOT/scripts/deps/patches" p
  local key; key=$(dep_key "$OPENJTALK_SHA" "$(dep_openjtalk_cmakelists)" \
    "$(for p in "${OPENJTALK_PATCHES[@]}"; do cat "$patchdir/$p"; done)")
  local prefix="$QVN_DEPS_CACHE/openjtalk-$OPENJTALK_VERSION-$key"
  if dep_is_built "$prefix"; then printf '%s\n' "$prefix"; return; fi
  local tgz
  tgz=$(dep_fetch_debian "$OPENJTALK_FILE" "$OPENJTALK_SHA" "$OPENJTALK_POOL")
  dep_log "building OpenJTalk $OPENJTALK_VERSION"
  local src="$prefix.src" bld="$prefix.build"
  rm -rf "$prefix" "$src" "$bld"
  mkdir -p "$src"
  tar -xzf "$tgz" -C "$src" --strip-components=1 || dep_fail "OpenJTalk: $OPENJTALK_FILE cannot be unpacked"
  for p in "${OPENJTALK_PATCHES[@]}"; do
    patch -d "$src" -p1 --quiet < "$patchdir/$p" || dep_fail "OpenJTalk: patch $p does not apply"
  done
  dep_openjtalk_cmakelists > "$src/CMakeLists.txt"
  if ! { cmake -S "$src" -B "$bld" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$QVN_REPO_ROOT/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      && cmake --build "$bld" -j "$QVN_JOBS" \
      && cmake --install "$bld"; } > "$prefix.log" 2>&1; then
    tail -n 40 "$prefix.log" >&2
    dep_fail "OpenJTalk: the build failed (log: $prefix.log)"
  fi
  rm -rf "$src" "$bld"
  dep_mark_built "$prefix"
  printf '%s\n' "$prefix"
}

dep_emit_openjtalk() {
  printf 'set(QVN_OPENJTALK "%s")\n' "$(dep_openjtalk)"
}
