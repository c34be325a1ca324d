# SPDX-License-Identifier: MIT
# What the decode, damage and cassette matrices share to make their
# recordings: the recording's layout and the seeded tapes. Sourced; the
# script sets row, degrade and tpwell.

# The recording's layout, written out here rather than taken from the sources:
# a unit is 375 us, a byte 44 units; payload byte p (from 7 on) starts at
# 44 p + 30092 units, and the header block (type byte ten times, six header
# bytes) at 2 x 10240 units; the gap of 4096 units follows it, then the
# second pilot of 2560 cycles, whose end is where the body begins.
byte_time() { awk -v p="$1" 'BEGIN { printf "%.6f", (44 * p + 30092) * 0.000375 }'; }
header_time() { awk -v k="$1" 'BEGIN { printf "%.6f", (20480 + 44 * k) * 0.000375 }'; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
ByteSeconds=0.0165

sox() { command sox -R -V1 "$@"; }
length() { command sox --i -D "$1"; }
# Tape NAME at LEVELS, SIZE payload bytes (a seeded size from 300 to 2000 by default) and TYPE.
tape() {
    local seed size type
    seed=$(printf '%s %s' "$row" "$1" | cksum | cut -d' ' -f1)
    size=${3:-$((300 + seed % 1701))}
    type=${4:-$((seed % 2 ? 0xD3 : 0xD0))}
    "$degrade" tape "$1.lvt" "$size" "$seed" "$type" && "$tpwell" "$1.lvt" "${2:-0/255}" "$1.wav" > /dev/null
}
