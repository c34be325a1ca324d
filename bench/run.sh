#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end figures for the largest tape (65536 payload bytes): time against
# the floor (fill a block of the output's size and write it once), instructions
# counted by callgrind, and peak resident memory. Needs hyperfine, valgrind
# and GNU time. Usage: bench/run.sh [build-folder]   (default: build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=OFF -DTPWELL_BENCH=ON > /dev/null
cmake --build "$build" -j 4 > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_tape" > "$work/large.lvt"
tool="$build/tpwell $work/large.lvt 0/255 $work/large.wav"
floor="$build/bench/floor $work/floor.wav"

echo "== synthesis alone"
"$build/bench/synth_bench" --benchmark_min_time=0.5 --benchmark_color=false 2>&1

echo "== end to end against the floor"
hyperfine --warmup 20 --runs 200 --shell=none --export-csv "$work/times.csv" --output=null "$tool" "$floor"
# Columns: command, mean, stddev, median, user, system, min, max.
ratio=$(awk -F, 'NR == 2 { tool = $4 } NR == 3 { floor = $4 } END { printf "%.3f", tool / floor }' "$work/times.csv")

instructions=$(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" $tool 2>&1 > /dev/null |
    awk '/Collected :/ { print $NF }')
rss=$( { /usr/bin/time -v $tool > /dev/null; } 2>&1 | awk -F: '/Maximum resident set size/ { print $2 + 0 }')

verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
echo "== figures for the largest tape"
printf 'time ratio to the floor (medians): %s   target <= 1.3: %s\n' "$ratio" "$(verdict "$ratio <= 1.3")"
printf 'instructions, whole process:       %s   target <= 6000000: %s\n' "$instructions" "$(verdict "$instructions <= 6000000")"
printf 'peak resident memory:              %s KiB   target <= 13312 KiB: %s\n' "$rss" "$(verdict "$rss <= 13312")"
