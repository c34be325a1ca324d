#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws doc/signal.png from a real conversion of examples/hello.lvt: the
# recording's sections on a time axis, found in the samples themselves; the
# pilot tone running into the first header byte; the whole header block; and
# the samples of one body byte with its framing. Every label comes from the
# tape's bytes. Needs gnuplot and a built tool.
# Usage: doc/draw-signal.sh [path-to-tpwell]   (default: build/tpwell)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/tpwell}
tape=$top/examples/hello.lvt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" "$tape" 0/255 "$work/hello.wav" > /dev/null
# One sample a line, after the 44-byte header.
od -An -v -tu1 -j44 -w1 "$work/hello.wav" | awk '{ print $1 }' > "$work/samples"
# The payload's bytes, one a line, after the 9-byte signature.
od -An -v -tu1 -j9 -w1 "$tape" | awk '{ print $1 }' > "$work/payload"

# A framed byte is 44 units of 3 samples: a 4-unit start, eight 4-unit bits, an 8-unit stop.
byte=132
bit=12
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
        print header > out "/header_start"
        print gap - header > out "/header_length"
        print body + 132 > out "/byte_start"   # the second body byte
    }' "$work/samples"

# Samples from first to first + count as "x value" lines, x counted from first
# plus shift; the last sample is repeated at the end so that its step is drawn whole.
window() {
    awk -v first="$1" -v count="$2" -v shift="$3" -v scale="${4:-1}" '
        NR > first && NR <= first + count { print (NR - 1 - first + shift) / scale, $1; last = $1 }
        END { print (count + shift) / scale, last }' "$work/samples"
}
header=$(cat "$work/header_start")
header_length=$(cat "$work/header_length")
lead=24   # four pilot cycles before the header
window "$((header - lead))" "$((lead + byte))" "-$lead" > "$work/pilot"
window "$header" "$header_length" 0 8 > "$work/header"   # in ms
window "$(cat "$work/byte_start")" "$byte" 0 > "$work/byte"

# What the bytes are: the type byte, the header field and the second body byte.
value() { sed -n "$(($1 + 1))p" "$work/payload"; }
hex() { printf '%02X' "$1"; }
# A byte's framing labels: start, its bits least significant first, stop.
framing() { local b; printf 'start'; for b in 0 1 2 3 4 5 6 7; do printf ' %d' $((($1 >> b) & 1)); done; printf ' stop'; }
char() { if [ "$1" -gt 32 ] && [ "$1" -lt 127 ]; then printf "\\$(printf '%03o' "$1")"; else printf '0x%02X' "$1"; fi; }
type=$(value 0)
header_labels=$(for i in 0 1 2 3 4 5 6 7 8 9; do printf '%s ' "$(hex "$type")"; done
                for i in 1 2 3 4 5 6; do printf '%s ' "$(char "$(value "$i")")"; done)
body_value=$(value 8)

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,1180 font "DejaVu Sans,11"
set output "$top/doc/signal.png"
set multiplot layout 4,1 title "tpwell examples/hello.lvt: what the WAV holds (8-bit, 8000 samples/s, levels 0/255)"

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

# Every panel below draws samples at the two levels, labelled above.
set ylabel "sample value"
set ytics (0, 255)
set yrange [-40:330]
set grid xtics
step = $bit
framed = $byte
# The label of part i (1 to 10) of a framed byte: the start and the bits take a
# bit's width each, the stop the last two bits' width.
part(i) = i < 10 ? step * (i - 1) + step / 2 : framed - step

set title "The pilot tone (short cycles, 1333 Hz) running into the header block's first byte, the type byte 0x$(hex "$type")"
set xlabel "sample, from the header block's start"
set xrange [-$lead:$byte]
set xtics step
labels = "$(framing "$type")"
set label 1 "pilot tone" at -$lead / 2, 300 center
do for [i=1:10] {
    set label i + 1 word(labels, i) at part(i), 300 center
}
plot "$work/pilot" using 1:2 with steps linewidth 2 linecolor rgb "#4c78a8" notitle
unset label

set title "The header block: the type byte ten times, then the six bytes of the header field"
set xlabel "time from the header block's start (ms; a byte lasts 16.5 ms)"
set xrange [0:$header_length / 8.0]
set xtics framed / 8.0
set format x "%.1f"
labels = "$header_labels"
do for [i=1:16] {
    set label i word(labels, i) at framed / 8.0 * (i - 0.5), 300 center
}
plot "$work/header" using 1:2 with steps linewidth 1 linecolor rgb "#f58518" notitle
unset label
set format x "%g"

set title "One body byte, 0x$(hex "$body_value") ('$(char "$body_value")'): start, eight data bits least significant first (1 = two short cycles, 0 = one long), stop"
set xlabel "sample (1 unit = 3 samples = 375 µs)"
set xrange [0:framed]
set xtics step
labels = "$(framing "$body_value")"
do for [i=1:10] {
    set label i word(labels, i) at part(i), 300 center
}
plot "$work/byte" using 1:2 with steps linewidth 2 linecolor rgb "#4c78a8" notitle, \
     "" using 1:2 every ::0::(framed - 1) with points pointtype 7 pointsize 0.4 linecolor rgb "#222222" notitle
unset multiplot
GNUPLOT
echo "wrote $top/doc/signal.png"
