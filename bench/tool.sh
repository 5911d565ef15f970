#!/bin/sh
# The tool as a whole process, on every Lua host with a build, against
# coreutils' base64, Perl's MIME::QuotedPrint and Python's binascii and
# email on the same files, beside each host's floor (bench/tool.py says
# how). Rows in bench/out/tool.csv; bench/summary.lua holds them against
# the targets, bench/plot.sh draws bench/tool.png.
#   sh bench/tool.sh               # 5 runs, 100 MiB inputs, a 200 MiB attachment
#   RUNS=3 sh bench/tool.sh
#   QUICK=1 sh bench/tool.sh       # 2 runs, every input 8 times smaller
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
if [ "${QUICK:-0}" = 1 ]; then quick=--quick runs=${RUNS:-2}; else quick="" runs=${RUNS:-5}; fi
hosts=""
for host in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  command -v "$host" >/dev/null && [ -f "$build/$host/morvostrandmime.so" ] && hosts="$hosts $host=$host"
done
# Lua 5.5, where the build made its interpreter from the sources beside the
# checkout; the tool needs 5.1 or later, so 5.0 has no row.
[ -x "$build/hosts/lua55" ] && [ -f "$build/lua5.5/morvostrandmime.so" ] && hosts="$hosts lua5.5=$build/hosts/lua55"
[ -n "$hosts" ] || { echo "tool.sh: no Lua host with a built module in $build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "tool.sh: needs GNU time (Debian: time)" >&2; exit 1; }
# Every run's processes on the CPU the kernel probe finds fastest then
# (see bench/all.sh); PIN=0 leaves the placing to the system.
probe=""
[ "${PIN:-1}" = 1 ] && [ -x "$build/kernel_bench" ] && command -v taskset >/dev/null && probe="--probe $build/kernel_bench"
# shellcheck disable=SC2086
python3 bench/tool.py --build "$build" --runs "$runs" $quick $probe $hosts
