#!/bin/sh
# The Windows DLL as a plain Lua installation loads it: cross-built with
# mingw-w64 through the rockspec's CMake path (LUA_INCDIR and
# MIME_WINDOWS_LUA_LIB) against Lua 5.4.8 built from its sources, and run
# under Wine. One step per CTest test (cmake/windows.cmake):
#   sh tests/windows.sh build|boot|exports|cases|stop DIR
# DIR is the build tree's folder for all of it. The tools and the sources
# come from the environment that CMake gives the tests: MIME_CMAKE, WIN_CC,
# WIN_CXX, WIN_OBJDUMP, WINE, WINESERVER and MIME_HOSTS_DIR.
set -eu
usage="usage: sh tests/windows.sh build|boot|exports|cases|stop DIR"
step=${1:?$usage}
dir=${2:?$usage}
root=$(cd "$(dirname "$0")/.." && pwd)
lua=$dir/lua-5.4.8

# The prefix lives in the build tree. Without Mono and Gecko (mscoree,
# mshtml) the first start takes seconds instead of trying to install them.
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() { echo "windows.sh: $*" >&2; exit 1; }

# The Lua DLL, its import library and lua.exe, with the compiler calls of
# the sources' README; again only when the tarball is newer.
build_lua() {
  tarball=$MIME_HOSTS_DIR/lua-5.4.8.tar.gz
  [ -f "$tarball" ] || fail "no $tarball"
  if [ -f "$lua/lua.exe" ] && [ -z "$(find "$tarball" -newer "$lua/lua.exe")" ]; then
    return 0
  fi
  rm -rf "$lua"
  mkdir -p "$dir"
  tar xzf "$tarball" -C "$dir"
  (
    cd "$lua"
    pids=""
    for f in l*.c; do
      case $f in lua.c|luac.c|ltests.c|onelua.c) continue ;; esac
      "$WIN_CC" -O2 -DLUA_BUILD_AS_DLL -w -c "$f" &
      pids="$pids $!"
    done
    for p in $pids; do wait "$p" || fail "compiling Lua failed"; done
    "$WIN_CC" -shared -o morvlua.dll l*.o -Wl,--out-implib,libmorvlua.a
    "$WIN_CC" -O2 -DLUA_BUILD_AS_DLL -w -c lua.c -o main.o
    "$WIN_CC" -o lua.exe main.o -L. -lmorvlua
  )
}

# This source tree configured as LuaRocks does on Windows, once as
# shipped and once with every run off (the reference, as for the native
# *-plain builds).
build_module() {
  out=$dir/$1
  shift
  "$MIME_CMAKE" -S "$root" -B "$out" -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_CXX_COMPILER="$WIN_CXX" -DCMAKE_BUILD_TYPE=Release \
    -DLUA_INCDIR="$lua" -DMIME_WINDOWS_LUA_LIB="$lua/libmorvlua.a" "$@" >"$out.log" 2>&1 \
    || { cat "$out.log"; fail "configuring $out failed"; }
  "$MIME_CMAKE" --build "$out" --parallel
  [ -f "$out/MorvOstrandMime.dll" ] || fail "no $out/MorvOstrandMime.dll"
}

# Only the Lua DLL and the system's: KERNEL32, the C runtime (msvcrt, or
# ucrtbase and its api-ms-win-* forwarders).
check_dll() {
  dll=$1
  dump=$("$WIN_OBJDUMP" -p "$dll") || fail "objdump -p $dll failed"
  exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
            | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
  [ "$exports" = "luaopen_morvostrandmime" ] || fail "$dll exports:
$exports"
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$imports" ] || fail "$dll imports nothing"
  for name in $imports; do
    case $(printf '%s' "$name" | tr '[:upper:]' '[:lower:]') in
      morvlua.dll|kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
      *) fail "$dll imports $name, which a plain Lua installation lacks; all imports:
$imports" ;;
    esac
  done
  echo "$dll exports only luaopen_morvostrandmime and imports $(printf '%s' "$imports" | tr '\n' ' ')"
}

case $step in
  build)
    build_lua
    build_module module
    build_module plain -DCMAKE_CXX_FLAGS=-DMIME_STEPS_ONLY
    ;;
  boot)
    # The first start creates the prefix: done once here, the tests that
    # run Wine would otherwise race to create it.
    mkdir -p "$dir"
    "$WINE" wineboot --init
    ;;
  exports)
    check_dll "$dir/module/MorvOstrandMime.dll"
    check_dll "$dir/plain/MorvOstrandMime.dll"
    ;;
  cases)
    # A fresh folder with lua.exe, the Lua DLL and the module alone: no
    # mingw runtime DLL is found beside them, nor anywhere in the prefix.
    run=$(mktemp -d "$dir/cases.XXXXXX")
    trap 'rm -rf "$run"' EXIT INT TERM
    cp "$lua/lua.exe" "$lua/morvlua.dll" "$dir/module/MorvOstrandMime.dll" "$run/"
    mkdir "$run/plain"
    cp "$dir/plain/MorvOstrandMime.dll" "$run/plain/"
    cd "$run"
    "$WINE" ./lua.exe "$root/tests/hosts/run.lua" ./MorvOstrandMime.dll ./plain/MorvOstrandMime.dll
    ;;
  stop)
    # No wineserver outlives the run.
    "$WINESERVER" -k 2>/dev/null || true
    ;;
  *) fail "$usage" ;;
esac
