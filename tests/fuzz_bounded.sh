#!/bin/sh
# The fuzz target built afresh from the current sources for one host and
# run for a bounded time from the seed corpus: a crash or a difference
# between the two builds fails the test.
#   sh tests/fuzz_bounded.sh HOST OUTDIR SECONDS
set -eu
host=$1 out=$2 seconds=$3
root=$(cd "$(dirname "$0")/.." && pwd)
# libFuzzer ships with clang; without it there is nothing to run.
probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer -o "$probe/p" "$probe/p.cpp" 2>/dev/null; then
  rm -rf "$probe"
  echo "clang++ cannot link libFuzzer: skipped"
  exit 77
fi
rm -rf "$probe"
rm -rf "$out"
FUZZ_LUA=$host FUZZ_OUT=$out sh "$root/fuzz/build.sh"
FUZZ_LUA=$host FUZZ_OUT=$out sh "$root/fuzz/run.sh" "$seconds"
