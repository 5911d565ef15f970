#!/bin/sh
# Installs the rock with `luarocks make` into a throw-away tree for one Lua
# host and checks that `require "morvostrandmime"` loads it from there.
# Needs no network: the rock has no dependencies besides the host itself.
#   sh tests/rockspec.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit
set -eu
host=${1:?usage: sh tests/rockspec.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit}
root=$(cd "$(dirname "$0")/.." && pwd)

case $host in
  lua5.[1-4]) version=${host#lua}; vars="" ;;
  # LuaRocks has no LuaJIT of its own here: use the 5.1 tree layout and
  # build against LuaJIT's headers, whose buffer layout is its own.
  luajit) version=5.1; vars="LUA_INCDIR=$(pkg-config --variable=includedir luajit)" ;;
  *) echo "rockspec.sh: unknown host $host" >&2; exit 2 ;;
esac
command -v luarocks >/dev/null || { echo "rockspec.sh: luarocks not installed" >&2; exit 1; }
command -v "$host" >/dev/null || { echo "rockspec.sh: $host not installed" >&2; exit 1; }

set -- "$root"/morvostrandmime-*.rockspec
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "rockspec.sh: expected one rockspec in the checkout" >&2; exit 1
fi
rockspec=$(basename "$1")

# Build in a copy: luarocks make builds in the current directory
# (build.luarocks/), and hosts tested side by side must not share it.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir "$tmp/src"
cp "$root/CMakeLists.txt" "$root/$rockspec" "$tmp/src/"
cp -R "$root/src" "$tmp/src/src"

log=$tmp/luarocks.log
# shellcheck disable=SC2086
if ! (cd "$tmp/src" && luarocks --lua-version="$version" make --tree "$tmp/tree" "$rockspec" $vars) >"$log" 2>&1; then
  cat "$log"
  echo "rockspec.sh: luarocks make failed for $host" >&2
  exit 1
fi

unset LUA_INIT LUA_INIT_5_2 LUA_INIT_5_3 LUA_INIT_5_4
unset LUA_PATH_5_2 LUA_PATH_5_3 LUA_PATH_5_4 LUA_CPATH_5_2 LUA_CPATH_5_3 LUA_CPATH_5_4
eval "$(luarocks --lua-version="$version" path --tree "$tmp/tree")"
cd "$tmp"
MIME_TREE=$tmp/tree "$host" - <<'EOF'
-- The first match on package.cpath must be the module in the tree.
local tree, found = os.getenv("MIME_TREE"), nil
for template in package.cpath:gmatch("[^;]+") do
  local candidate = template:gsub("%?", "morvostrandmime")
  local f = io.open(candidate, "rb")
  if f then f:close() found = candidate break end
end
assert(found, "morvostrandmime.so not found on package.cpath")
assert(found:sub(1, #tree + 1) == tree .. "/", "module found outside the tree: " .. found)
local mime = require "morvostrandmime"
assert(mime._VERSION == "MIME 1.0.1", "_VERSION is " .. tostring(mime._VERSION))
assert(mime.b64("hello") == "aGVsbG8=", "b64 gives " .. tostring(mime.b64("hello")))
print("loaded " .. found:sub(#tree + 2))
EOF
echo "rockspec: $host ok"
