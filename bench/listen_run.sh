#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Listening figures, on ALSA's file plugin standing for a sound card at 44.1 kHz
# 16-bit stereo:
# - latency: a FIFO as the plugin's infile, written at the pace of real time,
#   holds four tapes; for each, the time from its last byte being written to
#   its report line, its file written right after;
# - CPU: tpdecode's user and system time over that paced minute, against the
#   time it took;
# - memory: peak resident memory listening to 6 minutes and to an hour of
#   tapes, read by the plugin from a file as fast as it can.
# Needs sox and GNU time. Usage: bench/listen_run.sh [build-folder]   (default: build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=ON > /dev/null
cmake --build "$build" -j 4 --target tpwell tpdecode degrade listen_tools > /dev/null
tpdecode=$build/tpdecode

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
rate=44100
frame=4
sox() { command sox -R -V1 "$@"; }
quiet() { sox -n -r $rate -b 16 -e signed -c 2 -t raw "$2" trim 0 "$1"; }
quiet 1 s1.raw
quiet 2 s2.raw
cat s1.raw > side.raw
for n in 1 2 3 4; do
    "$build/tests/degrade" tape "t$n.lvt" $((n * 40)) "$n" 208
    "$build/tpwell" "t$n.lvt" 0/255 "t$n.wav" > /dev/null
    sox "t$n.wav" -r $rate -b 16 -e signed -c 2 -t raw "t$n.raw" vol 0.5
    cat "t$n.raw" s2.raw >> side.raw
done
cat s2.raw >> side.raw
side_seconds=$(awk -v b="$(stat -c %s side.raw)" 'BEGIN { printf "%.1f", b / 44100 / 4 }')
device() {
    printf '<%s>\npcm.tapein { type file slave.pcm "null" file "/dev/null" infile "%s" format "raw" }\n' \
        /usr/share/alsa/alsa.conf "$PWD/$1" > asound.conf
    export ALSA_CONFIG_PATH=$PWD/asound.conf
}

echo "== latency and CPU: $side_seconds s of four tapes, paced at real time"
mkfifo paced
device paced
# tpdecode reads 50 ms at a time, and the plugin takes a short read as a whole block.
"$build/tests/listen_tools" feed side.raw paced $((rate * frame)) $((rate / 20 * frame)) 2> feed.txt &
/usr/bin/time -f '%U %S %e %M' -o time.txt "$tpdecode" --listen=tapein --seconds "$side_seconds" side.lvt 2>&1 |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > stamped.txt
wait
started=$(awk '/^started/ { print $2 }' feed.txt)
for n in 1 2 3 4; do
    cmp -s "side-$n.lvt" "t$n.lvt" || { cat stamped.txt; echo "tape $n was not read exactly"; exit 1; }
done
# A report line: "STAMP tape N: MM:SS.mmm-MM:SS.mmm ..."; its end is when its last byte was written.
awk -v t0="$started" '$2 == "tape" {
        split($4, span, "-"); split(span[2], clock, ":")
        last = t0 + clock[1] * 60 + clock[2]
        latency = $1 - last
        printf "tape %s last byte at %7.3f s, reported %.3f s later\n", $3, last - t0, latency
        if (latency > worst) worst = latency
    }
    END { printf "worst latency: %.3f s\n", worst > "/dev/stderr" }' stamped.txt 2> worst.txt
worst=$(awk '{ print $3 }' worst.txt)
read -r user system elapsed paced_rss < time.txt
cpu=$(awk -v u="$user" -v s="$system" -v e="$elapsed" 'BEGIN { printf "%.2f", 100 * (u + s) / e }')

echo "== memory: 6 minutes and an hour of tapes, as fast as the plugin reads them from a file"
# Rounds of the side in one file (an hour is 660 MB), which the plugin reads as
# fast as it can; the median of three runs' peaks, since a run's peak varies
# by a few hundred KiB.
rss_for() {
    local rounds=$1 seconds run i
    seconds=$(awk -v r="$rounds" -v s="$side_seconds" 'BEGIN { print r * s }')
    for ((i = 0; i < rounds; ++i)); do cat side.raw; done > rounds.raw
    device rounds.raw
    for run in 1 2 3; do
        rm -f side-*.lvt
        /usr/bin/time -f '%M %e' -o "rss-$rounds-$run.txt" "$tpdecode" -q --listen=tapein --seconds "$seconds" side.lvt ||
            { echo "listening to $rounds rounds failed" >&2; exit 1; }
        [ "$(ls side-*.lvt | wc -l)" = $((4 * rounds)) ] || { echo "not every tape of $rounds rounds was written" >&2; exit 1; }
    done
    rm rounds.raw
    sort -n rss-"$rounds"-*.txt | sed -n 2p
}
read -r short_rss short_time < <(rss_for 6)
read -r long_rss long_time < <(rss_for 60)
growth=$((long_rss - short_rss))

verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
echo "== figures"
awk '$2 == "tape"' stamped.txt | cut -d' ' -f2-
printf 'latency from a tape'"'"'s last byte to its report line, worst of 4: %s s   target <= 1.5 s: %s\n' \
    "$worst" "$(verdict "$worst <= 1.5")"
printf 'CPU listening at 44.1 kHz stereo: %s %% of a core (%s s user, %s s system over %s s)   target < 5 %%: %s\n' \
    "$cpu" "$user" "$system" "$elapsed" "$(verdict "$cpu < 5")"
printf 'peak resident memory: %s KiB paced; %s KiB over %s rounds (%.0f min, in %s s); %s KiB over %s (%.0f min, in %s s)\n' \
    "$paced_rss" "$short_rss" 6 "$(awk -v s="$side_seconds" 'BEGIN { print 6 * s / 60 }')" "$short_time" \
    "$long_rss" 60 "$(awk -v s="$side_seconds" 'BEGIN { print 60 * s / 60 }')" "$long_time"
printf 'memory growth from 6 rounds (24 tapes) to 60 (240 tapes): %s KiB   target flat (within 512 KiB): %s\n' \
    "$growth" "$(verdict "$growth < 512")"
