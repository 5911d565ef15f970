#!/bin/sh
# Builds the libFuzzer target. The harness links Lua 5.4; the module does
# not: two instrumented copies of it are built as shared objects next to
# the harness, one with the runs and one with MIME_STEPS_ONLY, and
# the harness loads both.
#
#   fuzz/build.sh              into build/fuzz/
#   FUZZ_LUA=lua5.1 fuzz/build.sh   another host (pkg-config name: lua5.1,
#                                   lua5.2, lua5.3, luajit), into build/fuzz-lua5.1/
#   FUZZ_OUT=dir fuzz/build.sh elsewhere
#   FUZZ_SRC=dir fuzz/build.sh module sources from another tree
#   FUZZ_FAST_FLAGS=-DMIME_NO_SIMD fuzz/build.sh   extra flags for the fast copy
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lua=${FUZZ_LUA:-lua5.4}
if [ "$lua" = lua5.4 ]; then out=${FUZZ_OUT:-$root/build/fuzz}; else out=${FUZZ_OUT:-$root/build/fuzz-$lua}; fi
src=${FUZZ_SRC:-$root/src}
cxx=${FUZZ_CXX:-clang++}

lua_cflags=$(pkg-config --cflags "$lua")
lua_libs=$(pkg-config --libs "$lua")
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
warn="-Wall -Wextra"

mkdir -p "$out/fast" "$out/plain"
out=$(cd "$out" && pwd)  # the module builds run from inside src/
# Hidden visibility as in the real build: only the entry point is exported,
# so the two copies cannot bind to each other's symbols.
fast_flags=${FUZZ_FAST_FLAGS:-}
module="-std=c++17 -O2 -g -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden $warn $san -fsanitize=fuzzer-no-link $lua_cflags"
# The module's sources are every .cpp under src/ but the tool's helper in
# sys/, named from inside src/ so that a path with blanks stays one word.
sources=$(cd "$src" && find . -name '*.cpp' ! -path './sys/*' | sort)
# shellcheck disable=SC2086
(cd "$src" && $cxx $module $fast_flags -o "$out/fast/morvostrandmime.so" $sources)
# shellcheck disable=SC2086
(cd "$src" && $cxx $module -DMIME_STEPS_ONLY -o "$out/plain/morvostrandmime.so" $sources)
# -rdynamic: the modules resolve Lua and the sanitizer hooks from the harness.
# shellcheck disable=SC2086
$cxx -std=c++17 -O1 -g $warn $san -fsanitize=fuzzer -rdynamic $lua_cflags \
  -o "$out/filters_fuzz" "$root/fuzz/filters_fuzz.cpp" $lua_libs -ldl
echo "built $out/filters_fuzz"
