#!/bin/sh
# Installs the rock for one Lua host into fresh throw-away trees, three ways:
# `luarocks make` from the checkout, the binary rock that
# `luarocks make --pack-binary-rock` packs, and the source rock of
# scripts/srcrock.sh built with `luarocks build`. Each tree must give the C
# module, the Lua layer and the morvmime tool, all from that tree.
# Needs no network: the rock has no dependencies besides the host itself.
#   sh tests/rockspec.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit
set -eu
host=${1:?usage: sh tests/rockspec.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit}
root=$(cd "$(dirname "$0")/.." && pwd)
me=rockspec.sh
. "$root/tests/rock_host.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
log=$tmp/luarocks.log

# Every module in lua/ must be installed: build.install.lua lists them.
listed=$(cd "$root" && "$host" - "$rockspec" <<'LUA' | sort
local env = {}
local chunk = assert(loadfile(arg[1]))
if setfenv then setfenv(chunk, env) else chunk = assert(loadfile(arg[1], "t", env)) end
chunk()
for _, file in pairs(env.build.install.lua) do print(file) end
LUA
)
present=$(cd "$root" && find lua -name '*.lua' | sort)
[ "$listed" = "$present" ] || fail "build.install.lua in $rockspec lists
$listed
but lua/ holds
$present"

# The checks on one tree, run with that tree alone on the module paths.
check_tree() {
  tree=$1
  (
    eval "$(luarocks --lua-version="$version" path --tree "$tree")"
    cd "$tmp"
    MIME_TREE=$tree "$host" - <<'EOF'
-- The first match on each path must be the one in the tree.
local tree = os.getenv("MIME_TREE")
local function first(paths, name)
  for template in paths:gmatch("[^;]+") do
    local candidate = template:gsub("%?", name)
    local f = io.open(candidate, "rb")
    if f then f:close() return candidate end
  end
end
for _, c in ipairs { { package.cpath, "morvostrandmime" }, { package.cpath, "morvmime_sys" },
                     { package.path, "morvmime" }, { package.path, "morvmime/cli" },
                     { package.path, "morvmime/cli/context" }, { package.path, "morvmime/parse/machine" } } do
  local found = first(c[1], c[2])
  assert(found, c[2] .. " not found on the module path")
  assert(found:sub(1, #tree + 1) == tree .. "/", c[2] .. " found outside the tree: " .. found)
end
local mime = require "morvostrandmime"
assert(mime._VERSION == "MIME 1.0.1", "_VERSION is " .. tostring(mime._VERSION))
assert(mime.b64("hello") == "aGVsbG8=", "b64 gives " .. tostring(mime.b64("hello")))
local morvmime = require "morvmime"
local text = "caf\195\169 .\r\n"
assert(morvmime.qp_decode(morvmime.qp_encode(text)) == text, "qp round trip")
assert(morvmime.base64_decode(morvmime.base64_encode(text)) == text, "base64 round trip")
-- the parser, whose pieces live in a folder of their own
local root = morvmime.parse.string("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n")
assert(root.body == "hi" and #root.defects == 0, "parse gives " .. tostring(root.body))
-- the output files go through the helper module from the tree
assert(require("morvmime.atomic").native, "morvmime.atomic does not use morvmime_sys")
EOF
  ) || fail "modules in $tree"
  tool=$tree/bin/morvmime
  [ -x "$tool" ] || fail "no tool at bin/morvmime in $tree"
  grep -q "$host_path" "$tool" || fail "the tool's wrapper does not run $host_path"
  # The wrapper alone sets the paths: none from the environment, another cwd.
  got=$(cd / && printf 'hello, world\n' | env -u LUA_PATH -u LUA_CPATH "$tool" encode base64 \
        | env -u LUA_PATH -u LUA_CPATH "$tool" decode base64)
  [ "$got" = "hello, world" ] || fail "tool round trip gave '$got'"
}

# 1. luarocks make from a copy of the checkout (see fresh_copy).
fresh_copy "$tmp/src"
(cd "$tmp/src" && luarocks_run make --tree "$tmp/make" "$rockspec")
check_tree "$tmp/make"

# 2. The binary rock, installed into another tree.
fresh_copy "$tmp/src"
(cd "$tmp/src" && luarocks_run make --pack-binary-rock --tree "$tmp/pack" "$rockspec")
set -- "$tmp/src/$rock".*.rock
[ -f "$1" ] || fail "no binary rock packed"
binary=$1
contents=$(unzip -Z1 "$binary")
for member in lib/morvostrandmime.so lib/morvmime_sys.so $present bin/morvmime; do
  printf '%s\n' "$contents" | grep -qx "$member" || fail "binary rock lacks $member: $contents"
done
luarocks_run install --tree "$tmp/binary" "$binary"
check_tree "$tmp/binary"

# 3. The source rock, built into a third tree.
sh "$root/scripts/srcrock.sh" "$tmp" >/dev/null
luarocks_run build --tree "$tmp/source" "$tmp/$rock.src.rock"
check_tree "$tmp/source"

echo "rockspec: $host ok (make, binary rock, source rock)"
