#!/bin/sh
# Runs the README's examples of the morvmime tool as a newcomer would: the
# rock installed for one Lua host into a throw-away tree with `luarocks
# make`, its bin/ first on PATH, each example in a new empty directory
# outside the checkout. The examples are the ```sh blocks of the sections
# "Quick start" and "The tool: ..." that call morvmime, read from README.md
# itself, so the two cannot drift apart. Every command of a block must
# succeed.
#   sh tests/readme_tool.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit
set -eu
host=${1:?usage: sh tests/readme_tool.sh lua5.1|lua5.2|lua5.3|lua5.4|luajit}
root=$(cd "$(dirname "$0")/.." && pwd)
me=readme_tool.sh
. "$root/tests/rock_host.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
log=$tmp/luarocks.log

# A fence line opens or closes a block wherever it stands, so that a "## "
# line inside some other block is not taken for a heading.
mkdir "$tmp/examples"
awk -v out="$tmp/examples" '
  /^```/ {
    if (fence) {
      if (keep && calls) { n++; f = out "/" n ".sh"; printf "%s", text > f; close(f) }
      fence = 0; keep = 0; next
    }
    fence = 1; keep = section && $0 ~ /^```sh[ \t]*$/; text = ""; calls = 0; next
  }
  fence {
    if (keep) {
      text = text $0 "\n"
      if ($0 ~ /(^[ \t]*|[;&|(][ \t]*)morvmime([ \t]|$)/) calls = 1
    }
    next
  }
  /^## / { section = ($0 ~ /^## Quick start[ \t]*$/ || $0 ~ /^## The tool: /) }
' "$root/README.md"
set -- "$tmp"/examples/*.sh
[ -f "$1" ] || fail "README.md has no sh block calling morvmime in Quick start or The tool"

# pipefail, so that a failing morvmime before a pipe counts: POSIX has it
# since 2024, and where sh lacks it (dash) bash stands in.
if sh -o pipefail -c : 2>/dev/null; then shell="sh -o pipefail"
elif command -v bash >/dev/null; then shell="bash -o pipefail"
else shell=sh
fi

fresh_copy "$tmp/src"
(cd "$tmp/src" && luarocks_run make --tree "$tmp/tree" "$rockspec")
[ -x "$tmp/tree/bin/morvmime" ] || fail "no tool at bin/morvmime in the tree"

for example in "$@"; do
  name=$(basename "$example" .sh)
  dir=$tmp/run/$name
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  if ! (cd "$dir" && export PATH="$tmp/tree/bin:$PATH" && unset LUA_PATH LUA_CPATH \
        && [ "$(command -v morvmime)" = "$tmp/tree/bin/morvmime" ] \
        && $shell -e "$example" </dev/null >"$tmp/out" 2>&1); then
    echo "$me: $host: README example $name failed:" >&2
    sed 's/^/    /' "$example" >&2
    echo "  its output:" >&2
    sed 's/^/    /' "$tmp/out" >&2
    exit 1
  fi
done
echo "readme_tool: $host ok"
