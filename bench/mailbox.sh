#!/bin/sh
# Listing a 200 MiB mbox of 1,500 messages with attachments (Python's
# mailbox writes it): `morvmime list` on each Lua host against Python's
# mailbox iterating it and reading each Subject. Time and peak RSS, from
# /usr/bin/time (GNU time) for the tool.
#   sh bench/mailbox.sh            # 3 runs each, the fastest counts
#   RUNS=1 sh bench/mailbox.sh
set -eu
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
data=bench/out/mailbox
python=/usr/bin/python3
[ -x "$python" ] || python=python3
mkdir -p "$data"
[ -f "$data/box.mbox" ] || "$python" bench/mailbox_python.py gen "$data/box.mbox"
size=$(wc -c <"$data/box.mbox")

best_python() {
  b=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    r=$("$python" bench/mailbox_python.py list "$data/box.mbox")
    if [ -z "$b" ] || [ "$(echo "$r $b" | awk '{ print ($1 < $4) }')" = 1 ]; then b=$r; fi
    i=$((i + 1))
  done
  echo "$b"
}

# "seconds peak_KiB lines" of the fastest run of the tool on host $1
best_tool() {
  b=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f "%e %M" -o "$data/time" "$1" -e "package.cpath = 'build/$1/?.so;' .. package.cpath" \
      bin/morvmime list "$data/box.mbox" >"$data/list.txt"
    r="$(cat "$data/time") $(wc -l <"$data/list.txt")"
    if [ -z "$b" ] || [ "$(echo "$r $b" | awk '{ print ($1 < $4) }')" = 1 ]; then b=$r; fi
    i=$((i + 1))
  done
  echo "$b"
}

py=$(best_python)
printf 'mbox: %d bytes, %s messages\n' "$size" "$(echo "$py" | cut -d' ' -f2)"
printf '%-8s %9s %10s %9s\n' reader seconds "peak MiB" "x Python"
echo "$py" | awk '{ printf "%-8s %9.3f %10.1f %9s\n", "python", $1, $3 / 1024, "1.0" }'
for host in lua5.1 lua5.4 luajit; do
  [ -f "build/$host/morvostrandmime.so" ] || continue
  r=$(best_tool "$host")
  echo "$r $py" | awk -v h="$host" '{ printf "%-8s %9.3f %10.1f %9.1f\n", h, $1, $2 / 1024, $4 / $1 }'
done
