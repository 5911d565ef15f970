#!/bin/sh
# Kills the tool in the middle of writing a file, as a user or a system
# does: the tool reads a pipe whose writer (this script) keeps it open, so
# it can never finish on its own. Once a temporary file in DIR holds data,
# SIG is sent; for SIGINT, which the Lua interpreter turns into an error at
# its next instruction, a little more input follows so that a host whose
# reads restart gets back to Lua. Prints the tool's exit status (128 + the
# signal's number when it died of it), then the names in DIR, one a line.
#   sh tests/layer/kill_midway.sh SIG|ignored-SIG DIR INPUT COMMAND...
# "ignored-HUP" starts the tool with SIGHUP ignored (as nohup does), sends
# it, then gives the rest of the input and closes the pipe.
# Bounded: a tool still alive after 60 s is killed with SIGKILL.
set -eu
sig=$1 dir=$2 input=$3
shift 3
tmp=$(mktemp -d)
watchdog=
trap 'exec 3>&-; [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkfifo "$tmp/pipe"

ignore=
case $sig in ignored-*) sig=${sig#ignored-}; ignore=$sig ;; esac
# The test's caller may have ignored a signal: its tool must get the
# default action all the same (coreutils env since 8.31).
reset=
if env --default-signal=HUP true 2>/dev/null; then reset="env --default-signal=HUP,TERM"; fi

if [ -n "$ignore" ]; then
  (trap '' "$ignore"; exec "$@" <"$tmp/pipe" >"$tmp/out" 2>"$tmp/err") &
else
  $reset "$@" <"$tmp/pipe" >"$tmp/out" 2>"$tmp/err" &
fi
pid=$!
# The watchdog holds none of our output open, and takes its sleep along.
(
  trap 'kill "$nap" 2>/dev/null; wait "$nap"; exit 0' TERM
  sleep 60 & nap=$!
  wait "$nap" && kill -KILL "$pid"
) >/dev/null 2>&1 &
watchdog=$!
exec 3>"$tmp/pipe"
cat "$input" >&3

# A temporary file in DIR with data in it: the tool is midway.
i=0
until [ -n "$(find "$dir" -name '.morvmime-*' -size +0 2>/dev/null)" ]; do
  i=$((i + 1))
  [ "$i" -le 400 ] || { echo "kill_midway.sh: no temporary file in $dir" >&2; kill -KILL "$pid"; exit 1; }
  sleep 0.05
done

kill -"$sig" "$pid"
if [ "$sig" = INT ]; then
  # a host whose reads restart sees SIGINT once it runs Lua code again
  head -c 65536 "$input" >&3 2>/dev/null || true
fi
if [ -n "$ignore" ]; then
  sleep 0.2
  cat "$input" >&3
fi
exec 3>&-
status=0
wait "$pid" || status=$?
echo "$status"
ls -A "$dir"
