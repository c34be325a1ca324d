#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode against the damage old cassettes have: dropouts and worn spots in
# every section, long losses, cut recordings, recordings started over old
# ones, bad float samples, noise that starts mid-way, a weak treble, channels
# damaged differently. The recording is tpwell's output of a seeded tape; the
# judge trusts nothing tpdecode says about itself beyond what it can check
# against the tape: a clean report must come with the exact image, and every
# byte --salvage gets wrong must lie in a span the report lists.
# Usage: damage_matrix.sh --list
#        damage_matrix.sh ROW TPWELL TPDECODE DEGRADE
set -u

# One row a condition: its name | how rec.* is made | what must come of it.
# Recipes start from a.wav and b.wav, tpwell's recordings (8000 Hz 8-bit) of
# the seeded tapes a and b; "tape a 0/255 SIZE" makes a again with SIZE
# payload bytes. The checks:
#   judge WANT... -- ARGS   tpdecode ARGS (--salvage throughout), one report
#                           line a word of WANT, in order (see judge below)
#   sweep RATE PLACE        dropouts and dips of several lengths at PLACE of
#                           tape a, each judged, all of them reported
#   same_report FILES...    the reports of the FILES agree: offsets and
#                           reasons exactly, times to a few milliseconds
rows() {
    cat <<'EOF'
sweep-8000-pilot-end       | tape a 0/255 200 | sweep 8000 pilot-end
sweep-8000-header-start    | tape a 0/255 200 | sweep 8000 header-start
sweep-8000-copies          | tape a 0/255 200 | sweep 8000 copies
sweep-8000-copies-late     | tape a 0/255 200 | sweep 8000 copies-late
sweep-8000-header-bytes    | tape a 0/255 200 | sweep 8000 header-bytes
sweep-8000-header-end      | tape a 0/255 200 | sweep 8000 header-end
sweep-8000-gap             | tape a 0/255 200 | sweep 8000 gap
sweep-8000-pilot2-start    | tape a 0/255 200 | sweep 8000 pilot2-start
sweep-8000-pilot2-mid      | tape a 0/255 200 | sweep 8000 pilot2-mid
sweep-8000-pilot2-end      | tape a 0/255 200 | sweep 8000 pilot2-end
sweep-8000-body-start      | tape a 0/255 200 | sweep 8000 body-start
sweep-8000-body            | tape a 0/255 200 | sweep 8000 body
sweep-44100-pilot-end      | tape a 0/255 200 | sweep 44100 pilot-end
sweep-44100-header-start   | tape a 0/255 200 | sweep 44100 header-start
sweep-44100-copies         | tape a 0/255 200 | sweep 44100 copies
sweep-44100-copies-late    | tape a 0/255 200 | sweep 44100 copies-late
sweep-44100-header-bytes   | tape a 0/255 200 | sweep 44100 header-bytes
sweep-44100-header-end     | tape a 0/255 200 | sweep 44100 header-end
sweep-44100-gap            | tape a 0/255 200 | sweep 44100 gap
sweep-44100-pilot2-start   | tape a 0/255 200 | sweep 44100 pilot2-start
sweep-44100-pilot2-mid     | tape a 0/255 200 | sweep 44100 pilot2-mid
sweep-44100-pilot2-end     | tape a 0/255 200 | sweep 44100 pilot2-end
sweep-44100-body-start     | tape a 0/255 200 | sweep 44100 body-start
sweep-44100-body           | tape a 0/255 200 | sweep 44100 body
hello-8000-copies          | cp "$hello" a.lvt; "$tpwell" a.lvt 0/255 h.wav > /dev/null; degrade dip h.wav rec.wav 7.71 7.72 -inf | judge 'a!' -- --salvage rec.wav
pilot-end-30ms-hiss        | tape a 0/255 200; spoilt 44100 "$(plus "$(header_time 0)" -0.030)" 0.030 -inf | judge 'a!' -- --salvage rec.wav
body-start-50ms            | tape a 0/255 200; spoilt 44100 "$(byte_time 7)" 0.050 -inf 0 | judge 'a~=' -- --salvage rec.wav
body-start-dip-8db         | tape a 0/255 200; spoilt 44100 "$(byte_time 7)" 0.015 -8 0 | judge 'a=' -- --salvage rec.wav
body-start-dip-10db        | tape a 0/255 200; spoilt 44100 "$(byte_time 7)" 0.020 -10 0 | judge 'a=' -- --salvage rec.wav
copies-dip-8db-20ms        | tape a 0/255 200; spoilt 44100 "$(header_time 2)" 0.020 -8 0 | judge 'a!' -- --salvage rec.wav
copies-dip-8db-40ms        | tape a 0/255 200; spoilt 44100 "$(header_time 2)" 0.040 -8 0 | judge 'a!' -- --salvage rec.wav
merge-copies-dropout       | at44 a; degrade dip a-44.wav t1.wav "$(header_time 1.8)" "$(plus "$(header_time 1.8)" 0.02)" -inf; hiss 2 h.wav; sox t1.wav h.wav a-44.wav rec.wav | judge 'a!' -- --merge --salvage rec.wav
pilot-silence-1s           | tape a 0/255 200; spoilt 44100 1.5 1.0 -inf | judge 'a!' -- --salvage rec.wav
pilot-noise-1.5s           | tape a 0/255 200; spoilt 44100 4.5 1.5 noise | judge 'a!' -- --salvage rec.wav
pilot-noise-late           | tape a 0/255 200; spoilt 44100 5.5 1.6 noise | judge 'a!' -- --salvage rec.wav
pilot2-end-body-lost-1.2s  | tape a 0/255 200; spoilt 44100 "$(pilot2_time 1800)" 1.2 -inf | judge 'a~' -- --salvage rec.wav
long-silence-2s            | tape a 0/255 3000; spoilt 44100 "$(byte_time 1000)" 2 -inf 0 | judge 'a~' -- --salvage rec.wav
long-noise-2s              | tape a 0/255 3000; spoilt 44100 "$(byte_time 1000)" 2 noise 0 | judge 'a~' -- --salvage rec.wav
long-1.3s-8000             | tape a 0/255 3000; degrade dip a.wav rec.wav "$(byte_time 1000)" "$(byte_time 1078.8)" -inf | judge 'a~' -- --salvage rec.wav
long-1.3s-44100            | tape a 0/255 3000; sox a.wav -r 44100 -b 16 s.wav; degrade dip s.wav rec.wav "$(byte_time 1000)" "$(byte_time 1078.8)" -inf | judge 'a~' -- --salvage rec.wav
long-1.3s-stereo           | tape a 0/255 3000; sox a.wav -r 44100 -b 16 s.wav remix 1 1; degrade dip s.wav rec.wav "$(byte_time 1000)" "$(byte_time 1078.8)" -inf | judge 'a~' -- --salvage rec.wav
long-1.3s-same-report      | tape a 0/255 3000; degrade dip a.wav r8.wav "$(byte_time 1000)" "$(byte_time 1078.8)" -inf; sox r8.wav -r 44100 -b 16 r44.wav; sox r8.wav -r 44100 -b 16 rs.wav remix 1 1; sox r8.wav -r 22050 -b 16 r22s.wav remix 1 1 | same_report r8.wav r44.wav rs.wav r22s.wav
cut-pilot                  | at44 a; sox a-44.wav rec.wav trim 0 5 | judge 'a?' -- --salvage rec.wav
cut-copies                 | at44 a; sox a-44.wav rec.wav trim 0 "$(header_time 4.5)" | judge 'a~@10' -- --salvage rec.wav
cut-header                 | at44 a; sox a-44.wav rec.wav trim 0 "$(header_time 12.5)" | judge 'a~@12' -- --salvage rec.wav
cut-header-last            | at44 a; sox a-44.wav rec.wav trim 0 "$(header_time 15.5)" | judge 'a~@15' -- --salvage rec.wav
cut-gap                    | at44 a; sox a-44.wav rec.wav trim 0 "$(plus "$(header_time 16)" 0.5)" | judge 'a~' -- --salvage rec.wav
cut-pilot2                 | at44 a; sox a-44.wav rec.wav trim 0 10 | judge 'a~' -- --salvage rec.wav
cut-pilot2-8000            | cp a.wav w.wav; sox w.wav rec.wav trim 0 10 | judge 'a~' -- --salvage rec.wav
cut-pilot2-late            | at44 a; sox a-44.wav rec.wav trim 0 "$(awk -v t="$(byte_time 7)" 'BEGIN { print t - 0.01 }')" | judge 'a~' -- --salvage rec.wav
cut-first-byte             | at44 a; sox a-44.wav rec.wav trim 0 "$(byte_time 7.5)" | judge 'a~@16' -- --salvage rec.wav
cut-mid-body               | at44 a; sox a-44.wav rec.wav trim 0 "$(byte_time 100.5)" | judge 'a~@109' -- --salvage rec.wav
over-mid-byte-8000         | tape a 0/255 400; over a.wav b.wav 200.5 | judge 'a~@209' 'b!' -- --salvage rec.wav
over-byte-fractions-8000   | tape a 0/255 400; : | over_sweep 8000 200.15 200.3 200.45 200.6 200.75 200.9
over-byte-fractions-44100  | tape a 0/255 400; : | over_sweep 44100 200.15 200.3 200.45 200.6 200.75 200.9
over-byte-end-8000         | tape a 0/255 400; over a.wav b.wav 201 | judge 'a~' 'b!' -- --salvage rec.wav
over-byte-end-44100        | tape a 0/255 400; at44 a; at44 b; over a-44.wav b-44.wav 201 | judge 'a~' 'b!' -- --salvage rec.wav
float-nan                  | poisoned nan | judge 'a~' 'b!' -- --salvage rec.wav
float-inf                  | poisoned inf | judge 'a~' 'b!' -- --salvage rec.wav
float-huge                 | poisoned huge | judge 'a~' 'b!' -- --salvage rec.wav
noise-from-mid-4db         | tape a 0/255 10000; noisy_from 6500 -4 | judge 'a' -- --salvage rec.wav
noise-from-mid-2db         | tape a 0/255 10000; noisy_from 3000 -2 | judge 'a' -- --salvage rec.wav
noise-from-mid-3db         | tape a 0/255 10000; noisy_from 3000 -3 | judge 'a' -- --salvage rec.wav
weak-short-lowpass-300     | sox a.wav -r 44100 -b 16 rec.wav gain -6 lowpass -1 300 | judge 'a!' -- --salvage rec.wav
weak-short-lowpass-200     | sox a.wav -r 44100 -b 16 rec.wav gain -6 lowpass -1 200 | judge 'a!' -- --salvage rec.wav
weak-short-equalizer       | sox a.wav -r 44100 -b 16 rec.wav gain -8 equalizer 1333 1.2q -7 | judge 'a!' -- --salvage rec.wav
weak-short-treble          | sox a.wav -r 44100 -b 16 rec.wav gain -10 treble -10 1000 lowpass -1 1000 | judge 'a!' -- --salvage rec.wav
weak-short-azimuth         | at44 a; sox a-44.wav late.wav delay 0.000262; sox -m a-44.wav late.wav -b 16 rec.wav | judge 'a!' -- --salvage rec.wav
stereo-one-cut-short       | tape a 0/255 300; two_channels | judge 'a~=' -- --salvage rec.wav
short-dropouts-8000        | tape a 0/255 700; spots 8000 -inf | judge 'a~=' -- --salvage rec.wav
short-dropouts-44100       | tape a 0/255 700; spots 44100 -inf | judge 'a~=' -- --salvage rec.wav
short-dips-20db-44100      | tape a 0/255 700; spots 44100 -20 | judge 'a=' -- --salvage rec.wav
short-dips-12db-44100      | tape a 0/255 700; spots 44100 -12 | judge 'a=' -- --salvage rec.wav
last-byte-start-silence    | tape a 0/255 300; last_byte 0 -inf | judge 'a~=@308' -- --salvage rec.wav
last-byte-start-dip-20db   | tape a 0/255 300; last_byte 0 -20 | judge 'a=' -- --salvage rec.wav
last-byte-mid-silence      | tape a 0/255 300; last_byte 0.5 -inf | judge 'a~=@308' -- --salvage rec.wav
last-two-bytes-silence     | tape a 0/255 300; last_byte -0.1 -inf | judge 'a~=@307' -- --salvage rec.wav
EOF
}

. "$(dirname "$0")/matrix_tapes.sh"
# Where cycle c of the second pilot begins.
pilot2_time() { awk -v c="$1" 'BEGIN { printf "%.6f", (20480 + 44 * 16 + 4096 + 2 * c) * 0.000375 }'; }
at44() { sox "$1.wav" -r 44100 -b 16 "$1-44.wav"; }
hiss() { sox -n -r 44100 -b 16 -c 1 "$2" synth "$1" whitenoise vol "${3:-0.02}"; }
degrade() { "$degrade" "$@"; }

# OUT: IN with DB (-inf: silence) from FROM for SECONDS; at 44100 Hz the
# signal at half scale and a faint hiss over all of it, which a dropout of
# the signal leaves.
spoil() {
    local rate=$1 in=$2 out=$3 from=$4 seconds=$5 db=$6 hissing=${7:-1} to
    to=$(plus "$from" "$seconds")
    if [ "$rate" = 8000 ]; then
        degrade dip "$in" "$out" "$from" "$to" "$db"
        return
    fi
    [ -f "$in-44.wav" ] || sox "$in" -r 44100 -b 16 "$in-44.wav" vol 0.5
    if [ "$db" = noise ]; then
        # Loud noise over the span in place of the signal.
        sox -n -r 44100 -b 16 -c 1 burst.wav synth "$seconds" whitenoise vol 0.8
        sox "|sox $in-44.wav -p trim 0 $from" burst.wav "|sox $in-44.wav -p trim $to" -b 16 d.wav
    else
        degrade dip "$in-44.wav" d.wav "$from" "$to" "$db"
    fi
    if [ "$hissing" = 1 ]; then
        [ -f hiss.wav ] || hiss "$(length "$in-44.wav")" hiss.wav
        sox -m -v 1 d.wav -v 1 hiss.wav -b 16 "$out"
    else
        mv d.wav "$out"
    fi
}
# rec.wav: a.wav spoilt at RATE, FROM for SECONDS at DB, with hiss unless HISS is 0.
spoilt() { spoil "$1" a.wav rec.wav "$2" "$3" "$4" "${5:-1}"; }

# rec.wav: tape b's recording started over tape a's, at payload byte BYTE
# (fractions included) of A.
over() { sox "|sox $1 -p trim 0 $(byte_time "$3")" "$2" -b 16 rec.wav; }

# rec.wav: tapes a and b with two seconds of hiss between, as 32-bit floats,
# with one sample of KIND in tape a's body byte 150.
poisoned() {
    at44 a; at44 b; hiss 2 h.wav
    sox a-44.wav h.wav b-44.wav -b 32 -e float s.wav
    degrade poison s.wav rec.wav "$(byte_time 150.4)" "$1"
}

# rec.wav: tape a at 44.1 kHz with white noise SNR dB below the signal's
# power from payload byte BYTE on.
noisy_from() {
    local from rate=44100 gain
    from=$(byte_time "$1")
    sox a.wav -r "$rate" -b 16 s.wav vol 0.2
    sox -n -r "$rate" -b 32 -e float -c 1 n.wav synth "$(awk -v d="$(length s.wav)" -v f="$from" 'BEGIN { print d - f }')" \
        whitenoise vol 0.5 pad "$from" 0
    gain=$(awk -v s="$(rms s.wav)" -v n="$(rms "|sox n.wav -p trim $from")" -v snr="$2" 'BEGIN { print s / n / 10 ^ (snr / 20) }')
    sox -m -v 1 s.wav -v "$gain" n.wav -b 16 rec.wav
}
rms() { command sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }

# rec.wav: stereo, tape a on both channels; the left cut off after three body
# bytes (silence after), the right whole with 30 ms dropouts at two places.
two_channels() {
    at44 a
    sox "|sox a-44.wav -p trim 0 $(byte_time 10.5)" l.wav pad 0 "$(awk -v d="$(length a-44.wav)" -v t="$(byte_time 10.5)" 'BEGIN { print d - t }')"
    degrade dip a-44.wav r1.wav "$(byte_time 100.2)" "$(byte_time 102)" -inf
    degrade dip r1.wav r.wav "$(byte_time 200.2)" "$(byte_time 202)" -inf
    sox -M l.wav r.wav -b 16 rec.wav
}

# rec.wav: tape a at RATE with spans shorter than a byte DB lower (2 to 14 ms,
# each at another point of its byte) every 25 bytes of the body: after each,
# the bytes must be found again on their grid, not wherever a frame fits.
spots() {
    local i from ms=(2 4 6 8 10 12 14) w=a.wav
    if [ "$1" != 8000 ]; then sox a.wav -r "$1" -b 16 s.wav vol 0.5; w=s.wav; fi
    cp "$w" d0.wav
    for i in $(seq 0 25); do
        from=$(byte_time "$(awk -v i="$i" 'BEGIN { f = i * 0.37; print 30 + 25 * i + f - int(f) }')")
        degrade dip d0.wav d1.wav "$from" "$(plus "$from" "$(awk -v m="${ms[i % 7]}" 'BEGIN { print m / 1000 }')")" "$2" &&
            mv d1.wav d0.wav
    done
    if [ "$1" = 8000 ]; then mv d0.wav rec.wav; return; fi
    hiss "$(length d0.wav)" hiss.wav
    sox -m -v 1 d0.wav -v 1 hiss.wav -b 16 rec.wav
}

# rec.wav: tape a at 44.1 kHz with faint hiss, DB lower for 10 ms from
# FRACTION bytes into its last byte, and 2.5 s of the recording's hiss after it.
last_byte() {
    local from
    from=$(byte_time "$(awk -v p="$(($(stat -c %s a.lvt) - 10))" -v f="$1" 'BEGIN { print p + f }')")
    sox a.wav -r 44100 -b 16 a-44.wav vol 0.5 pad 0 2.5
    degrade dip a-44.wav d.wav "$from" "$(plus "$from" 0.010)" "$2"
    hiss "$(length d.wav)" hiss.wav
    sox -m -v 1 d.wav -v 1 hiss.wav -b 16 rec.wav
}

# The judge, shared with the cassette matrix: fail, run, spans_of and judge.
. "$(dirname "$0")/matrix_judge.sh"


# Where PLACE lies, as "ending T" or "from T".
place() {
    case $1 in
        pilot-end) echo "ending $(header_time 0)" ;;             # right before the header block
        header-start) echo "from $(plus "$(header_time 0)" -0.005)" ;;
        copies) echo "from $(header_time 1.8)" ;;                # among the first type copies
        copies-late) echo "from $(header_time 6.5)" ;;
        header-bytes) echo "from $(header_time 11.3)" ;;
        header-end) echo "ending $(header_time 16)" ;;           # up to the gap
        gap) echo "from $(plus "$(header_time 16)" 0.5)" ;;
        pilot2-start) echo "from $(plus "$(pilot2_time 0)" -0.005)" ;;
        pilot2-mid) echo "from $(pilot2_time 1200)" ;;
        pilot2-end) echo "ending $(byte_time 7)" ;;              # right before the body
        body-start) echo "from $(byte_time 7)" ;;
        body) echo "from $(byte_time 40.5)" ;;
    esac
}

# sweep RATE PLACE: silence and dips of 8 and 10 dB, 10 to 300 ms long, at
# PLACE of tape a, each a recording of its own. Where only repeated signal
# was hit (the first pilot, and type copies with two or more untouched) the
# tape must read exact; elsewhere honest. Never a lost or phantom tape.
sweep() {
    local rate=$1 align anchor db ms from to expect failed=0 cases=0
    read -r align anchor <<< "$(place "$2")"
    [ -n "$anchor" ] || { echo "no place $2"; exit 2; }
    for db in -inf -8 -10; do
        for ms in 10 20 30 50 300; do
            if [ "$align" = ending ]; then from=$(plus "$anchor" "-0.$(printf %03d "$ms")"); else from=$anchor; fi
            to=$(plus "$from" "0.$(printf %03d "$ms")")
            spoil "$rate" a.wav rec.wav "$from" "0.$(printf %03d "$ms")" "$db"
            # Two copies untouched, and no byte after the copies touched.
            expect=$(awk -v f="$from" -v t="$to" -v h="$(header_time 0)" 'BEGIN {
                for (k = 0; k < 10; ++k) if (h + (k + 1) * 0.0165 <= f || h + k * 0.0165 >= t) ++clean
                print (clean >= 2 && t <= h + 10 * 0.0165) ? "a!" : "a" }')
            rm -f rec*.lvt
            judge "$expect" -- --salvage rec.wav
            cases=$((cases + 1))
            if [ -n "$why" ]; then
                failed=$((failed + 1))
                echo "FAIL: $db dB for $ms ms at $from-$to s ($expect): $why"
                report
            else
                echo "ok: $db dB for $ms ms at $from-$to s ($expect): $(head -n 1 err.txt)"
            fi
            rm -f rec.wav rec*.lvt
        done
    done
    [ "$failed" -eq 0 ] || { echo "FAIL: $failed of $cases cases"; exit 1; }
    echo "ok: $cases cases"
}

# over_sweep RATE BYTE...: tape b started over tape a at each of these points
# inside body byte 200: tape a damaged with that byte listed, tape b clean.
over_sweep() {
    local rate=$1 at failed=0 first=a.wav second=b.wav
    shift
    if [ "$rate" != 8000 ]; then at44 a; at44 b; first=a-44.wav; second=b-44.wav; fi
    for at in "$@"; do
        over "$first" "$second" "$at"
        rm -f rec-1.lvt rec-2.lvt rec.lvt
        judge 'a~@209' 'b!' -- --salvage rec.wav
        if [ -n "$why" ]; then failed=$((failed + 1)); echo "FAIL: at byte $at: $why"; report
        else echo "ok: at byte $at: $(head -n 1 err.txt)"; fi
        rm -f rec-1.lvt rec-2.lvt rec.lvt
    done
    [ "$failed" -eq 0 ] || { echo "FAIL: $failed of $# cases"; exit 1; }
}

# same_report FILE...: each recording judged honest and damaged on its own,
# and all report tape 1 alike: the same offsets and reasons, times within 5 ms.
same_report() {
    local file first='' spans failed=0
    for file in "$@"; do
        judge 'a~' -- --salvage "$file"
        [ -z "$why" ] || { failed=1; echo "FAIL: $file: $why"; report; }
        rm -f "${file%.*}.lvt"
        spans=$(spans_of "$(grep -m1 '^tape 1:' err.txt)")
        echo "$file: $(grep -m1 '^tape 1:' err.txt)"
        if [ -z "$first" ]; then first=$spans; continue; fi
        awk -v a="$first" -v b="$spans" 'function sec(t, p) { split(t, p, ":"); return p[1] * 60 + p[2] }
            BEGIN { n = split(a, x, "\n"); m = split(b, y, "\n"); if (n != m) exit 1
                for (i = 1; i <= n; ++i) { split(x[i], u, " "); split(y[i], v, " ")
                    if (u[1] != v[1] || u[2] != v[2]) exit 1
                    if (substr(x[i], index(x[i], "(")) != substr(y[i], index(y[i], "("))) exit 1
                    if (sec(u[3]) - sec(v[3]) > 0.005 || sec(v[3]) - sec(u[3]) > 0.005) exit 1
                    if (sec(u[4]) - sec(v[4]) > 0.005 || sec(v[4]) - sec(u[4]) > 0.005) exit 1 } }' ||
            { failed=1; echo "FAIL: $file is reported otherwise than $1"; }
    done
    [ "$failed" -eq 0 ] || exit 1
    echo "ok: the same report from $*"
}

if [ "${1:-}" = --list ]; then
    rows | cut -d'|' -f1 | xargs -n 1
    exit 0
fi
if [ $# -ne 4 ]; then
    echo "usage: $0 --list | ROW TPWELL TPDECODE DEGRADE" >&2
    exit 2
fi
row=$1
tpwell=$2
tpdecode=$3
degrade=$4
# For the recipes, which eval sees and shellcheck does not.
# shellcheck disable=SC2034
hello=$(cd "$(dirname "$0")/../examples" && pwd)/hello.lvt
play_row
