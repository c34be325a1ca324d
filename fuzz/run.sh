#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target of a fuzz build for a bounded time, side by side,
# starting from the committed corpus; new inputs go to a scratch folder so
# the corpus stays as committed. Usage: fuzz/run.sh [build-folder] [seconds]
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

pids=()
for target in levels convert decode roundtrip; do
    mkdir -p "$scratch/$target"
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$scratch/$target-" "$scratch/$target" "$here/corpus/$target" \
        > "$scratch/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
i=0
for target in levels convert decode roundtrip; do
    if wait "${pids[$i]}"; then
        echo "$target: $(grep -E '^stat::number_of_executed_units' "$scratch/$target.log" | awk '{print $2}') runs, nothing found"
    else
        echo "$target: FAILED"
        tail -n 40 "$scratch/$target.log"
        for artifact in "$scratch/$target-"*; do
            [ -e "$artifact" ] && { echo "input ($artifact):"; od -A x -t x1z "$artifact" | head -n 20; }
        done
        failed=1
    fi
    i=$((i + 1))
done
exit $failed
