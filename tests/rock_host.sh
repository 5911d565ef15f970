# Sourced by the tests that install the rock into throw-away trees
# (rockspec.sh, readme_tool.sh), with host (lua5.1 ... lua5.4, luajit),
# root (the checkout) and me (the script's name, for messages) set.
# Sets version (LuaRocks' --lua-version), vars (what its build needs on
# the command line), host_path, rockspec and rock (its file name and the
# rock's name), and defines fail, luarocks_run (logging to $log, which the
# caller sets) and fresh_copy.

case $host in
  lua5.[1-4]) version=${host#lua}; vars="" ;;
  # LuaRocks has no LuaJIT of its own here: use the 5.1 tree layout, build
  # against LuaJIT's headers (whose buffer layout is its own) and let the
  # tool's wrapper run LuaJIT.
  luajit) version=5.1; vars="LUA_INCDIR=$(pkg-config --variable=includedir luajit)"
          export LUAROCKS_CONFIG="$root/scripts/luarocks-luajit.lua" ;;
  *) echo "$me: unknown host $host" >&2; exit 2 ;;
esac
command -v luarocks >/dev/null || { echo "$me: luarocks not installed" >&2; exit 1; }
command -v "$host" >/dev/null || { echo "$me: $host not installed" >&2; exit 1; }
host_path=$(command -v "$host")

set -- "$root"/morvostrandmime-*.rockspec
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "$me: expected one rockspec in the checkout" >&2; exit 1
fi
rockspec=$(basename "$1")
rock=${rockspec%.rockspec}

# Nothing from the caller's environment may run or find Lua code.
unset LUA_INIT LUA_INIT_5_2 LUA_INIT_5_3 LUA_INIT_5_4
unset LUA_PATH_5_2 LUA_PATH_5_3 LUA_PATH_5_4 LUA_CPATH_5_2 LUA_CPATH_5_3 LUA_CPATH_5_4

fail() { echo "$me: $host: $*" >&2; exit 1; }
luarocks_run() {
  # shellcheck disable=SC2086
  if ! luarocks --lua-version="$version" "$@" $vars >"$log" 2>&1; then
    cat "$log"
    fail "luarocks $1 failed"
  fi
}

# What the rockspec builds from, copied into a new directory DIR:
# `luarocks make` builds in the current directory (build.luarocks/), and
# hosts tested side by side must not share it.
fresh_copy() {
  rm -rf "$1"
  mkdir "$1"
  (cd "$root" && cp -R CMakeLists.txt "$rockspec" src lua bin README.md LICENSE "$1/")
}
