#!/bin/sh
# The module must export exactly one dynamic symbol and need no Lua library.
so=$1
syms=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')
if [ "$syms" != "luaopen_morvostrandmime" ]; then
  echo "exported symbols of $so:"; echo "$syms"; exit 1
fi
if readelf -d "$so" | grep -E 'NEEDED.*(lua|luajit)' ; then
  echo "$so links a Lua library"; exit 1
fi
echo "$so exports only luaopen_morvostrandmime"
