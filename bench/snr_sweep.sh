#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lowest signal-to-noise ratio at which tpdecode still reads a tape exactly:
# tapes of about 1000 bytes at 44.1 kHz 16-bit, white noise over the whole band
# mixed in at SNR dB below the signal's measured power, from +3 dB down to -6 dB
# in 0.5 dB steps, a few seeds a step (each its own tape and its own stretch of
# noise). An image written that is not the tape is counted apart as WRONG (that
# must never happen) and its recording kept in the folder named last, for a
# look. Needs sox. Usage: bench/snr_sweep.sh [build-folder] [seeds] [keep-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
seeds=${2:-4}
keep=$(realpath -m "${3:-snr-wrong}")
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=OFF -DTPWELL_BENCH=ON > /dev/null
cmake --build "$build" -j 4 --target tpwell tpdecode make_tape > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
payload=1000
sox() { command sox -R -V1 "$@"; }
rms() { command sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }

# Seed s: a BSAVE tape of the fixed-seed bench bytes from offset s x payload on,
# at a quarter of full scale so that the noise's peaks do not clip.
"$build/bench/make_tape" > stream.bin
for s in $(seq 1 "$seeds"); do
    { printf 'LVOV/2.0/\320'; dd if=stream.bin bs=1 skip=$((9 + s * payload)) count=$((payload - 1)) status=none; } > "tape$s.lvt"
    "$build/tpwell" "tape$s.lvt" 0/255 "tape$s-8000.wav" > /dev/null
    sox "tape$s-8000.wav" -r 44100 -b 16 "signal$s.wav" vol 0.25
    seconds=$(command sox --i -D "signal$s.wav")
    sox -n -r 44100 -b 32 -e float -c 1 "noise$s.wav" synth "$(awk -v d="$seconds" -v s="$s" 'BEGIN { print d + 10 * s }')" \
        whitenoise vol 0.5 trim $((10 * s))
    echo "$(rms "signal$s.wav") $(rms "noise$s.wav")" > "rms$s.txt"
done

printf '%7s %6s %8s %8s %6s\n' "SNR dB" exact damaged "no tape" WRONG
lowest=none
unbroken=yes
for snr in $(seq 3 -0.5 -6); do
    exact=0 damaged=0 none=0 wrong=0
    for s in $(seq 1 "$seeds"); do
        read -r signal noise < "rms$s.txt"
        gain=$(awk -v s="$signal" -v n="$noise" -v snr="$snr" 'BEGIN { print s / n / 10 ^ (snr / 20) }')
        sox -m -v 1 "signal$s.wav" -v "$gain" "noise$s.wav" -b 16 rec.wav
        rm -f rec*.lvt
        status=0
        "$build/tpdecode" rec.wav 2> report.txt || status=$?
        fabricated=no
        for image in rec*.lvt; do
            if [ -e "$image" ] && ! cmp -s "tape$s.lvt" "$image"; then fabricated=yes; fi
        done
        if [ "$fabricated" = yes ]; then
            wrong=$((wrong + 1))
            mkdir -p "$keep" && cp rec.wav "$keep/snr$snr-seed$s.wav"
        elif [ "$status" -eq 0 ] && [ -e rec.lvt ]; then
            exact=$((exact + 1))
        elif grep -q damaged report.txt; then
            damaged=$((damaged + 1))
        else
            none=$((none + 1))
        fi
    done
    printf '%7s %6s %8s %8s %6s\n' "$snr" "$exact" "$damaged" "$none" "$wrong"
    if [ "$exact" -eq "$seeds" ] && [ "$unbroken" = yes ]; then lowest=$snr; else unbroken=no; fi
done
[ ! -d "$keep" ] || echo "recordings that gave a wrong image: $keep"
echo "lowest SNR with every seed exact (and every step above it): $lowest dB   target <= 0 dB, aim -3 dB"
