#!/bin/sh
# Builds the module and shows its main job with the Lua 5.4 build: the
# morvmime tool composes a message from files in the checkout (a text body,
# a script and a picture as attachments) and the message is shown, then read
# back; then the layer's and the raw filters' examples.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

tool() {
  lua5.4 bin/morvmime "$@"
}
run() {
  lua5.4 -e "package.cpath = 'build/lua5.4/?.so;' .. package.cpath
             package.path = 'lua/?.lua;' .. package.path" "$@"
}
# The message with its CRLF line breaks shown as plain ones, and long Base64
# runs cut to their first lines.
show() {
  tr -d '\r' <"$1" | awk '
    length($0) == 76 && /^[A-Za-z0-9+\/=]+$/ { run++; if (run <= 3) print; next }
    { if (run > 3) printf "[... %d more lines of Base64]\n", run - 3; run = 0; print }'
}

message=$tmp/message.eml
echo "== morvmime compose --text LICENSE --attach scripts/deps.sh --attach bench/results.png"
tool compose --from 'Jörg Beispiel <joerg@example.org>' --to ann@example.org \
  --cc 'Bob Example <bob@example.org>' --subject 'Grüße: the files you asked for' \
  --text LICENSE --attach scripts/deps.sh --attach bench/results.png -o "$message"
show "$message"
echo
echo "== morvmime header decode (the Subject as written above)"
subject=$(tr -d '\r' <"$message" | awk '/^Subject:/ { s = substr($0, 10); getline
  while ($0 ~ /^[ \t]/) { s = s "\n" $0; getline } print s; exit }')
tool header decode "$subject"
echo
echo "== morvmime parse (its parts as morvmime.parse reads them: path, type, size, name, defects)"
tool parse "$message"
echo
echo "== the picture, out of the message and back: cmp with bench/results.png"
awk 'BEGIN { RS = "\r\n"; b = 0 }
     /filename="results.png"/ { b = 1; next }
     b == 1 && $0 == "" { b = 2; next }
     b == 2 && /^--/ { exit }
     b == 2 { print }' "$message" | tool decode base64 -o "$tmp/results.png"
cmp "$tmp/results.png" bench/results.png && echo "identical ($(wc -c <bench/results.png) bytes)"
echo
echo "== lua examples/layer.lua   (streams and header words)"
run examples/layer.lua
echo
echo "== lua examples/encode.lua scripts/deps.sh   (the raw filters: Base64, 76 columns)"
run examples/encode.lua scripts/deps.sh
echo
echo "== lua examples/smtp.lua   (CRLF line breaks, dot-stuffing; CR shown as ^M)"
run examples/smtp.lua | cat -A
