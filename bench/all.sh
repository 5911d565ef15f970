#!/bin/sh
# Builds the module for every Lua host (cmake), times every filter on each
# host's fast build and on its plain build (every byte through the per-byte
# step), measures the memory of one call over 256 MiB per filter on each
# host's fast build (a process each), times the standard codecs of Python,
# Perl and Node on the same data, the module's vector kernels alone on it,
# prints every host side by side
# (bench/summary.lua, also in bench/out/summary.md) and plots
# bench/results.png.
#   sh bench/all.sh            # build dir: build, 5 runs per case
#   BUILD=dir RUNS=3 sh bench/all.sh
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
runs=${RUNS:-5}
data=bench/out/data

MIME_EXTRA_PACKAGES=gnuplot-nox sh scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

mkdir -p bench/out
rm -f bench/out/*.csv
# What the figures were measured on, for summary.lua's heading.
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo 2>/dev/null | head -1)"
  echo "cores=$(nproc)"
  echo "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- src 2>/dev/null || echo '+changes')"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
} >bench/out/machine.txt
wrote_data=""
for host in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  command -v "$host" >/dev/null || continue
  # The sanitized builds measure the sanitizer, not the module (and a plain
  # host cannot load the ThreadSanitizer one).
  for dir in "$build/$host" "$build/$host"-*; do
    case $dir in *-sanitize | *-tsan) continue ;; esac
    [ -f "$dir/morvostrandmime.so" ] || continue
    # The plain and no-AVX2 builds are held against the fast one at 1 MiB.
    ref=""
    [ "$dir" = "$build/$host" ] || ref=--reference
    if [ -z "$wrote_data" ]; then
      "$host" bench/run.lua "$dir" --runs "$runs" --data "$data" $ref
      wrote_data=yes
      # The kernels alone now and again at the end: a machine that slowed
      # down (or sped up) in between shows in the summary's heading.
      if [ -x "$build/kernel_bench" ]; then "$build/kernel_bench" "$data" "$runs" bench/out/kernel-start.csv >/dev/null || true; fi
    else
      "$host" bench/run.lua "$dir" --runs "$runs" $ref
    fi
    echo
  done
done
[ -n "$wrote_data" ] || { echo "all.sh: no Lua host with a built module" >&2; exit 1; }

# One call over 256 MiB per filter, each in a fresh process.
echo "host,version,filter,input,output,rss_growth" >bench/out/peak.csv
for host in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  command -v "$host" >/dev/null || continue
  [ -f "$build/$host/morvostrandmime.so" ] || continue
  for f in string.sub b64 unb64 qp unqp wrp qpwrp eol dot; do
    "$host" bench/run.lua "$build/$host" --peak "$f" >>bench/out/peak.csv
  done
done

# The same bytes through the codecs other languages ship with.
if command -v python3 >/dev/null; then python3 bench/compare.py "$data" "$runs"; echo; fi
if command -v perl >/dev/null; then perl bench/compare.pl "$data" "$runs"; echo; fi
if command -v node >/dev/null; then node --expose-gc bench/compare.js "$data" "$runs"; echo; fi
# The module's own kernels with no Lua around them (x86-64 with AVX2 only).
if [ -x "$build/kernel_bench" ]; then "$build/kernel_bench" "$data" "$runs" bench/out/kernel.csv || true; echo; fi
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)" >>bench/out/machine.txt

summary_lua=""
for l in lua5.4 lua5.3 lua5.2 lua5.1 luajit; do command -v "$l" >/dev/null && { summary_lua=$l; break; }; done
"$summary_lua" bench/summary.lua bench/out | tee bench/out/summary.md
echo

sh bench/plot.sh
