#!/bin/sh
# Parse plus decode: morvmime.parse on every Lua host against Python's email
# (message_from_binary_file, get_payload(decode=True)) on the same files:
# a 100 MiB message and a mailbox of 10,000 small messages.
#   sh bench/parse.sh            # 3 runs per host and case, the fastest counts
#   RUNS=1 sh bench/parse.sh
set -eu
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
data=bench/out/parse
python=/usr/bin/python3
[ -x "$python" ] || python=python3
mkdir -p "$data"
if [ ! -f "$data/big.eml" ] || [ ! -f "$data/mbox" ]; then
  lua5.4 bench/parse.lua gen "$data"
fi

# fastest of $runs: prints "seconds bytes parts hwm" of the fastest run
best() {
  b=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    r=$("$@")
    if [ -z "$b" ] || [ "$(echo "$r $b" | awk '{ print ($1 < $5) }')" = 1 ]; then b=$r; fi
    i=$((i + 1))
  done
  echo "$b"
}

size_big=$(wc -c <"$data/big.eml")
size_mbox=$(wc -c <"$data/mbox")
py_big=$(best "$python" bench/parse_python.py big "$data/big.eml")
py_mbox=$(best "$python" bench/parse_python.py mbox "$data/mbox")

printf '%-8s %-5s %9s %9s %8s %11s\n' host case seconds MB/s "x Python" "peak KiB"
row() {
  echo "$3 $4" | awk -v host="$1" -v c="$2" -v size="$5" '{
    printf "%-8s %-5s %9.3f %9.1f %8.1f %11d\n", host, c, $1, size / $1 / 1e6, $5 / $1, $4 }'
}
for host in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  command -v "$host" >/dev/null || continue
  [ -f "build/$host/morvostrandmime.so" ] || continue
  row "$host" big "$(best "$host" bench/parse.lua big "$data/big.eml")" "$py_big" "$size_big"
  row "$host" mbox "$(best "$host" bench/parse.lua mbox "$data/mbox")" "$py_mbox" "$size_mbox"
done
row python big "$py_big" "$py_big" "$size_big"
row python mbox "$py_mbox" "$py_mbox" "$size_mbox"
