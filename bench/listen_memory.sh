#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Memory over a night of listening: one stream of 400 tapes of 16 KiB each
# (some 30 hours of tape at 8000 Hz), through a pipe, mono and stereo; the
# peak resident memory after 50 tapes and after 400 must be the same within
# a little, as nothing of a tape is kept once it is written (--merge aside).
# Needs sox and GNU time. Usage: bench/listen_memory.sh [build-folder]   (default: build-bench)
# TPDECODE=path measures another tpdecode on the same stream.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DTPWELL_TESTS=ON > /dev/null
cmake --build "$build" -j 4 --target tpwell tpdecode degrade > /dev/null
tpdecode=${TPDECODE:-$build/tpdecode}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
sox() { command sox -R -V1 "$@"; }
"$build/tests/degrade" tape t.lvt 16384 11 208
"$build/tpwell" t.lvt 0/255 t.wav > /dev/null
# A tape and a second of quiet, as 8-bit unsigned raw samples at 8000 Hz.
sox t.wav -t raw -e unsigned -b 8 -c 1 mono.raw pad 0 1
sox -t raw -r 8000 -e unsigned -b 8 -c 1 mono.raw -t raw -e unsigned -b 8 -c 2 stereo.raw remix 1 1

# peak KiB, seconds: TAPES tapes of the channels' unit through a pipe.
peak() {
    local tapes=$1 channels=$2 unit=$3 i
    rm -rf out && mkdir out
    for ((i = 0; i < tapes; ++i)); do cat "$unit"; done |
        /usr/bin/time -f '%M %e' -o time.txt "$tpdecode" -q --raw-format "8000:8:$channels" - out/t.lvt
    [ "$(ls out | wc -l)" = "$tapes" ] || { echo "not every one of $tapes tapes was written" >&2; exit 1; }
    cmp -s out/t-$tapes.lvt t.lvt || { echo "tape $tapes was not read exactly" >&2; exit 1; }
    cat time.txt
}

echo "== figures"
for channels in 1 2; do
    unit=$([ $channels = 1 ] && echo mono.raw || echo stereo.raw)
    read -r few few_time < <(peak 50 $channels $unit)
    read -r many many_time < <(peak 400 $channels $unit)
    growth=$((many - few))
    verdict=$([ $growth -lt 512 ] && echo met || echo "NOT met")
    printf '%s channel%s: peak resident memory %s KiB after 50 tapes (%s s), %s KiB after 400 (%s s): %+d KiB   target flat (within 512 KiB): %s\n' \
        $channels "$([ $channels = 1 ] || echo s)" "$few" "$few_time" "$many" "$many_time" $growth "$verdict"
done
