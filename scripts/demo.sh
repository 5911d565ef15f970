#!/bin/sh
# Builds the module and shows its main job with the Lua 5.4 build: a file
# encoded for a mail body in Base64 and in quoted-printable, then a text
# prepared as SMTP data. CR bytes are shown as ^M where they matter.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

run() {
  lua5.4 -e "package.cpath = 'build/lua5.4/?.so;' .. package.cpath" "$@"
}

file=scripts/deps.sh
echo "== lua examples/encode.lua $file   (Base64, 76 columns)"
run examples/encode.lua "$file"
echo
echo "== lua examples/encode.lua --qp $file   (quoted-printable, soft breaks)"
run examples/encode.lua --qp "$file" | cat -A
echo
echo "== lua examples/smtp.lua   (CRLF line breaks, dot-stuffing)"
run examples/smtp.lua | cat -A
