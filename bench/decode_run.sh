#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Decoding figures for the largest tape (65536 payload bytes, 18 min 12 s of
# sound) resampled by sox to 44.1 kHz 16-bit mono (about 96 MB): the median time
# of `tpdecode -l` against `sox FILE -n` reading the same file, side by side in
# one hyperfine run; tpdecode's peak resident memory; and what --cycles costs,
# its 2.2 million rows written to a new file, to /dev/null, and over the CSV of
# the run before. Needs sox, hyperfine
# and GNU time. Usage: bench/decode_run.sh [build-folder]   (default: build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=OFF -DTPWELL_BENCH=ON > /dev/null
cmake --build "$build" -j 4 --target tpwell tpdecode make_tape > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_tape" > "$work/large.lvt"
"$build/tpwell" "$work/large.lvt" 0/255 "$work/large-8000.wav" > /dev/null
sox -R -V1 "$work/large-8000.wav" -r 44100 -b 16 -c 1 "$work/large.wav"
rm "$work/large-8000.wav"
echo "== $(sox --i -D "$work/large.wav") s, $(stat -c %s "$work/large.wav") bytes at 44.1 kHz 16-bit mono"

# The figures only count when the decoding is right.
"$build/tpdecode" -l "$work/large.wav" 2> "$work/report.txt" || { cat "$work/report.txt"; exit 1; }
cat "$work/report.txt"
"$build/tpdecode" "$work/large.wav" "$work/decoded.lvt" 2> /dev/null
cmp "$work/large.lvt" "$work/decoded.lvt" || { echo "the decoded image differs from the tape"; exit 1; }

decode="$build/tpdecode -l $work/large.wav"
read="sox $work/large.wav -n"
echo "== decoding against sox reading the same file"
hyperfine --warmup 3 --runs 15 --shell=none --export-csv "$work/times.csv" --output=null "$decode" "$read"
# Columns: command, mean, stddev, median, user, system, min, max.
ratio=$(awk -F, 'NR == 2 { decode = $4 } NR == 3 { read = $4 } END { printf "%.3f", decode / read }' "$work/times.csv")
/usr/bin/time -v -o "$work/time.txt" $decode 2> /dev/null
rss=$(awk -F: '/Maximum resident set size/ { print $2 + 0 }' "$work/time.txt")

echo "== decoding with --cycles against without"
# Each run written the previous run's file is synced first, so none waits on
# the writeback of the one before.
csv=$work/cycles.csv
hyperfine --warmup 3 --runs 15 --shell=none --export-csv "$work/cycles-times.csv" --output=null \
    --prepare sync --prepare "rm -f $csv" --prepare sync --prepare sync \
    "$decode" "$build/tpdecode -l --cycles=$csv $work/large.wav" \
    "$build/tpdecode -l --cycles=/dev/null $work/large.wav" "$build/tpdecode -l -f --cycles=$csv $work/large.wav"
cost() { awk -F, -v row="$1" 'NR == 2 { plain = $4 } NR == row { printf "%.2f", $4 / plain }' "$work/cycles-times.csv"; }
fresh=$(cost 3)
discarded=$(cost 4)
replacing=$(cost 5)

verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
echo "== figures for the largest tape's recording"
printf 'time ratio to sox reading it (medians): %s   target <= 1.0: %s (aim 0.5: %s)\n' \
    "$ratio" "$(verdict "$ratio <= 1.0")" "$(verdict "$ratio <= 0.5")"
printf 'peak resident memory:                   %s KiB   target <= 16384 KiB: %s\n' "$rss" "$(verdict "$rss <= 16384")"
printf -- '--cycles to a new file, times the time without: %s   target <= 2: %s\n' "$fresh" "$(verdict "$fresh <= 2")"
printf -- '--cycles to /dev/null:                       %s\n' "$discarded"
printf -- '--cycles over the CSV of the run before:     %s (the file system frees the old one first)\n' "$replacing"
