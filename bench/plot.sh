#!/bin/sh
# Plots the CSVs in bench/out into bench/results.png (gnuplot, pngcairo):
# MB/s per filter with the hosts side by side and, as pale reference
# bars beside them, what each filter is held against: Node's, Perl's and
# Python's codecs, the module's kernels alone (no Lua), and the host's own
# string.lower over the same bytes. Then streams of 8 KiB chunks, and what
# one call costs (a 16-byte chunk against an empty one). From
# bench/out/tool.csv (bench/tool.sh), bench/tool.png: the tool's seconds as
# a whole process on each host, its floor inside each bar, and the peers.
#   sh bench/plot.sh [OUTPUT.png [TOOL_OUTPUT.png]]
set -eu
cd "$(dirname "$0")"
out=${1:-results.png}
tool_out=${2:-tool.png}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot not found (Debian: gnuplot-nox)" >&2; exit 1; }
ls out/*.csv >/dev/null 2>&1 || { echo "plot.sh: no CSV in bench/out; run bench/run.lua first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo 2>/dev/null | head -1)

# The tool as a whole process: per case, each host's tool (solid) with its
# floor (dark, inside), then the peers (pale, each named at its bar),
# seconds on a log scale.
if [ -f out/tool.csv ]; then
  awk -F, -v tics="$tmp/tool.xtics" -v keys="$tmp/tool.key" -v labels="$tmp/tool.labels" '
    NR == 1 { next }
    {
      if (!($2 in seen)) { seen[$2] = 1; cases[++nc] = $2 }
      if ($3 == "tool") { t[$2 SUBSEP $1] = $6; if (!($1 in hs)) { hs[$1] = 1; hosts[++nh] = $1 } }
      else if ($3 == "floor") f[$2 SUBSEP $1] = $6
      else { np[$2]++; pn[$2, np[$2]] = $1 " " $3; pv[$2, np[$2]] = $6; pw[$2, np[$2]] = $1 }
    }
    END {
      split("0x9467bd 0x2ca02c 0x17becf 0xff7f0e 0xd62728 0x7f7f7f", hc, " ")
      split("0x8c564b 0x1f77b4 0xe377c2 0xbcbd22", pc, " ")
      x = 0; tl = ""; lab = ""
      for (c = 1; c <= nc; c++) {
        start = x
        for (i = 1; i <= nh; i++) {
          k = cases[c] SUBSEP hosts[i]
          if (k in t) { printf "%.2f %s %s %s 0\n", x, t[k], (k in f ? f[k] : "NaN"), hc[i]; x += 1 }
        }
        for (i = 1; i <= np[cases[c]]; i++) {
          w = pw[cases[c], i]
          if (!(w in pcol)) pcol[w] = pc[++npc]
          printf "%.2f %s NaN %s 1\n", x, pv[cases[c], i], pcol[w]
          lab = lab sprintf("set label \"%s\" at %.2f, 0.006 rotate by 90 font \",9\" noenhanced front\n", pn[cases[c], i], x - 0.15)
          x += 1
        }
        tl = tl (tl == "" ? "" : ", ") sprintf("\"%s\" %.2f", cases[c], (start + x - 1) / 2)
        x += 1.2
      }
      print tl > tics
      k = ""
      for (i = 1; i <= nh; i++)
        k = k sprintf("keyentry with boxes fs solid 0.9 border lc rgb \"#000000\" lc rgb %s title \"%s\", ", hc[i], hosts[i])
      k = k "keyentry with boxes fs solid 0.8 lc rgb \"#222222\" title \"floor: the host copying the file\""
      print k > keys
      printf "%s", lab > labels
    }' out/tool.csv >"$tmp/tool.dat"
  when=$(sed -n 's/^date=//p' out/tool.txt 2>/dev/null || true)
  commit=$(sed -n 's/^commit=//p' out/tool.txt 2>/dev/null || true)
  gnuplot <<EOF
set terminal pngcairo size 1600,800 font "DejaVu Sans,12"
set output "$tool_out"
set style fill solid 0.9 border rgb "#000000"
set grid ytics
set xtics nomirror scale 0 ($(cat "$tmp/tool.xtics"))
set logscale y
set yrange [0.005:30]
set ytics ("0.01" 0.01, "0.02" 0.02, "0.05" 0.05, "0.1" 0.1, "0.2" 0.2, "0.5" 0.5, "1" 1, "2" 2, "5" 5, "10" 10, "20" 20)
set ylabel "wall seconds (log scale)"
set key top left horizontal maxcols 7 font ",11" opaque box
set title "morvmime as a whole process, fastest of the runs: each host (solid), its floor (dark, inside), the peers (pale)\n$cpu${when:+, $when}${commit:+, commit $commit}" font ",13"
$(cat "$tmp/tool.labels")
plot "$tmp/tool.dat" using 1:(\$5 == 0 ? \$2 : NaN):(0.9):4 with boxes lc rgb variable notitle, \
     "" using 1:3:(0.45) with boxes fs solid 0.8 lc rgb "#222222" notitle, \
     "" using 1:(\$5 == 1 ? \$2 : NaN):(0.9):4 with boxes fs solid 0.4 border lc rgb "#000000" lw 2 lc rgb variable notitle, \
     $(cat "$tmp/tool.key")
EOF
  echo "plot.sh: wrote $tool_out"
fi

# Every row of every CSV but the 256 MiB one and the tool's:
# host,filter,case,...,mbps($8), and for run.lua's rows ns_per_call($12).
cat $(ls out/*.csv | grep -v -e '/peak.csv$' -e '/tool.csv$') /dev/null | grep -v '^host,' >"$tmp/all.csv" || true
[ -s "$tmp/all.csv" ] || exit 0

hosts=""
for h in lua5.1 lua5.2 lua5.3 lua5.4 luajit; do
  grep -q "^$h," "$tmp/all.csv" && hosts="$hosts $h"
done
node=$(cut -d, -f1 "$tmp/all.csv" | grep '^node' | head -1 || true)
perl=$(cut -d, -f1 "$tmp/all.csv" | grep '^perl' | head -1 || true)
python=$(cut -d, -f1 "$tmp/all.csv" | grep '^python' | head -1 || true)
# The string.lower reference bar is lua5.4's (each host's is in the tables).
lower_host=lua5.4
echo "$hosts" | grep -q lua5.4 || lower_host=$(echo $hosts | cut -d' ' -f1)

# The groups: a label, the filter run.lua names, and the reference bars as
# source:filter (source "lower" is $lower_host's string.lower row).
cat >"$tmp/groups" <<EOF
b64|b64|$node:b64 $perl:b64 $python:b64 kernel:b64
unb64 (CRLF)|unb64|$node:unb64 $perl:unb64 $python:unb64 kernel:unb64-crlf
unb64 (unbroken)|unb64-unbroken|$node:unb64-unbroken kernel:unb64-unbroken
qp|qp|kernel:qp
qp+qpwrp|qp+qpwrp|$perl:qp+qpwrp $python:qp+qpwrp
unqp|unqp|$perl:unqp $python:unqp kernel:unqp
wrp|wrp|lower:string.lower:wrp
qpwrp|qpwrp|lower:string.lower:qpwrp
eol|eol|lower:string.lower:eol
dot|dot|lower:string.lower:dot
EOF

# One colour per host and per reference.
color_of() {
  case $1 in
    lua5.1) echo "0x9467bd" ;; lua5.2) echo "0x2ca02c" ;; lua5.3) echo "0x17becf" ;;
    lua5.4) echo "0xff7f0e" ;; luajit) echo "0xd62728" ;;
    node*) echo "0xe377c2" ;; perl*) echo "0x8c564b" ;; python*) echo "0x1f77b4" ;;
    kernel) echo "0x333333" ;; lower) echo "0xbcbd22" ;; *) echo "0x7f7f7f" ;;
  esac
}
colors=""
for h in $hosts $node $perl $python kernel lower; do colors="$colors $h=$(color_of "$h")"; done

# bars CASE REFS: one line per bar, "x value colour kind" (kind 0 a host,
# 1 a reference), groups side by side with a gap; the group labels go to
# $tmp/xtics.CASE as a gnuplot xtics list.
bars() {
  awk -F, -v want="$1" -v refs="$2" -v hosts="$hosts" -v lower="$lower_host" -v colors="$colors" \
      -v groups="$tmp/groups" -v tics="$tmp/xtics" '
    $3 == want && $8 + 0 > 0 { v[$1 SUBSEP $2] = $8 }
    END {
      n = split(colors, cs, " ")
      for (i = 1; i <= n; i++) { split(cs[i], kv, "="); col[kv[1]] = kv[2] }
      nh = split(hosts, h, " ")
      x = 0; t = ""
      while ((getline line < groups) > 0) {
        split(line, g, "|")
        start = x
        for (i = 1; i <= nh; i++) {
          k = h[i] SUBSEP g[2]
          if (k in v) { printf "%.2f %s %s 0\n", x, v[k], col[h[i]]; x += 1 }
        }
        if (refs) {
          nr = split(g[3], r, " ")
          for (i = 1; i <= nr; i++) {
            c = index(r[i], ":"); src = substr(r[i], 1, c - 1); f = substr(r[i], c + 1)
            if (src == "") continue
            k = (src == "lower" ? lower : src) SUBSEP f
            if (k in v) { printf "%.2f %s %s 1\n", x, v[k], col[src]; x += 1 }
          }
        }
        if (x > start) {
          t = t (t == "" ? "" : ", ") sprintf("\"%s\" %.2f", g[1], (start + x - 1) / 2)
          x += 1.2
        }
      }
      print t > tics
      if (x == 0) print "0 NaN 0 0"
    }' "$tmp/all.csv"
}
bars "call 1 MiB" refs >"$tmp/call1.dat"; mv "$tmp/xtics" "$tmp/xtics1"
bars "call 16 MiB" refs >"$tmp/call16.dat"; mv "$tmp/xtics" "$tmp/xtics16"
bars "stream 8 KiB" "" >"$tmp/stream8.dat"; mv "$tmp/xtics" "$tmp/xtics8"

# Cost of a call: per filter and host, ns for a 16-byte chunk and for an
# empty one, the empty call drawn inside the 16-byte bar.
awk -F, -v hosts="$hosts" -v colors="$colors" -v groups="$tmp/groups" -v tics="$tmp/xticsc" '
  $3 == "chunk 16 B" { a[$1 SUBSEP $2] = $12 }
  $3 == "empty call" { e[$1 SUBSEP $2] = $12 }
  END {
    n = split(colors, cs, " ")
    for (i = 1; i <= n; i++) { split(cs[i], kv, "="); col[kv[1]] = kv[2] }
    nh = split(hosts, h, " ")
    x = 0; t = ""
    while ((getline line < groups) > 0) {
      split(line, g, "|")
      if (g[2] == "unb64-unbroken" || g[2] == "qp+qpwrp") continue
      start = x
      for (i = 1; i <= nh; i++) {
        k = h[i] SUBSEP g[2]
        if (k in a) { printf "%.2f %s %s %s\n", x, a[k], e[k], col[h[i]]; x += 1 }
      }
      if (x > start) { t = t (t == "" ? "" : ", ") sprintf("\"%s\" %.2f", g[1], (start + x - 1) / 2); x += 1.2 }
    }
    print t > tics
    if (x == 0) print "0 NaN NaN 0"
  }' "$tmp/all.csv" >"$tmp/calls.dat"

# The key: one entry per host and reference that has bars.
key=""
for h in $hosts; do
  key="$key keyentry with boxes fs solid 0.9 border lc rgb \"#000000\" lc rgb $(color_of "$h") title \"$h\","
done
for r in "$node" "$perl" "$python" kernel lower; do
  [ -n "$r" ] || continue
  case $r in
    kernel) title="kernel alone (C, no Lua)" ;;
    lower) title="string.lower ($lower_host)" ;;
    *) title="$r" ;;
  esac
  key="$key keyentry with boxes fs solid 0.4 border lc rgb \"#000000\" lw 2 lc rgb $(color_of "$r") title \"$title\","
done
key=${key%,}

when=$(sed -n 's/^date=//p' out/machine.txt 2>/dev/null || true)
commit=$(sed -n 's/^commit=//p' out/machine.txt 2>/dev/null || true)

gnuplot <<EOF
set terminal pngcairo size 1800,1900 font "DejaVu Sans,12"
set output "$out"
set style fill solid 0.9 border rgb "#000000"
set boxwidth 0.9
set grid ytics
set xtics nomirror scale 0
set key top right horizontal maxcols 5 font ",11" opaque box
set multiplot title "morvostrandmime: MB/s of input, fastest of the runs, distinct inputs — $cpu${when:+, $when}${commit:+, commit $commit}" font ",15"
set logscale y
set yrange [50:30000]
set ytics ("50" 50, "100" 100, "200" 200, "500" 500, "1000" 1000, "2000" 2000, "5000" 5000, "10000" 10000, "20000" 20000)
set ylabel "MB/s (log scale)"

# Hosts solid, references hatched.
host(k, y) = k == 0 ? y : NaN
ref(k, y) = k == 1 ? y : NaN

set size 1, 0.34
set origin 0, 0.63
set title "One call over 1 MiB: the hosts (solid), then what each filter is held against (pale)"
set xtics ($(cat "$tmp/xtics1"))
plot "$tmp/call1.dat" using 1:(host(\$4, \$2)):3 with boxes lc rgb variable notitle, \
     "" using 1:(ref(\$4, \$2)):3 with boxes fs solid 0.4 border lc rgb "#000000" lw 2 lc rgb variable notitle, \
     $key
unset key

set size 1, 0.31
set origin 0, 0.32
set title "One call over 16 MiB"
set xtics ($(cat "$tmp/xtics16"))
plot "$tmp/call16.dat" using 1:(host(\$4, \$2)):3 with boxes lc rgb variable notitle, \
     "" using 1:(ref(\$4, \$2)):3 with boxes fs solid 0.4 border lc rgb "#000000" lw 2 lc rgb variable notitle

set size 0.5, 0.32
set origin 0, 0
set title "16 MiB streamed in 8 KiB chunks"
set xtics ($(cat "$tmp/xtics8")) rotate by -30
plot "$tmp/stream8.dat" using 1:2:3 with boxes lc rgb variable notitle

set origin 0.5, 0
set title "Cost of a call: a 16-byte chunk (bar), an empty call (dark inner bar)"
set ylabel "ns per call (log scale)"
set yrange [10:3000]
set ytics ("10" 10, "20" 20, "50" 50, "100" 100, "200" 200, "500" 500, "1000" 1000, "2000" 2000)
set xtics ($(cat "$tmp/xticsc")) rotate by -30
plot "$tmp/calls.dat" using 1:2:(0.9):4 with boxes lc rgb variable notitle, \
     "" using 1:3:(0.45) with boxes fs solid 0.8 lc rgb "#222222" notitle
unset multiplot
EOF
echo "plot.sh: wrote $out"
