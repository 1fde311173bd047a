#!/usr/bin/env bash
# Owns the Wine prefixes of a test run.
#   wine-prefix.sh setup   <dir> <main|nodisplay>   create or reuse the prefix, start wineserver (and Xvfb)
#   wine-prefix.sh run     <dir> <program> [args]   run a Windows program in the prefix
#   wine-prefix.sh cleanup <dir>                    stop wineserver and Xvfb
set -euo pipefail
cmd=$1 dir=$2
# Compiled Vulkan pipelines are cached outside the repository and the build.
: "${QVN_DEPS_CACHE:=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-deps}"
shift 2

wine_env() {
  export WINEPREFIX="$dir/prefix" HOME="$dir/home" WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree,mshtml="
  export WINEARCH=win64
  export MESA_SHADER_CACHE_DIR="$QVN_DEPS_CACHE/mesa-shader-cache"
  if [ -s "$dir/display" ]; then export DISPLAY="$(cat "$dir/display")"; else unset DISPLAY; fi
  unset WAYLAND_DISPLAY XAUTHORITY
}

case "$cmd" in
  setup)
    kind=$1
    mkdir -p "$dir/home" "$dir/tmp"
    "$0" cleanup "$dir" || true
    rm -f "$dir/display"
    if [ "$kind" = main ]; then
      exec 3> "$dir/display.fd"
      Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$dir/xvfb.log" 2>&1 &
      echo $! > "$dir/xvfb.pid"
      for _ in $(seq 100); do [ -s "$dir/display.fd" ] && break; sleep 0.1; done
      [ -s "$dir/display.fd" ] || { echo "Xvfb did not start" >&2; exit 1; }
      echo ":$(tr -d '\n' < "$dir/display.fd")" > "$dir/display"
      exec 3>&-
    fi
    wine_env
    mkdir -p "$MESA_SHADER_CACHE_DIR" "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null
    if [ ! -f "$dir/prefix/.qvn-ready" ]; then
      wine wineboot -i >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
      touch "$dir/prefix/.qvn-ready"
    fi
    # A warm start proves the prefix serves programs.
    wine cmd /c exit 0 >/dev/null 2>&1
    ;;
  run)
    wine_env
    exec wine "$@"
    ;;
  cleanup)
    if [ -d "$dir/prefix" ]; then
      wine_env
      wineserver -k >/dev/null 2>&1 || true
    fi
    if [ -f "$dir/xvfb.pid" ]; then
      kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
      rm -f "$dir/xvfb.pid"
    fi
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
