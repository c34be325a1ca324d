#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws doc/signal.png from a real conversion of examples/hello.lvt: the
# recording's sections on a time axis, found in the samples themselves, and
# the samples of one body byte with its framing. Needs gnuplot and a built
# tool. Usage: doc/draw-signal.sh [path-to-tpwell]   (default: build/tpwell)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/tpwell}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" "$top/examples/hello.lvt" 0/255 "$work/hello.wav" > /dev/null
# One sample a line, after the 44-byte header.
od -An -v -tu1 -j44 -w1 "$work/hello.wav" | awk '{ print $1 }' > "$work/samples"

# Sections from the half-cycle lengths: the first 6-sample half starts the
# header, the one long low run is the gap (it runs into the pilot's first
# 3-sample half), and the next 6-sample half starts the body.
awk -v out="$work" '
    function flush() {
        if (len == 0) return
        if (header == "" && len == 6) header = start
        else if (header != "" && gap == "" && len > 6) { gap = start; pilot = start + len - 3 }
        else if (gap != "" && body == "" && len == 6) body = start
        len = 0
    }
    { if (len > 0 && $1 != level) flush(); if (len == 0) { start = NR - 1; level = $1 } len++ }
    END {
        flush(); total = NR; rate = 8000
        printf "%f %f 1 \"pilot tone\"\n%f %f 2 \"header\"\n%f %f 3 \"gap\"\n%f %f 1 \"pilot tone\"\n%f %f 4 \"body\"\n",
            0, header / rate, header / rate, gap / rate, gap / rate, pilot / rate, pilot / rate, body / rate,
            body / rate, total / rate > out "/sections"
        print body + 132 > out "/byte_start"   # the second body byte
    }' "$work/samples"

first=$(cat "$work/byte_start")
# The last sample is repeated at the frame's end so that its step is drawn whole.
awk -v first="$first" 'NR > first && NR <= first + 132 { print (NR - 1 - first), $1; last = $1 }
    END { print 132, last }' "$work/samples" > "$work/byte"

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,640 font "DejaVu Sans,11"
set output "$top/doc/signal.png"
set multiplot layout 2,1 title "tpwell examples/hello.lvt: what the WAV holds (8-bit, 8000 samples/s, levels 0/255)"

set title "The whole recording"
set xlabel "time (s)"
unset ytics
set yrange [0:1.12]
set xrange [0:*]
set style fill solid 0.6 border -1
set palette defined (1 "#4c78a8", 2 "#f58518", 3 "#bab0ac", 4 "#54a24b")
unset colorbox
plot "$work/sections" using ((\$1+\$2)/2):(0.5):((\$2-\$1)/2):(0.35):3 with boxxyerror fillcolor palette notitle, \
     "" using ((\$1+\$2)/2):(\$2-\$1 < 0.5 ? 1.0 : 0.5):(sprintf("%s\n%.3f s", stringcolumn(4), \$2-\$1)) \
        with labels font ",9" notitle

set title "One body byte, 0x48 ('H'): start, eight data bits least significant first (1 = two short cycles, 0 = one long), stop"
set xlabel "sample (1 unit = 3 samples = 375 µs)"
set ylabel "sample value"
set ytics (0, 255)
set yrange [-40:330]
set xrange [0:132]
set xtics 12
set grid xtics
unset object
labels = "start 0 0 0 1 0 0 1 0 stop"
do for [i=1:11] {
    set label i word(labels, i) at (i < 11 ? 12*(i-1)+6 : 120), 300 center
}
plot "$work/byte" using 1:2 with steps linewidth 2 linecolor rgb "#4c78a8" notitle, \
     "" using 1:2 every ::0::131 with points pointtype 7 pointsize 0.4 linecolor rgb "#222222" notitle
unset multiplot
GNUPLOT
echo "wrote $top/doc/signal.png"
