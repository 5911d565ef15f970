#!/bin/sh
# Builds the module for every Lua host (cmake); in rounds, times every
# filter on each host's fast build, the standard codecs of Python, Perl and
# Node on the same data and the module's vector kernels alone on it; then
# each host's plain build (every byte through the per-byte step) and the
# memory of one call over 256 MiB per filter on each host's fast build (a
# process each); then the tool as a whole process against coreutils, Perl
# and Python (bench/tool.sh); prints every host side by side
# (bench/summary.lua, also in bench/out/summary.md) and plots
# bench/results.png and bench/tool.png.
#   sh bench/all.sh                 # build dir: build, 3 rounds of 2 runs per case, 5 runs of the tool
#   BUILD=dir ROUNDS=5 RUNS=3 TOOL_RUNS=7 sh bench/all.sh
#   QUICK=1 sh bench/all.sh         # 1 round of 2 runs, the tool on inputs 8 times smaller in 2 runs
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
# QUICK keeps 2 runs a case: a case's first run in a process can meet a
# cold allocator (below), and one run alone would be that one.
if [ "${QUICK:-0}" = 1 ]; then rounds=${ROUNDS:-1} runs=${RUNS:-2}; else rounds=${ROUNDS:-3} runs=${RUNS:-2}; fi
data=bench/out/data

MIME_EXTRA_PACKAGES="gnuplot-nox time" sh scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIME_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null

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
# Rounds: every host's fast build, the other languages' codecs and the
# kernels alone run in every round, in an order turned by one place each
# round, and each figure is the fastest of all rounds. On a shared
# machine whose speed changes over minutes, figures timed in one stretch
# each (a host's at the start, Node's at the end) compare the machine's
# moments rather than the code; spread over the whole run, every side gets
# the same chances at a fast moment.
hosts=""
for host in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  command -v "$host" >/dev/null && [ -f "$build/$host/morvostrandmime.so" ] && hosts="$hosts $host"
done
[ -n "$hosts" ] || { echo "all.sh: no Lua host with a built module" >&2; exit 1; }
turned() { # turned N item...: the items, the first N moved to the end
  n=$1; shift
  while [ "$n" -gt 0 ]; do
    first=$1; shift; set -- "$@" "$first"
    n=$((n - 1))
  done
  echo "$@"
}
# Every timed process on one CPU, the fastest when it starts. On a shared
# virtual machine some CPUs run at about half speed for minutes at a time,
# a different set from minute to minute, and a process mostly stays where
# it started: a host timed on a slow CPU and Node on a fast one would
# compare the CPUs. kernel_bench --probe reads a CPU's speed in about 20
# ms. PIN=0 leaves the placing to the system.
pin=""
choose_cpu() {
  pin=""
  [ "${PIN:-1}" = 1 ] && command -v taskset >/dev/null && [ -x "$build/kernel_bench" ] || return 0
  best="" best_rate=0
  for c in $(seq 0 $(($(nproc --all) - 1))); do
    rate=$(taskset -c "$c" "$build/kernel_bench" --probe 2>/dev/null) || continue
    if [ "${rate:-0}" -gt "$best_rate" ]; then best=$c best_rate=$rate; fi
  done
  [ -n "$best" ] || return 0
  pin="taskset -c $best"
  echo "on CPU $best ($best_rate MB/s by the probe)"
}
pinned() {
  choose_cpu
  $pin "$@"
}
rm -rf bench/out/round-*
hosts=${hosts# }
first_host=${hosts%% *}  # writes the inputs, before anything else reads them
items=$(echo $hosts peers | wc -w)
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round of $rounds"
  for item in $(turned $(((round - 1) % items)) $hosts peers); do
    if [ "$item" = peers ]; then
      # The same bytes through the codecs other languages ship with, and
      # the module's own kernels with no Lua around them (x86-64 with AVX2).
      if command -v python3 >/dev/null; then pinned python3 bench/compare.py "$data" "$runs"; echo; fi
      if command -v perl >/dev/null; then pinned perl bench/compare.pl "$data" "$runs"; echo; fi
      if command -v node >/dev/null; then pinned node --expose-gc bench/compare.js "$data" "$runs"; echo; fi
      if [ -x "$build/kernel_bench" ]; then pinned "$build/kernel_bench" "$data" "$runs" bench/out/kernel.csv || true; echo; fi
    elif [ "$round" = 1 ] && [ "$item" = "$first_host" ]; then
      pinned "$item" bench/run.lua "$build/$item" --runs "$runs" --data "$data"
    else
      pinned "$item" bench/run.lua "$build/$item" --runs "$runs"
    fi
    echo
  done
  mkdir -p "bench/out/round-$round"
  mv bench/out/*.csv "bench/out/round-$round/"
  round=$((round + 1))
done

# The plain builds (every byte through the per-byte step) and the build
# without AVX2 are held against the fast one at 1 MiB.
for host in $hosts; do
  for dir in "$build/$host"-*; do
    case $dir in *-sanitize | *-tsan) continue ;; esac
    [ -f "$dir/morvostrandmime.so" ] || continue
    pinned "$host" bench/run.lua "$dir" --runs $((rounds * runs)) --reference
    echo
  done
done

# One call over 256 MiB per filter, each in a fresh process.
echo "host,version,filter,input,output,rss_growth" >bench/out/peak.csv
for host in $hosts; do
  for f in string.sub b64 unb64 qp unqp wrp qpwrp eol dot; do
    "$host" bench/run.lua "$build/$host" --peak "$f" >>bench/out/peak.csv
  done
done

# The tool as a whole process, its own runs alternating with its peers'.
if [ "${QUICK:-0}" = 1 ]; then
  BUILD=$build QUICK=1 RUNS=${TOOL_RUNS:-2} sh bench/tool.sh
else
  BUILD=$build RUNS=${TOOL_RUNS:-5} sh bench/tool.sh
fi
echo

echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)" >>bench/out/machine.txt

summary_lua=""
for l in lua5.4 lua5.3 lua5.2 lua5.1 luajit; do command -v "$l" >/dev/null && { summary_lua=$l; break; }; done
"$summary_lua" bench/merge.lua bench/out
"$summary_lua" bench/summary.lua bench/out | tee bench/out/summary.md
echo

sh bench/plot.sh
