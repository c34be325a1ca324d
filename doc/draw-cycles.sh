#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws doc/cycles.png from a real run of tpdecode on examples/hello.lvt,
# converted by tpwell, at 44.1 kHz, its body cut for 2.5 bytes' time (a
# dropout), white noise mixed in 3 dB below the signal and the whole passed
# through a deck's band (300 Hz to 3 kHz). Panel one: three body bytes, each
# half-cycle that `tpdecode --cycles` measured coloured by its class, and the
# bit and byte it was read as; panel two: the dropout, the span tpdecode
# reports damaged, and the bytes `--salvage` wrote around it against the
# tape's own. sox runs repeatable (-R), so the picture is the same every time.
# Needs sox and gnuplot. Usage: doc/draw-cycles.sh [build-folder]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
tape=$top/examples/hello.lvt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox() { command sox -R -V1 "$@"; }
rms() { command sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }

rate=44100
byte=0.0165   # seconds a byte: 44 units of 375 µs
snr=3         # dB
level=0.25    # the signal's peak, so that the noise's peaks do not clip
"$build/tpwell" "$tape" 0/255 "$work/clean.wav" > /dev/null
# Where the body starts, as the decoder finds it in the clean recording.
"$build/tpdecode" -l --cycles="$work/clean.csv" "$work/clean.wav" 2> /dev/null
body=$(awk -F, '$6 == "body" { print $1; exit }' "$work/clean.csv")
sox "$work/clean.wav" -r $rate -b 16 "$work/signal.wav" vol $level

# The dropout: the signal gone from a quarter into the body's sixth byte for
# 2.5 bytes' time; the tape's hiss goes on through it, and both pass the
# deck's band on the way out.
cut=$(awk -v b="$body" -v t=$byte 'BEGIN { print b + 5.25 * t }')
gone=$(awk -v t=$byte 'BEGIN { print 2.5 * t }')
sox "$work/signal.wav" "$work/before.wav" trim 0 "=$cut"
sox "$work/signal.wav" "$work/after.wav" trim "=$(awk -v c="$cut" -v g="$gone" 'BEGIN { print c + g }')"
sox -n -r $rate -b 16 -c 1 "$work/silence.wav" trim 0 "$gone"
sox "$work/before.wav" "$work/silence.wav" "$work/after.wav" "$work/dropout.wav"
sox -n -r $rate -b 16 -c 1 "$work/noise.wav" synth "$(command sox --i -D "$work/signal.wav")" whitenoise vol 0.5
gain=$(awk -v s="$(rms "$work/signal.wav")" -v n="$(rms "$work/noise.wav")" -v snr=$snr 'BEGIN { print s / n / 10 ^ (snr / 20) }')
sox -m -v 1 "$work/dropout.wav" -v "$gain" "$work/noise.wav" -b 16 "$work/rec.wav" highpass 300 lowpass 3000

status=0
"$build/tpdecode" --salvage --cycles="$work/cycles.csv" "$work/rec.wav" "$work/salvaged.lvt" 2> "$work/report" || status=$?
# The report's "damaged: offsets 21-23 at 00:11.482-00:11.532 (dropout)".
span=$(sed -n 's/.*damaged: offsets \([0-9]*\)-\([0-9]*\) at \([0-9:.]*\)-\([0-9:.]*\) (\(.*\))$/\1 \2 \3 \4 \5/p' "$work/report")
if [ "$status" -ne 1 ] || [ -z "$span" ]; then
    echo "expected one damaged span, got status $status: $(cat "$work/report")" >&2
    exit 1
fi
read -r first last from to why <<< "$span"
seconds() { awk -v t="$1" 'BEGIN { split(t, p, ":"); print p[1] * 60 + p[2] }'; }
from=$(seconds "$from") to=$(seconds "$to")

# Each image's bytes, one a line, as "offset value".
bytes() { od -An -v -tu1 -w1 "$1" | awk '{ print NR - 1, $1 }'; }
bytes "$tape" > "$work/original"
bytes "$work/salvaged.lvt" > "$work/salvaged"

# Panel files for the body offsets lo to hi: the half-cycles measured in
# that time ("start end level class"), the bytes ("start end offset salvaged
# original"; a lost byte's time is shared out evenly between the clean ones
# around it), the bits ("middle label") and the samples ("time value").
panel() {
    local name=$1 lo=$2 hi=$3
    awk -F, -v lo="$lo" -v hi="$hi" -v out="$work/$name" '
        FILENAME != ARGV[3] { split($0, f, " "); if (FILENAME == ARGV[1]) got[f[1]] = f[2]; else had[f[1]] = f[2]; next }
        FNR == 1 { next }
        $7 != "" {
            o = $7; end = $1 + $2 / 1e6
            if (!(o in begin)) { begin[o] = $1; clean[o] = 1 }
            last[o] = end
            group = $8 != "" ? $8 : (o in bit0 ? "stop" : "start")
            if ($8 == "0") bit0[o] = 1
            key = o " " group
            if (!(key in gfrom)) { gfrom[key] = $1; order[++groups] = key }
            gto[key] = end
        }
        { row[++rows] = $0 }
        END {
            split("short long gap noise", names, " ")
            for (i in names) kind[names[i]] = i
            kind["out of tolerance"] = 5
            for (o = lo; o <= hi; o++) if (!(o in begin)) {
                # a and b: the clean bytes around the lost run
                for (a = o; !(a in clean); a--) continue
                for (b = o; !(b in clean); b++) continue
                begin[o] = last[a] + (o - a - 1) * (begin[b] - last[a]) / (b - a - 1)
                last[o] = begin[o] + (begin[b] - last[a]) / (b - a - 1)
            }
            t0 = begin[lo]; t1 = last[hi]
            for (o = lo; o <= hi; o++) printf "%f %f %d %d %d\n", begin[o], last[o], o, got[o], had[o] > (out ".bytes")
            for (i = 1; i <= rows; i++) {
                split(row[i], f, ",")
                if (f[1] >= t0 && f[1] < t1)
                    printf "%f %f %d %d\n", f[1], f[1] + f[2] / 1e6, f[3] == "high" ? 1 : -1,
                        kind[f[4]] > (out ".halves")
            }
            for (g = 1; g <= groups; g++) {
                split(order[g], k, " "); o = k[1]
                if (o < lo || o > hi) continue
                label = k[2] ~ /^[0-7]$/ ? int(got[o] / 2 ^ k[2]) % 2 : k[2]
                printf "%f %s\n", (gfrom[order[g]] + gto[order[g]]) / 2, label > (out ".bits")
            }
            print t0, t1 - t0 > (out ".window")
        }' "$work/salvaged" "$work/original" "$work/cycles.csv"
    read -r t0 span < "$work/$name.window"
    sox "$work/rec.wav" -t dat - trim "$t0" "$span" | awk -v t0="$t0" '!/^;/ { print $1 + t0, $2 }' > "$work/$name.samples"
}
panel read 17 19
panel lost $((first - 2)) $((last + 2))

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,900 font "DejaVu Sans,11"
set output "$top/doc/cycles.png"
set multiplot layout 2,1 title "tpdecode reading examples/hello.lvt at 44.1 kHz, with white noise $snr dB below the signal, through a 300 Hz-3 kHz band"

array class[5] = ["short", "long", "gap", "noise", "out of tolerance"]
colours = "#4c78a8 #54a24b #bab0ac #b279a2 #e45756"
# A byte's character, or nothing where it has none to show.
char(v) = v > 32 && v < 127 ? sprintf(" '%c'", v) : ""
set xlabel "time in the recording (s)"
set format x "%.3f"
set ylabel "sample value"
set ytics (-$level, 0, $level)
set grid ytics
set style fill transparent solid 0.45 noborder
set key at graph 0.5, graph 0.02 center bottom horizontal maxcols 6 reverse Left samplen 1.5 width -3 title "half-cycle classes"
set yrange [-0.85:1.05]
halves(name) = sprintf("$work/%s.halves", name)
half = $level

set title "Three body bytes: each half-cycle --cycles measured, coloured by its class, and the bit and byte it was read as"
set xrange [*:*] noextend
plot for [i=1:5] halves("read") using (\$4 == i ? (\$1+\$2)/2 : NaN):(\$3*half/2):((\$2-\$1)/2):(half/2) \
        with boxxyerror fillcolor rgb word(colours, i) title class[i], \
     "$work/read.samples" using 1:2 with lines linewidth 1 linecolor rgb "#333333" title "samples", \
     "$work/read.bits" using 1:(0.62):2 with labels font ",9" notitle, \
     "$work/read.bytes" using 1:(-0.85):(0):(1.9) with vectors nohead dashtype 2 linecolor rgb "#666666" notitle, \
     "" using ((\$1+\$2)/2):(0.9):(sprintf("offset %d: 0x%02X%s", \$3, \$4, char(\$4))) with labels notitle

set title "The dropout: offsets $first-$last reported damaged ($why, $from-$to s, shaded), and the bytes --salvage wrote around them"
set object 1 rect from $from, graph 0 to $to, graph 1 behind fillcolor rgb "#f2c4c4" fillstyle solid 0.5 noborder
unset key
set label 1 "damaged" at ($from + $to) / 2, -0.7 center textcolor rgb "#a02020"
plot for [i=1:5] halves("lost") using (\$4 == i ? (\$1+\$2)/2 : NaN):(\$3*half/2):((\$2-\$1)/2):(half/2) \
        with boxxyerror fillcolor rgb word(colours, i) title class[i], \
     "$work/lost.samples" using 1:2 with lines linewidth 1 linecolor rgb "#333333" title "samples", \
     "$work/lost.bytes" using 1:(-0.85):(0):(1.9) with vectors nohead dashtype 2 linecolor rgb "#666666" notitle, \
     "" using ((\$1+\$2)/2):(0.95):(sprintf("offset %d", \$3)) with labels font ",9" notitle, \
     "" using ((\$1+\$2)/2):(0.78):(sprintf("salvaged %02X", \$4)):(\$4 == \$5 ? 0x222222 : 0xc02020) with labels textcolor rgb variable notitle, \
     "" using ((\$1+\$2)/2):(0.61):(sprintf("original %02X%s", \$5, char(\$5))) with labels textcolor rgb "#555555" notitle
unset multiplot
GNUPLOT
echo "wrote $top/doc/cycles.png"
