#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode against the project's model of a cassette chain (tests/cassette):
# worn decks, spacing-loss dips with hiss that dips with the signal,
# print-through after a tape, clicks on quiet recordings, a second tape after a
# short silence, and a sound card's and a transport's breaks: splices, dropped
# samples, replayed buffers, speed steps. The recording is tpwell's output of
# a seeded tape; the judge (matrix_judge.sh) trusts nothing tpdecode says
# about itself beyond what it can check against the tape.
# Usage: cassette_matrix.sh --list
#        cassette_matrix.sh ROW TPWELL TPDECODE DEGRADE CASSETTE
set -u

# One row a condition: its name | how rec.wav is made | what must come of it.
# Recipes start from a.wav and b.wav, tpwell's recordings (8000 Hz 8-bit) of
# the seeded tapes a and b; "tape a 0/255 SIZE" makes a again with SIZE
# payload bytes, and "deck ARGS" plays a.wav through cassette ARGS into rec.wav
# (44.1 kHz 16-bit unless ARGS say otherwise). The checks:
#   judge WANT... -- ARGS   tpdecode ARGS, one report line a word of WANT (see
#                           matrix_judge.sh): a! exact, a honest, a~@O damaged
#                           with offset O listed
#   dips PLACE              spacing-loss dips of 6-20 dB, 5-60 ms at PLACE,
#                           with hiss 35 dB down: exact where the model's every
#                           frame keeps a margin of 6 or more, honest elsewhere
#   clicks DBFS LOW HIGH    a click of LOW to HIGH full scale in body bytes of a
#                           recording at DBFS, at seeded places: the byte
#                           holding it damaged, every other byte honest
#   breaks KIND             seeded breaks in the header block and the body,
#                           honest; speed steps exact
rows() {
    cat <<'EOF'
worn-1                  | deck --worn --seed 1 | judge 'a!' -- --salvage rec.wav
worn-2                  | deck --worn --seed 2 --rate 48000 | judge 'a!' -- --salvage rec.wav
worn-3                  | deck --worn --seed 3 | judge 'a!' -- --salvage rec.wav
worn-4                  | deck --worn --seed 4 --float | judge 'a!' -- --salvage rec.wav
worn-5                  | deck --worn --seed 5 | judge 'a!' -- --salvage rec.wav
worn-6                  | deck --worn --seed 6 --rate 48000 | judge 'a!' -- --salvage rec.wav
worn-7                  | deck --worn --seed 7 | judge 'a!' -- --salvage rec.wav
worn-8                  | deck --worn --seed 8 --level -20 | judge 'a!' -- --salvage rec.wav
worn-9                  | deck --worn --seed 9 | judge 'a!' -- --salvage rec.wav
worn-10                 | deck --worn --seed 10 --rate 22050 | judge 'a!' -- --salvage rec.wav
worn-11                 | deck --worn --seed 11 | judge 'a!' -- --salvage rec.wav
worn-12                 | deck --worn --seed 12 --float --rate 96000 | judge 'a!' -- --salvage rec.wav
worn-clipped-exit       | tape a 0/255 1551; deck --worn --seed 128 | judge 'a!' -- --salvage rec.wav
worn-clipped-exit-96k   | tape a 0/255 1003; deck --worn --seed 118 --rate 96000 | judge 'a!' -- --salvage rec.wav
worn-ringing-96k-4      | tape a 0/255 852; deck --worn --seed 124 --rate 96000 --float | judge 'a!' -- --salvage rec.wav
worn-short-cycles-down  | "$degrade" tape a.lvt 1666 1954 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --worn --seed 2 | judge 'a!' -- --salvage rec.wav
worn-dip-body-start     | "$degrade" tape a.lvt 389 32241 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --worn --seed 33 --hiss 30 | judge 'a!' -- --salvage rec.wav
worn-dip-pilot-end      | "$degrade" tape a.lvt 1209 71321 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --worn --seed 73 | judge 'a!' -- --salvage rec.wav
dip-body-start-wow      | tape a 0/255 400; deck --hiss 35 --dip 11.4,20,20 --wow 0.01,0.003 --eq 3 | judge 'a~>380' -- --salvage rec.wav
dips-pilot-end          | tape a 0/255 400 | dips pilot-end
dips-copies             | tape a 0/255 400 | dips copies
dips-header             | tape a 0/255 400 | dips header
dip-header-tilted       | tape a 0/255 400; deck --hiss 35 --dip "$(header_time 10)",40,20 | judge 'a!' -- --salvage rec.wav
dips-pilot2-end         | tape a 0/255 400 | dips pilot2-end
dips-body-first         | tape a 0/255 400 | dips body-first
dips-body-last          | tape a 0/255 400 | dips body-last
print-30db-1s           | deck --hiss 35 --print 1,30; printed | judge 'a!' -- --salvage rec.wav
print-35db-1.5s         | deck --hiss 35 --print 1.5,35; printed | judge 'a!' -- --salvage rec.wav
print-40db-2s           | deck --hiss 35 --print 2,40; printed | judge 'a!' -- --salvage rec.wav
print-30db-2s-worn      | deck --worn --seed 21 --print 2,30; printed | judge 'a!' -- --salvage rec.wav
empty-body-noise-6db    | tape a 0/255 7; deck --noise 6 | judge 'a!' -- --salvage rec.wav
empty-body-noise-6db-48 | tape a 0/255 7; deck --noise 6 --rate 48000 --seed 2 | judge 'a!' -- --salvage rec.wav
clicks-40dbfs-1         | tape a 0/255 400 | clicks -40 0.1 0.35
clicks-40dbfs-2         | tape a 0/255 400 | clicks -40 0.1 0.35
clicks-40dbfs-3         | tape a 0/255 400 | clicks -40 0.1 0.35
clicks-40dbfs-4         | tape a 0/255 400 | clicks -40 0.1 0.35
clicks-20dbfs-1         | tape a 0/255 400 | clicks -20 0.8 0.8
clicks-20dbfs-2         | tape a 0/255 400 | clicks -20 0.8 0.8
second-tape-quiet-slow  | tape a 0/255 7; deck; mv rec.wav t1.wav; cassette --level -20 --speed 0.95 b.wav t2.wav; sox -n -r 44100 -b 16 -c 1 q.wav trim 0 0.28; sox t1.wav q.wav t2.wav rec.wav | judge 'a' 'b!' -- --salvage rec.wav
splice-1                | tape a 0/255 500 | breaks splice
splice-2                | tape a 0/255 500 | breaks splice
splice-3                | tape a 0/255 500 | breaks splice
splice-4                | tape a 0/255 500 | breaks splice
splice-worn-straddled   | "$degrade" tape a.lvt 1077 1565989022 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --worn --seed 733 --rate 44100 --float --splice 21.962249,282.17 | damaged_at 656 -- --salvage rec.wav
replay-slots-worn       | "$degrade" tape a.lvt 500 2461745572 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --worn --seed 48 --replay 12.173510,464 | judge 'a~@63' -- --salvage rec.wav
splice-before-end       | tape a 0/255 259; deck --splice "$(plus "$(length a.wav)" -0.0899)",81.9 | judge 'a' -- --salvage rec.wav
splice-after-loss       | "$degrade" tape a.lvt 600 33 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --splice 12.9,41 --eq 3 | judge 'a' -- --salvage rec.wav
splice-half-unit        | "$degrade" tape a.lvt 500 3605489349 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --splice 12.717045,20.187 | judge 'a' -- --salvage rec.wav
splice-in-name          | "$degrade" tape a.lvt 500 2766556800 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --splice 7.839156,59.987 | judge 'a' -- --salvage rec.wav
splice-not-a-step       | "$degrade" tape a.lvt 500 2744941728 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --splice 13.316835,166.811 | judge 'a' -- --salvage rec.wav
splice-bytes-unit-off   | "$degrade" tape a.lvt 500 3887713313 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --splice 13.227098,33.299 | judge 'a' -- --salvage rec.wav
splice-name-two-bytes   | "$degrade" tape a.lvt 500 277341733 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --splice 7.866400,33.0 | judge 'a' -- --salvage rec.wav
drop-1                  | tape a 0/255 500 | breaks drop
drop-2                  | tape a 0/255 500 | breaks drop
drop-3                  | tape a 0/255 500 | breaks drop
drop-4                  | tape a 0/255 500 | breaks drop
drop-header             | "$degrade" tape a.lvt 500 4029768653 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 7.864229,38 | judge 'a' -- --salvage rec.wav
drop-header-whole-units | "$degrade" tape a.lvt 500 3763227384 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 7.881825,265 | judge 'a' -- --salvage rec.wav
drop-after-found-again  | "$degrade" tape a.lvt 500 3351313243 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 13.824162,1628 | judge 'a' -- --salvage rec.wav
drop-not-a-step         | "$degrade" tape a.lvt 500 1386219105 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 14.558542,96 | judge 'a' -- --salvage rec.wav
drop-in-copies-22050    | "$degrade" tape a.lvt 500 3140859742 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 30 --eq 4 --rate 22050 --drop 7.745399,129 | judge 'a' -- --salvage rec.wav
drop-overlap            | "$degrade" tape a.lvt 500 2998657342 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 11.522517,38 | judge 'a' -- --salvage rec.wav
drop-header-unit-off    | "$degrade" tape a.lvt 500 277341733 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 7.713153,750 | judge 'a' -- --salvage rec.wav
replay-1                | tape a 0/255 500 | breaks replay
replay-2                | tape a 0/255 500 | breaks replay
replay-3                | tape a 0/255 500 | breaks replay
replay-4                | tape a 0/255 500 | breaks replay
replay-in-copies        | "$degrade" tape a.lvt 500 44580256 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --replay 7.782831,954 | judge 'a' -- --salvage rec.wav
replay-header-end       | "$degrade" tape a.lvt 500 172776747 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --replay 7.934550,39 | judge 'a' -- --salvage rec.wav
replay-after-found-again | "$degrade" tape a.lvt 500 3418951452 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --replay 13.359598,1119 | judge 'a' -- --salvage rec.wav
replay-bytes-unit-off   | "$degrade" tape a.lvt 500 4135345042 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --replay 11.901003,1477 | judge 'a' -- --salvage rec.wav
replay-name-two-bytes   | "$degrade" tape a.lvt 500 277341733 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --replay 7.866400,1455 | judge 'a' -- --salvage rec.wav
step-read-clean-wrong   | "$degrade" tape a.lvt 1025 2076061302 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 30 --noise 24 --rate 48000 --step 24.855739,9.772 | judge 'a' -- --salvage rec.wav
step-slow-found-again   | "$degrade" tape a.lvt 500 3792640786 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 13.349896,-10.216 | judge 'a!' -- --salvage rec.wav
step-slower-found-again | "$degrade" tape a.lvt 500 1117244832 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 14.058868,-10.965 | judge 'a!' -- --salvage rec.wav
step-fast-near-end      | "$degrade" tape a.lvt 500 1578447819 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 18.962610,10.170 | judge 'a!' -- --salvage rec.wav
step-drop-straddled     | "$degrade" tape a.lvt 500 2430963229 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 11.409684,-7.537 --drop 11.422248,30 | judge 'a<3' -- --salvage rec.wav
drop-header-last-frame  | "$degrade" tape a.lvt 500 238543492 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --drop 7.933098,29 | judge 'a<4' -- --salvage rec.wav
step-found-misread      | "$degrade" tape a.lvt 500 1722438454 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 13.736299,10.662 --eq -3,100,4000,2 --noise 18 --rate 48000 --wow 0.003,0.001 | judge 'a' -- --salvage rec.wav
step-splice-in-spread   | "$degrade" tape a.lvt 500 2953907614 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 12.527645,-10.424 --splice 12.538723,35.797 | judge 'a' -- --salvage rec.wav
step-replay-before-loss | "$degrade" tape a.lvt 500 3960521240 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 11.768909,6.966 --replay 11.762996,1454 | judge 'a' -- --salvage rec.wav
step-click-after        | "$degrade" tape a.lvt 500 593159141 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 16.164586,-10.217 --click 16.158650,0.5 --level -20 | judge 'a<2' -- --salvage rec.wav
click-first-body-byte   | "$degrade" tape a.lvt 562 2238504921 211 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --eq 6 --rate 96000 --level -12 --float --click 11.402022,-0.768 | judge 'a<1' -- --salvage rec.wav
step-replay-ambiguous   | "$degrade" tape a.lvt 500 3608972752 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; deck --hiss 35 --step 16.156882,10.080 --replay 16.165572,900 | judge 'a' -- --salvage rec.wav
step-1                  | tape a 0/255 500 | breaks step
step-2                  | tape a 0/255 500 | breaks step
step-3                  | tape a 0/255 500 | breaks step
step-4                  | tape a 0/255 500 | breaks step
step-5                  | tape a 0/255 500 | breaks step
step-8                  | tape a 0/255 500 | breaks step
EOF
}

. "$(dirname "$0")/matrix_tapes.sh"
cassette() { "$cassette" "$@"; }
# rec.wav: a.wav through cassette ARGS; frames.txt has the model's frames, and
# the weakest is shown.
deck() {
    "$cassette" --bytes "$@" a.wav rec.wav > frames.txt || return 1
    echo "model: weakest frame $(weakest)"
}
# The frame of the least margin: frame offset start level SNR margin.
weakest() { sort -g -k6 frames.txt | grep -v '^#' | head -n 1; }
least_margin() { weakest | awk '{ print $6 }'; }

# How far below the tape's signal the recording's tail after the tape lies
# (hiss included), by sox's RMS.
printed() {
    local end
    end=$(length a.wav)
    awk -v s="$(rms "|sox rec.wav -p trim 1 $(plus "$end" -1)")" -v t="$(rms "|sox rec.wav -p trim $(plus "$end" 0.05)")" \
        'BEGIN { printf "model: the tail after the tape %.1f dB below its signal\n", 20 * log(s / t) / log(10) }'
}
rms() { command sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }

# COUNT uniform numbers in [0, 1) from SEED, one a line (Park and Miller's
# generator: exact in awk's doubles, the same under every awk).
uniforms() {
    awk -v n="$1" -v x="$2" 'BEGIN { x = x % 2147483646 + 1
        for (i = 0; i < n; ++i) { x = (x * 16807) % 2147483647; printf "%.6f\n", x / 2147483647 } }'
}

# try WANT WHAT ARGS...: rec.wav from a.wav through cassette ARGS, judged; a
# WANT of "fair" is a! where every frame of the model keeps a margin of 6 or
# more (a slot's noise flips it with odds below e^-18), and honest elsewhere.
failed=0 cases=0
try() {
    local want=$1 what=$2 margin
    shift 2
    rm -f rec.wav rec*.lvt
    "$cassette" --bytes "$@" a.wav rec.wav > frames.txt || { echo "FAIL: cassette $* a.wav rec.wav"; exit 1; }
    margin=$(least_margin)
    if [ "$want" = fair ]; then
        want=a
        awk -v m="$margin" 'BEGIN { exit !(m >= 6) }' && want='a!'
    fi
    judge "$want" -- --salvage rec.wav
    cases=$((cases + 1))
    # The worst outcome named as such, where the judge stopped at a lesser fault.
    if [ "$status" = 0 ] && [ -f rec.lvt ] && ! cmp -s a.lvt rec.lvt && [[ $why != *'is not the tape'* ]]; then
        why+="; and status 0 with an image that is not the tape: $(cmp a.lvt rec.lvt 2>&1 | head -n 1)"
    fi
    if [ -n "$why" ]; then
        failed=$((failed + 1))
        echo "FAIL: $what ($want, least margin $margin): $why"
        report
    else
        echo "ok: $what ($want, least margin $margin): $(head -n 1 err.txt)"
    fi
    rm -f rec.wav rec*.lvt
}
# damaged_at O -- ARGS: only that offset O lies in a listed span, with status
# 1, where what follows a splice cannot be placed: one whole bytes long, give
# or take what a worn deck's speed makes of a byte's length.
damaged_at() {
    local offset=$1 spans
    shift 2
    run "$@"
    why=''
    spans=$(spans_of "$(grep -m1 '^tape 1:' err.txt)" | cut -d' ' -f1,2 | xargs)
    awk -v o="$offset" -v spans="$spans" 'BEGIN { k = split(spans, s, " ")
        for (i = 1; i < k; i += 2) if (o >= s[i] && o <= s[i + 1]) exit 0; exit 1 }' || why="offset $offset is not listed"
    [ "$status" = 1 ] || why="status $status${why:+, and $why}"
    verdict
}

finish() {
    [ "$failed" -eq 0 ] || { echo "FAIL: $failed of $cases cases"; exit 1; }
    echo "ok: $cases cases"
}

# dips PLACE: dips of 6, 10, 14 and 20 dB (on the short cycles), 5 to 60 ms
# long, over PLACE of tape a: straddling a pilot's end, or from the start of
# the type copies, the header bytes, the first or the last body byte.
dips() {
    local db ms at size
    size=$(($(stat -c %s a.lvt) - 9))
    for db in 6 10 14 20; do
        for ms in 5 20 40 60; do
            case $1 in
                pilot-end) at=$(plus "$(header_time 0)" "$(awk -v m="$ms" 'BEGIN { print -m / 2000 }')") ;;
                copies) at=$(header_time 1) ;;
                header) at=$(header_time 10) ;;
                pilot2-end) at=$(plus "$(byte_time 7)" "$(awk -v m="$ms" 'BEGIN { print -m / 2000 }')") ;;
                body-first) at=$(byte_time 7) ;;
                body-last) at=$(byte_time $((size - 1))) ;;
                *) echo "no place $1"; exit 2 ;;
            esac
            try fair "$db dB for $ms ms at $at s" --hiss 35 --dip "$at,$ms,$db"
        done
    done
    finish
}

# clicks DBFS LOW HIGH: eight clicks, one a recording, each of one sample (or
# of two to four, one case in four) in a body byte at a seeded place.
clicks() {
    local size u i p amp n at
    size=$(($(stat -c %s a.lvt) - 9))
    mapfile -t u < <(uniforms 32 "$(printf '%s' "$row" | cksum | cut -d' ' -f1)")
    for i in $(seq 0 7); do
        p=$(awk -v u="${u[4 * i]}" -v n="$size" 'BEGIN { printf "%.4f", 7 + 0.02 + u * (n - 7 - 0.04) }')
        amp=$(awk -v u="${u[4 * i + 1]}" -v s="${u[4 * i + 2]}" -v lo="$2" -v hi="$3" \
            'BEGIN { printf "%.3f", (s < 0.5 ? -1 : 1) * (lo + u * (hi - lo)) }')
        n=$((i % 4 == 3 ? 2 + i % 3 : 1))
        at=$(byte_time "$p")
        try "a~@$((${p%.*} + 9))" "$amp of full scale on $n samples at $at s (payload byte $p) at $1 dBFS" \
            --hiss 35 --level "$1" --click "$at,$amp,$n"
    done
    finish
}

# breaks KIND: six breaks, one a recording, at seeded places (a header frame
# one case in six, a body byte otherwise): splices of 5-300 ms, 1-2000
# samples dropped or replayed (log-uniform), speed steps of 5-11 % either way.
# A break within a unit of a whole number of bytes is drawn again: it cannot
# be told from a shorter or a longer tape. One a unit or more off can, and
# what follows it is listed.
breaks() {
    local size u i k place at amount want
    size=$(($(stat -c %s a.lvt) - 9))
    mapfile -t u < <(uniforms 96 "$(printf '%s' "$row" | cksum | cut -d' ' -f1)")
    for i in $(seq 0 5); do
        k=$((16 * i))
        if [ "$i" -eq 0 ]; then
            place=$(awk -v u="${u[k]}" 'BEGIN { printf "%.4f", 0.05 + u * 15.9 }')
            at=$(header_time "$place")
            place="header frame $place"
        else
            place=$(awk -v u="${u[k]}" -v n="$size" 'BEGIN { printf "%.4f", 7 + 0.05 + u * (n - 7 - 0.1) }')
            at=$(byte_time "$place")
            place="payload byte $place"
        fi
        amount=$(awk -v kind="$1" -v b="$ByteSeconds" -v k="$k" -v list="${u[*]}" 'BEGIN {
            split(list, u, " ")
            for (j = k + 2; j <= k + 16; ++j) {
                if (kind == "splice") { v = 5 + 295 * u[j]; bytes = v / 1000 / b }
                else if (kind == "step") { v = (u[j + 1] < 0.5 ? -1 : 1) * (5 + 6 * u[j]); bytes = 0.5 }
                else { v = int(exp(u[j] * log(2000)) + 0.5); bytes = v / 44100 / b }
                f = bytes - int(bytes)
                if (bytes < 0.1 || (f >= 1 / 44 && f <= 43 / 44)) { printf "%.3f", v; exit }
            }
            exit 1 }') || { echo "FAIL: no break drawn"; exit 1; }
        want=a
        [ "$1" = step ] && want='a!'
        case $1 in
            splice) try "$want" "$amount ms cut at $at s ($place)" --hiss 35 --splice "$at,$amount" ;;
            drop) try "$want" "${amount%.*} samples dropped at $at s ($place)" --hiss 35 --drop "$at,${amount%.*}" ;;
            replay) try "$want" "${amount%.*} samples replayed at $at s ($place)" --hiss 35 --replay "$at,${amount%.*}" ;;
            step) try "$want" "speed $amount % from $at s ($place)" --hiss 35 --step "$at,$amount" ;;
        esac
    done
    finish
}

if [ "${1:-}" = --list ]; then
    rows | cut -d'|' -f1 | xargs -n 1
    exit 0
fi
if [ $# -ne 5 ]; then
    echo "usage: $0 --list | ROW TPWELL TPDECODE DEGRADE CASSETTE" >&2
    exit 2
fi
row=$1
tpwell=$2
tpdecode=$3
degrade=$4
cassette=$5
. "$(dirname "$0")/matrix_judge.sh"
play_row
