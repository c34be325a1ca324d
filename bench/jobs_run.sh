#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A box of 64 recordings decoded with -j 1 and with -j as many as there are
# cores, side by side in one hyperfine run: 64 tapes of 4000 to 6331 bytes,
# each recorded by tpwell and resampled by sox to 44.1 kHz 16-bit mono (70 to
# 110 s, some 400 MB together), every image written into a folder. The
# speed-up should come within 80 % of the number of cores on an idle machine.
# Needs sox and hyperfine. Usage: bench/jobs_run.sh [build-folder]   (default: build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=OFF -DTPWELL_BENCH=ON > /dev/null
cmake --build "$build" -j 4 --target tpwell tpdecode make_tape > /dev/null

recordings=64
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_tape" > "$work/large.lvt"
# Tape i: the large tape's first 4000 + 37 i payload bytes, its header's
# last byte made i, so that no two are alike.
make_one() {
    local i=$1 name
    name=$(printf 'r%02d' "$i")
    { head -c 15 "$work/large.lvt"; printf "\\$(printf %03o "$i")"; tail -c +17 "$work/large.lvt" | head -c $((3993 + 37 * i)); } > "$work/$name.lvt"
    "$build/tpwell" "$work/$name.lvt" 0/255 "$work/$name-8000.wav" > /dev/null
    sox -R -V1 "$work/$name-8000.wav" -r 44100 -b 16 -c 1 "$work/$name.wav"
    rm "$work/$name-8000.wav"
}
export -f make_one
export work build
seq 0 $((recordings - 1)) | xargs -P "$cores" -I{} bash -c 'make_one {}'
files=$(cd "$work" && ls r*.wav | xargs)
echo "== $recordings recordings, $(du -cb "$work"/r*.wav | tail -1 | cut -f1) bytes, on $cores cores"

# The figures only count when every image is right.
mkdir "$work/out"
(cd "$work" && "$build/tpdecode" -q -o out $files)
for lvt in "$work"/r*.lvt; do cmp "$lvt" "$work/out/$(basename "$lvt")"; done

cd "$work"
# One preparation for both: a fresh folder before every run.
hyperfine --warmup 2 --runs 10 --export-csv times.csv --output=null --prepare "rm -rf out && mkdir out" \
    "$build/tpdecode -q -j 1 -o out $files" "$build/tpdecode -q -j $cores -o out $files"
# Columns: command, mean, stddev, median, user, system, min, max.
speedup=$(awk -F, 'NR == 2 { one = $4 } NR == 3 { all = $4 } END { printf "%.2f", one / all }' times.csv)
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
echo "== figures for $recordings recordings"
printf 'speed-up of -j %s over -j 1 (medians): %s   target >= %s (80 %% of %s cores): %s\n' "$cores" "$speedup" \
    "$(awk -v c="$cores" 'BEGIN { printf "%.1f", 0.8 * c }')" "$cores" "$(verdict "$speedup >= 0.8 * $cores")"
uptime
