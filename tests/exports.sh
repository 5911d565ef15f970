#!/bin/sh
# A module must export exactly one dynamic symbol and need no Lua library:
#   sh tests/exports.sh MODULE.so [SYMBOL]   (default luaopen_morvostrandmime)
so=$1
want=${2:-luaopen_morvostrandmime}
syms=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')
if [ "$syms" != "$want" ]; then
  echo "exported symbols of $so:"; echo "$syms"; exit 1
fi
if readelf -d "$so" | grep -E 'NEEDED.*(lua|luajit)' ; then
  echo "$so links a Lua library"; exit 1
fi
echo "$so exports only $want"
