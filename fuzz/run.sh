#!/bin/sh
# Runs the fuzz target for a bounded time from the seed corpus.
#
#   fuzz/run.sh [seconds] [libFuzzer options...]
#   MIME_FUZZ_ONLY=qp fuzz/run.sh 120     one filter only
#   FUZZ_JOBS=4 fuzz/run.sh 300           several processes in parallel
#   FUZZ_LUA=luajit fuzz/run.sh 120       the build for another host
#
# New inputs go into build/fuzz/corpus (the seeds in fuzz/corpus stay as
# they are); a failing input is written to build/fuzz/artifacts/. Replay one
# with: build/fuzz/filters_fuzz FILE
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lua=${FUZZ_LUA:-lua5.4}
if [ "$lua" = lua5.4 ]; then out=${FUZZ_OUT:-$root/build/fuzz}; else out=${FUZZ_OUT:-$root/build/fuzz-$lua}; fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
[ -x "$out/filters_fuzz" ] || sh "$root/fuzz/build.sh"
mkdir -p "$out/corpus" "$out/artifacts"
set -- -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
if [ -n "${FUZZ_JOBS:-}" ]; then
  set -- -jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS" "$@"
fi
cd "$out"
exec ./filters_fuzz "$@" "$out/corpus" "$root/fuzz/corpus"
