#!/bin/sh
# Makes the source rock morvostrandmime-<version>.src.rock from this checkout,
# without a network: `luarocks pack` would clone the rockspec's git url.
# The rock holds what that clone would give: the rockspec and the sources in
# a directory named after the repository, which `luarocks build` accepts.
#   sh scripts/srcrock.sh [OUTDIR]     (default: the current directory)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-.}" && pwd)
set -- "$root"/morvostrandmime-*.rockspec
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "srcrock.sh: expected one rockspec in the checkout" >&2; exit 1
fi
rockspec=$(basename "$1")
rock=${rockspec%.rockspec}.src.rock
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir "$tmp/morvostrandmime"
(cd "$root" && cp -R CMakeLists.txt "$rockspec" src lua bin README.md LICENSE "$tmp/morvostrandmime/")
cp "$root/$rockspec" "$tmp/"
rm -f "$out/$rock"
(cd "$tmp" && zip -qr "$out/$rock" "$rockspec" morvostrandmime)
echo "$out/$rock"
