#!/bin/sh
# Plots the CSVs in bench/out into bench/results.png (gnuplot, png terminal):
# MB/s per filter and host for three cases, and the Base64 and
# quoted-printable codecs against those of Python, Perl and Node.
#   sh bench/plot.sh [OUTPUT.png]
set -eu
cd "$(dirname "$0")"
out=${1:-results.png}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot not found (Debian: gnuplot-nox)" >&2; exit 1; }
ls out/*.csv >/dev/null 2>&1 || { echo "plot.sh: no CSV in bench/out; run bench/run.lua first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat $(ls out/*.csv | grep -v '/peak.csv$') | grep -v '^host,' >"$tmp/all.csv"

# Hosts in a fixed order: the fast builds, then the plain reference of 5.4.
hosts=""
for h in lua5.1 lua5.2 lua5.3 lua5.4 luajit lua5.4-plain; do
  grep -q "^$h," "$tmp/all.csv" && hosts="$hosts $h"
done
filters="b64 unb64 qp unqp wrp qpwrp eol dot qp+qpwrp string.sub"

# pivot CASE ROWS COLUMNS: a table with one row per filter and one column
# per host, "-" where nothing was measured.
pivot() {
  awk -F, -v want="$1" -v rows="$2" -v cols="$3" '
    $3 == want { v[$2 SUBSEP $1] = $8 }
    END {
      nr = split(rows, r, " "); nc = split(cols, c, " ")
      printf "filter"; for (j = 1; j <= nc; j++) printf " %s", c[j]; printf "\n"
      for (i = 1; i <= nr; i++) {
        printf "%s", r[i]
        for (j = 1; j <= nc; j++) { k = r[i] SUBSEP c[j]; printf " %s", (k in v) ? v[k] : "-" }
        printf "\n"
      }
    }' "$tmp/all.csv"
}
pivot "call 1 MiB" "$filters" "$hosts" >"$tmp/call1.dat"
pivot "call 16 MiB" "$filters" "$hosts" >"$tmp/call16.dat"
pivot "stream 4 KiB" "$filters" "$hosts" >"$tmp/stream4.dat"

# Cross-language: one row per codec and size, one column per language.
langs=""
for h in lua5.4 luajit; do
  grep -q "^$h," "$tmp/all.csv" && langs="$langs $h"
done
for h in $(cut -d, -f1 "$tmp/all.csv" | sort -u); do
  case $h in python*|perl*|node*) langs="$langs $h" ;; esac
done
pivot "call 1 MiB" "b64 unb64 qp+qpwrp unqp" "$langs" >"$tmp/lang1.dat"
pivot "call 16 MiB" "b64 unb64 qp+qpwrp unqp" "$langs" | sed 1d >"$tmp/lang16.dat"

# One colour per host or language in every panel.
color_of() {
  case $1 in
    lua5.1) echo "#9467bd" ;; lua5.2) echo "#2ca02c" ;; lua5.3) echo "#17becf" ;;
    lua5.4) echo "#ff7f0e" ;; luajit) echo "#d62728" ;; *-plain) echo "#7f7f7f" ;;
    python*) echo "#1f77b4" ;; perl*) echo "#8c564b" ;; node*) echo "#e377c2" ;; *) echo "#bcbd22" ;;
  esac
}
host_colors=$(for h in $hosts; do color_of "$h"; done | tr '\n' ' ')
lang_colors=$(for h in $langs; do color_of "$h"; done | tr '\n' ' ')

nh=$(echo $hosts | wc -w)
nl=$(echo $langs | wc -w)
cpu=$(lscpu 2>/dev/null | sed -n "s/^Model name: *//p" | head -1)

gnuplot <<EOF
set terminal pngcairo size 1800,1250 font "DejaVu Sans,11"
set output "$out"
set datafile missing "-"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set yrange [50:20000]
set ytics ("50" 50, "100" 100, "200" 200, "500" 500, "1000" 1000, "2000" 2000, "5000" 5000, "10000" 10000)
set grid ytics
set ylabel "MB/s of input (log scale)"
set key top right horizontal font ",10"
set xtics nomirror
hc = "$host_colors"
lc = "$lang_colors"
set multiplot layout 2,2 title "morvostrandmime filters, fastest of N runs, CPU time — $cpu" font ",14"
set title "One call over 1 MiB"
plot for [i=2:$((nh + 1))] "$tmp/call1.dat" using i:xtic(1) lc rgb word(hc, i - 1) title columnheader(i)
set title "One call over 16 MiB"
plot for [i=2:$((nh + 1))] "$tmp/call16.dat" using i:xtic(1) lc rgb word(hc, i - 1) title columnheader(i)
set title "16 MiB streamed in 4 KiB chunks"
plot for [i=2:$((nh + 1))] "$tmp/stream4.dat" using i:xtic(1) lc rgb word(hc, i - 1) title columnheader(i)
set title "Against the standard codecs of other languages (one call; left 1 MiB, right 16 MiB)"
set xtics ("b64" 0, "unb64" 1, "qp (76 col.)" 2, "unqp" 3, "b64" 4.5, "unb64" 5.5, "qp (76 col.)" 6.5, "unqp" 7.5)
set xrange [-0.6:8.1]
set arrow 1 from 4, graph 0 to 4, graph 0.9 nohead dt 2
plot for [i=2:$((nl + 1))] "$tmp/lang1.dat" using (\$0 + (i - 2 - ($nl - 1) / 2.0) * 0.8 / $nl):i:(0.8 / $nl) with boxes lc rgb word(lc, i - 1) title columnheader(i), \
     for [i=2:$((nl + 1))] "$tmp/lang16.dat" using (\$0 + 4.5 + (i - 2 - ($nl - 1) / 2.0) * 0.8 / $nl):i:(0.8 / $nl) with boxes lc rgb word(lc, i - 1) notitle
unset multiplot
EOF
echo "plot.sh: wrote $out"
