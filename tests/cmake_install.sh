#!/bin/sh
# The CMake route for a host that LuaRocks does not know (Lua 5.5 here):
# configure against the host's headers, build, install into a fresh prefix
# in the host's own directory layout, then use the C module, the layer and
# the tool from that prefix alone.
#   sh tests/cmake_install.sh LUA INCDIR
set -eu
lua=${1:?usage: sh tests/cmake_install.sh LUA INCDIR}
inc=${2:?usage: sh tests/cmake_install.sh LUA INCDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "cmake_install.sh: $*" >&2; exit 1; }

ver=$("$lua" -e 'io.write((string.gsub(_VERSION, "^Lua ", "")))')
prefix=$tmp/prefix
run() { "$@" >"$tmp/log" 2>&1 || { cat "$tmp/log"; fail "$* failed"; }; }
run cmake -S "$root" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DLUA_INCDIR="$inc" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DINSTALL_CMOD="lib/lua/$ver" -DINSTALL_LMOD="share/lua/$ver"
run cmake --build "$tmp/build"
run cmake --install "$tmp/build"

for f in "lib/lua/$ver/morvostrandmime.so" "lib/lua/$ver/morvmime_sys.so" bin/morvmime; do
  [ -f "$prefix/$f" ] || fail "the install has no $f"
done
# Every file of the layer, its folders included, where the host looks.
for f in $(cd "$root/lua" && find . -name '*.lua' | sed 's|^\./||'); do
  [ -f "$prefix/share/lua/$ver/$f" ] || fail "the install has no share/lua/$ver/$f"
done

# Only the prefix: the paths of this host's version and no checkout.
unset LUA_INIT LUA_PATH LUA_CPATH
v=$(echo "$ver" | tr . _)
eval "unset LUA_INIT_$v LUA_PATH_$v LUA_CPATH_$v"
eval "export LUA_PATH_$v='$prefix/share/lua/$ver/?.lua;$prefix/share/lua/$ver/?/init.lua'"
eval "export LUA_CPATH_$v='$prefix/lib/lua/$ver/?.so'"

# The module's cases, as the host runs them.
"$lua" "$root/tests/hosts/run.lua" "$prefix/lib/lua/$ver/morvostrandmime.so" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "the installed module fails its cases"; }

# The layer: a message with an attachment, composed and read back.
cd "$tmp"
"$lua" - <<'LUA' || fail "the installed layer fails"
local morvmime = require "morvmime"
local data = string.rep("\0\1\2 binary \255", 5000)
local text = morvmime.compose_string{
  from = "Ann <ann@example.org>", to = "bob@example.org", subject = "Gr\195\188\195\159e",
  text = "Hello\n", attachments = { { filename = "a.bin", data = data } },
}
local found
for _, part in ipairs(morvmime.parse.walk(morvmime.parse.string(text))) do
  if part.filename == "a.bin" then found = part end
end
assert(found, "no part named a.bin")
assert(found.body == data, "the attachment changed")
-- a header word in a legacy charset, through the installed helper's iconv
assert(morvmime.header_decode("=?koi8-r?b?79TexdQ=?=") == "\208\158\209\130\209\135\208\181\209\130")
local f = assert(io.open("box.mbox", "wb"))
f:write("From a Sat Jan  2 06:00:00 2027\n", text, "\n", "From b Sat Jan  2 06:00:01 2027\nSubject: two\n\nx\n")
f:close()
local box = assert(require("morvmime.mailbox").open("box.mbox"))
local subjects = {}
for msg in box:messages() do subjects[#subjects + 1] = require("morvmime.mailbox").fields(msg, { "subject" }).subject end
assert(#subjects == 2 and subjects[1] == "Gr\195\188\195\159e" and subjects[2] == "two", "the mailbox reads wrong")
LUA

# The tool, run by the host it was installed for.
printf 'Hello,\r\n.a line with a dot\r\n' >body.txt
"$lua" "$prefix/bin/morvmime" encode base64 body.txt -o body.b64
"$lua" "$prefix/bin/morvmime" decode base64 body.b64 -o back.txt
cmp -s body.txt back.txt || fail "the tool's base64 round trip differs"
"$lua" "$prefix/bin/morvmime" compose --from a@example.org --to b@example.org \
  --subject test --text body.txt --attach body.b64 -o m.eml
"$lua" "$prefix/bin/morvmime" parse m.eml | grep -q 'body.b64' || fail "parse does not list the attachment"
# Sending needs cqueues, which this host has not: send says what to
# install (status 1), the layer's smtp module says the same, and address
# lists are read all the same.
status=0
"$lua" "$prefix/bin/morvmime" send m.eml >out.txt 2>err.txt || status=$?
[ "$status" = 1 ] || fail "send without cqueues exited $status"
grep -q '^morvmime: send: sending needs cqueues and luaossl for Lua .*apt-get install lua-cqueues lua-luaossl' err.txt ||
  fail "send without cqueues says: $(cat err.txt)"
"$lua" - <<'LUA' || fail "morvmime.smtp without cqueues"
local result, err = require("morvmime.smtp").send { message = "From: a@b.example\r\n\r\n" }
assert(result == nil and err:find("lua-cqueues", 1, true), tostring(err))
LUA
[ "$("$lua" "$prefix/bin/morvmime" address parse '"Doe, John" <john@example.org>, a@b.example')" = "$(printf 'john@example.org\tDoe, John\na@b.example')" ] ||
  fail "address parse differs"
echo "Lua $ver: the CMake install works from $prefix alone"
