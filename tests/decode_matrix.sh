#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode against recordings as real decks and sound cards make them: tpwell's
# output of a seeded tape, degraded by sox (and tests/degrade where sox cannot),
# must decode to exactly the tape, and damage must be reported, never written.
# Usage: decode_matrix.sh --list
#        decode_matrix.sh ROW TPWELL TPDECODE DEGRADE
set -u

# One row a condition: its name | how rec.* is made from a.wav and b.wav
# (tpwell's recordings of tapes a and b, 8000 Hz 8-bit) | what must come of it.
# The checks: exact and tapes name the files that must hold tapes a and b, then
# tpdecode's arguments after "--"; damaged, salvaged and refused take the
# status and arguments, and cycles the CSV (- for standard output). Variables a
# recipe may set: lead (seconds before tape a starts) or starts (a list, for
# several tapes); speed and slack (the speed tpdecode must measure and how far
# off it may be, in %); from and to (the damaged span, in seconds) and
# lost_first and lost_last (the image offsets it may cost); taken (the first
# pilot's halves lost to what comes before it: silence is as low as its first
# half, and where a resampled file starts, its first half is cut short).
rows() {
    cat <<'EOF'
rate-8000           | cp a.wav rec.wav                                      | exact rec.lvt -- rec.wav
rate-11025          | sox a.wav -r 11025 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-16000          | sox a.wav -r 16000 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-22050          | sox a.wav -r 22050 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-32000          | sox a.wav -r 32000 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-44100          | sox a.wav -r 44100 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-48000          | sox a.wav -r 48000 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-88200          | sox a.wav -r 88200 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-96000          | sox a.wav -r 96000 -b 16 rec.wav                      | exact rec.lvt -- rec.wav
rate-192000         | sox a.wav -r 192000 -b 16 rec.wav                     | exact rec.lvt -- rec.wav
bits-8              | sox a.wav -r 44100 -b 8 rec.wav                       | exact rec.lvt -- rec.wav
bits-24             | sox a.wav -r 48000 -b 24 rec.wav                      | exact rec.lvt -- rec.wav
bits-32             | sox a.wav -r 48000 -b 32 -e signed rec.wav            | exact rec.lvt -- rec.wav
float-32            | sox a.wav -r 48000 -b 32 -e float rec.wav             | exact rec.lvt -- rec.wav
float-64            | sox a.wav -r 48000 -b 64 -e float rec.wav             | exact rec.lvt -- rec.wav
stereo-left         | sox a.wav -r 44100 -b 16 rec.wav remix 1 0            | exact rec.lvt -- rec.wav
stereo-right        | sox a.wav -r 44100 -b 16 rec.wav remix 0 1            | exact rec.lvt -- rec.wav
stereo-both         | sox a.wav -r 44100 -b 16 rec.wav remix 1 1            | exact rec.lvt -- rec.wav
stereo-antiphase    | sox a.wav -r 44100 -b 16 rec.wav remix 1 1v-1         | exact rec.lvt -- rec.wav
stereo-right-hiss   | at44 a; hiss "$(length a-44.wav)" h.wav; sox -M h.wav a-44.wav rec.wav | exact rec.lvt -- rec.wav
channel-right       | sox a.wav -r 44100 -b 16 rec.wav remix 0 1            | exact rec.lvt -- -c right rec.wav
channel-2           | sox a.wav -r 44100 -b 16 rec.wav remix 0 1            | exact rec.lvt -- --channel 2 rec.wav
channel-left-empty  | sox a.wav -r 44100 -b 16 rec.wav remix 0 1            | refused 1 -- --channel=left rec.wav
flac-16             | sox a.wav -r 44100 -b 16 rec.flac                     | exact rec.lvt -- rec.flac
flac-24             | sox a.wav -r 96000 -b 24 rec.flac                     | exact rec.lvt -- rec.flac
aiff-16             | sox a.wav -r 44100 -b 16 rec.aiff                     | exact rec.lvt -- rec.aiff
aiff-8              | sox a.wav -r 22050 -b 8 rec.aiff                      | exact rec.lvt -- rec.aiff
ogg                 | sox a.wav -r 44100 rec.ogg                            | exact rec.lvt -- rec.ogg
ogg-lowest          | sox a.wav -r 44100 -C -1 rec.ogg                      | exact rec.lvt -- rec.ogg
inverted-vol        | sox a.wav -r 44100 -b 16 rec.wav vol -1               | exact rec.lvt -- rec.wav
inverted-levels     | tape a 255/0; cp a.wav rec.wav                        | exact rec.lvt -- rec.wav
levels-120-136      | tape a 120/136; cp a.wav rec.wav                      | exact rec.lvt -- rec.wav
dc-third            | sox a.wav -b 16 rec.wav rate 44100 gain -6 dcshift 0.33 | exact rec.lvt -- rec.wav
dc-third-quiet      | sox a.wav -b 16 rec.wav rate 44100 gain -20 dcshift 0.33 | exact rec.lvt -- rec.wav
clipped-12db        | sox a.wav -b 16 rec.wav rate 44100 gain 12            | exact rec.lvt -- rec.wav
level-20db          | sox a.wav -b 16 rec.wav rate 44100 gain -20           | exact rec.lvt -- rec.wav
level-40db          | sox a.wav -b 16 rec.wav rate 44100 gain -40           | exact rec.lvt -- rec.wav
highpass-300        | sox a.wav -b 16 rec.wav rate 44100 gain -6 highpass 300 | exact rec.lvt -- rec.wav
highpass-1pole-300  | sox a.wav -b 16 rec.wav rate 44100 gain -6 highpass -1 300 | exact rec.lvt -- rec.wav
lowpass-3000        | sox a.wav -b 16 rec.wav rate 44100 gain -6 lowpass 3000 | exact rec.lvt -- rec.wav
bandpass-300-3000   | sox a.wav -b 16 rec.wav rate 44100 gain -6 highpass 300 lowpass 3000 | exact rec.lvt -- rec.wav
speed-fast-12       | speed=112; sox a.wav -r 44100 -b 16 rec.wav speed 1.12 | exact rec.lvt -- rec.wav
speed-slow-12       | speed=88; sox a.wav -r 44100 -b 16 rec.wav speed 0.88 | exact rec.lvt -- rec.wav
speed-fast-at-8000  | speed=112; sox a.wav -b 16 rec.wav speed 1.12 rate 8000 | exact rec.lvt -- rec.wav
speed-slow-at-8000  | speed=88; sox a.wav -b 16 rec.wav speed 0.88 rate 8000 | exact rec.lvt -- rec.wav
wow-flutter         | slack=2.5; at44 a; degrade wow a-44.wav rec.wav   | exact rec.lvt -- rec.wav
noise-0db           | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav 0 | exact rec.lvt -- rec.wav
noise-0db-2         | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav 0 60 | exact rec.lvt -- rec.wav
noise-0db-3         | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav 0 120 | exact rec.lvt -- rec.wav
noise-0db-4         | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav 0 180 | exact rec.lvt -- rec.wav
noise-minus-2.5db   | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav -2.5 | honest -- rec.wav
noise-minus-3db     | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav -3 | honest -- rec.wav
noise-minus-3.5db   | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav -3.5 | honest -- rec.wav
noise-minus-4db     | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav -4 | honest -- rec.wav
noise-minus-5db     | sox a.wav -r 44100 -b 16 s.wav vol 0.2; noisy s.wav rec.wav -5 | honest -- rec.wav
worn-deck           | speed=94 slack=2.5; sox a.wav -r 44100 -b 32 -e float s.wav speed 0.94 highpass -1 300 lowpass 3000 vol 0.25; degrade wow s.wav w.wav; noisy w.wav rec.wav 6 | exact rec.lvt -- rec.wav
hiss-around         | lead=2.5; at44 a; hiss 2.5 h1.wav; hiss 4 h2.wav; sox h1.wav a-44.wav h2.wav rec.wav | exact rec.lvt -- rec.wav
silence-around      | lead=3; at44 a; quiet 3 q1.wav; quiet 3 q2.wav; sox q1.wav a-44.wav q2.wav rec.wav | exact rec.lvt -- rec.wav
two-hiss-between    | at44 a; at44 b; hiss 1 h1.wav; hiss 3 h2.wav; hiss 2 h3.wav; sox h1.wav a-44.wav h2.wav b-44.wav h3.wav side.wav; starts="1 $(total h1.wav a-44.wav h2.wav)" | tapes a:side-1.lvt b:side-2.lvt -- side.wav
two-silence-between | at44 a; at44 b; quiet 2 q.wav; sox a-44.wav q.wav b-44.wav side.wav; starts="0 $(total a-44.wav q.wav)" | tapes a:side-1.lvt b:side-2.lvt -- side.wav
two-second-of-hiss  | at44 a; at44 b; hiss 1 h.wav; sox a-44.wav h.wav b-44.wav side.wav; starts="0 $(total a-44.wav h.wav)" | tapes a:side-1.lvt b:side-2.lvt -- side.wav
two-second-of-quiet | at44 a; at44 b; quiet 1 q.wav; sox a-44.wav q.wav b-44.wav side.wav; starts="0 $(total a-44.wav q.wav)" | tapes a:side-1.lvt b:side-2.lvt -- side.wav
two-back-to-back    | sox a.wav b.wav side.wav; from=$(byte_time "$(($(stat -c %s a.lvt) - 10))"); to=$(length a.wav) | damaged 1 side-2.lvt -- side.wav
two-named           | sox -n -r 8000 -b 8 -c 1 q.wav trim 0 0.5; sox a.wav q.wav b.wav side.wav; starts="0 $(total a.wav q.wav)" | tapes a:out-1.tap b:out-2.tap -- side.wav out.tap
three-takes         | at44 a; at44 b; hiss 2 h.wav; sox a-44.wav h.wav b-44.wav h.wav a-44.wav side.wav; starts="0 $(total a-44.wav h.wav) $(total a-44.wav h.wav b-44.wav h.wav)" | tapes a:side-1.lvt b:side-2.lvt a:side-3.lvt -- side.wav
smallest-tape       | tape a 0/255 7; cp a.wav rec.wav                      | exact rec.lvt -- rec.wav
type-unknown        | tape a 0/255 400 0x5A; cp a.wav rec.wav               | exact rec.lvt -- rec.wav
name-no-extension   | mkdir old.d; cp a.wav old.d/rec                       | exact old.d/rec.lvt -- old.d/rec
name-given          | mkdir out; cp a.wav rec.wav                           | exact out/a.lvt -- rec.wav out/a.lvt
verbose             | cp a.wav rec.wav                                      | exact rec.lvt -- -v rec.wav
quiet               | cp a.wav rec.wav                                      | exact rec.lvt -- --quiet rec.wav
list                | cp a.wav rec.wav                                      | listed -- -l rec.wav
progress            | sox a.wav -r 44100 -b 16 rec.wav                      | terminal rec.lvt -- rec.wav
force-replaces      | cp a.wav rec.wav; head -c 20 a.lvt > rec.lvt          | exact rec.lvt -- --force rec.wav
output-exists       | cp a.wav rec.wav; echo old > rec.lvt                  | refused 2 -- rec.wav
output-exists-two   | sox a.wav b.wav side.wav; echo old > side-2.lvt       | refused 2 -- side.wav
output-unwritable   | cp a.wav rec.wav                                      | refused 2 -- rec.wav no/such/folder/rec.lvt
force-onto-recording | cp a.wav rec.wav                                     | refused 2 -- --force rec.wav rec.wav
force-onto-link     | cp a.wav rec.wav; ln rec.wav same.wav                 | refused 2 -- --force rec.wav same.wav
cycles-file         | at44 a; quiet 1 q.wav; sox q.wav a-44.wav rec.wav; lead=1 taken=1 | cycles rec.csv -- -l --cycles=rec.csv rec.wav
cycles-output       | cp a.wav rec.wav                                      | cycles - -- -l --cycles=- rec.wav
cycles-around       | at44 a; quiet 1 q.wav; sox q.wav a-44.wav q.wav rec.wav; lead=1 taken=1 trailing=1 | cycles rec.csv -- -l --cycles=rec.csv rec.wav
cycles-levels       | cp a.wav rec.wav                                      | levels -- -l --cycles=- rec.wav
cycles-levels-inverted | tape a 255/0; cp a.wav rec.wav                     | levels -- -l --cycles=- rec.wav
cycles-resampled    | sox a.wav -r 44100 -b 16 rec.wav; taken=1             | cycles rec.csv -- -l --cycles=rec.csv rec.wav
cycles-replaces     | cp a.wav rec.wav; { echo start_seconds,length_microseconds,level,class,tape,section,offset,bit; head -c 8M /dev/zero; } > rec.csv | cycles rec.csv -- -l --force --cycles=rec.csv rec.wav
cycles-is-recording | cp a.wav rec.wav                                      | refused 2 -- --cycles=rec.wav rec.wav
cycles-is-link      | cp a.wav rec.wav; ln rec.wav same.wav                 | refused 2 -- --cycles=same.wav rec.wav
cycles-unwritable   | cp a.wav rec.wav                                      | refused 2 -- --cycles=no/such/rec.csv rec.wav
cycles-unreadable   | echo 'not a recording' > rec.wav                      | unreadable rec.wav -- --cycles=rec.csv rec.wav
cycles-tape-exists  | cp a.wav rec.wav; echo old > rec.lvt                  | refused 2 -- --cycles=rec.csv rec.wav
cycles-full         | cp a.wav rec.wav; ln -s /dev/full full.csv            | unwritten full.csv -- -l --cycles=full.csv rec.wav
cycles-output-full  | cp a.wav rec.wav                                      | unwritten - -- -l --cycles=- rec.wav
dropout             | dropout_in_body 0                                     | damaged 1 -- rec.wav
dropout-quiet       | dropout_in_body 0                                     | damaged 1 -- -q rec.wav
dropout-salvage     | dropout_in_body 0                                     | salvaged rec.lvt -- --salvage rec.wav
long-dropout-wow    | dropout_in_body 0 150.3 190.6; mv rec.wav d.wav; degrade wow d.wav rec.wav | salvaged rec.lvt -- --salvage rec.wav
long-dropout-slow   | dropout_in_body 0 150.3 190.6; sox rec.wav d.wav speed 0.9; mv d.wav rec.wav; later 0 0.9 | salvaged rec.lvt -- --salvage rec.wav
long-dropout-fast   | dropout_in_body 0 150.3 190.6; sox rec.wav d.wav speed 1.1; mv d.wav rec.wav; later 0 1.1 | salvaged rec.lvt -- --salvage rec.wav
noise-burst         | dropout_in_body 0.8                                   | damaged 1 -- rec.wav
noise-burst-salvage | dropout_in_body 0.8                                   | salvaged rec.lvt -- --salvage rec.wav
two-second-damaged  | dropout_in_body 0; at44 b; quiet 0.5 q.wav; sox b-44.wav q.wav rec.wav side.wav; later "$(total b-44.wav q.wav)" | damaged 1 side-1.lvt -- side.wav
merge-two-takes     | two_takes 150.3 152.8 250.5 253                       | merged a:rec.lvt:1,2 -- --merge rec.wav
merge-unmerged      | two_takes 150.3 152.8 250.5 253                       | damaged_takes 2 -- rec.wav
merge-quiet         | two_takes 150.3 152.8 250.5 253                       | merged a:rec.lvt:1,2 -- --merge -q rec.wav
merge-named         | two_takes 150.3 152.8 250.5 253; mkdir out            | merged a:out/a.lvt:1,2 -- --merge rec.wav out/a.lvt
merge-list          | two_takes 150.3 152.8 250.5 253                       | merged a::1,2 -- --merge --list rec.wav
merge-same-place    | two_takes 150.3 152.8 150.3 152.8                     | merge_lost -- --merge rec.wav
merge-same-salvage  | two_takes 150.3 152.8 150.3 152.8                     | salvaged rec.lvt -- --merge --salvage rec.wav
merge-worn-deck     | two_takes 150.3 152.8 250.5 253; sox rec.wav -b 32 -e float s.wav speed 0.94 highpass -1 300 lowpass 3000 vol 0.25; degrade wow s.wav w.wav; noisy w.wav worn.wav 6 | merged a:worn.lvt:1,2 -- --merge worn.wav
merge-two-tapes     | at44 a; at44 b; hiss 2 h.wav; sox a-44.wav h.wav b-44.wav h.wav a-44.wav side.wav | merged a:side-1.lvt:1,3 b:side-2.lvt:2 -- --merge side.wav
merge-other-tape    | two_takes 150.3 152.8 250.5 253; at44 b; quiet 0.5 q.wav; sox rec.wav q.wav b-44.wav side.wav | merged a:side-1.lvt:1,2 b:side-3.lvt:3 -- --merge side.wav
merge-other-unmerged | two_takes 150.3 152.8 250.5 253; at44 b; sox rec.wav b-44.wav side.wav | damaged_takes 2 side-3.lvt -- side.wav
merge-conflict      | revised 200; sox a-44.wav h.wav c-44.wav rec.wav      | conflict 200 -- --merge rec.wav
merge-conflict-salvage | revised 200; sox a-44.wav h.wav c-44.wav rec.wav   | conflict 200 rec.lvt -- --merge --salvage rec.wav
cut-in-body         | at44 a; to=$(byte_time 200.4); from=$(byte_time 200); sox a-44.wav rec.wav trim 0 "$to" | damaged 1 -- rec.wav
cut-in-header       | at44 a; to=$(header_time 12.5); from=$(header_time 12); sox a-44.wav rec.wav trim 0 "$to" | damaged 1 -- rec.wav
only-hiss           | hiss 20 rec.wav                                       | refused 1 -- rec.wav
only-silence        | quiet 20 rec.wav                                      | refused 1 -- rec.wav
empty-recording     | sox -n -r 44100 -b 16 -c 1 rec.wav trim 0 0           | refused 1 -- rec.wav
flat-signal         | tape a 128/128; cp a.wav rec.wav                      | refused 1 -- rec.wav
text-named-wav      | echo 'not a recording' > rec.wav                      | unreadable rec.wav -- rec.wav
missing-recording   | :                                                     | unreadable none.wav -- none.wav
unknown-option      | cp a.wav rec.wav                                      | refused 2 -- --bogus rec.wav
channel-word        | cp a.wav rec.wav                                      | refused 2 -- --channel middle rec.wav
channel-zero        | cp a.wav rec.wav                                      | refused 2 -- -c 0 rec.wav
channel-beyond      | sox a.wav -r 44100 -b 16 rec.wav remix 1 0            | refused 2 -- -c 3 rec.wav
channel-missing     | cp a.wav rec.wav                                      | refused 2 -- rec.wav -c
no-recording        | :                                                     | refused 2 --
three-arguments     | cp a.wav rec.wav                                      | refused 2 -- rec.wav a.lvt b.lvt
help                | :                                                     | informs -- --help
version             | :                                                     | informs -- --version
EOF
}

. "$(dirname "$0")/matrix_tapes.sh"
at44() { sox "$1.wav" -r 44100 -b 16 "$1-44.wav"; }
hiss() { sox -n -r 44100 -b 16 -c 1 "$2" synth "$1" whitenoise vol 0.03; }
quiet() { sox -n -r 44100 -b 16 -c 1 "$2" trim 0 "$1"; }
rms() { command sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
degrade() { "$degrade" "$@"; }
total() { awk -v l="$(command sox --i -D "$@")" 'BEGIN { n = split(l, d, "\n"); for (i = 1; i <= n; ++i) s += d[i]; print s }'; }
# The damaged span moves on by SECONDS, after the recording was played SPEED times as fast.
later() {
    from=$(awk -v t="$from" -v s="$1" -v v="${2:-1}" 'BEGIN { printf "%.6f", t / v + s }')
    to=$(awk -v t="$to" -v s="$1" -v v="${2:-1}" 'BEGIN { printf "%.6f", t / v + s }')
}
# White noise over the whole band, mixed in at SNR dB below the signal's
# measured power; SKIP seconds into sox's (repeatable) noise, for another stretch.
noisy() {
    local rate skip=${4:-0}
    rate=$(command sox --i -r "$1")
    sox -n -r "$rate" -b 32 -e float -c 1 n.wav synth "$(awk -v d="$(length "$1")" -v s="$skip" 'BEGIN { print d + s }')" \
        whitenoise vol 0.5 trim "$skip"
    gain=$(awk -v s="$(rms "$1")" -v n="$(rms n.wav)" -v snr="$3" 'BEGIN { print s / n / 10 ^ (snr / 20) }')
    sox -m -v 1 "$1" -v "$gain" n.wav -b 16 "$2"
}
# rec.wav: tape a at 44.1 kHz with payload bytes FIRST to LAST (fractions
# included; 150.3 to 152.8 by default) silenced (LEVEL 0) or replaced by white
# noise at LEVEL. Sets lost_first and lost_last, the image offsets of the bytes hit.
dropout_in_body() {
    at44 a
    blank rec.wav "$1" "${2:-150.3}" "${3:-152.8}"
}
# OUT: a-44.wav with payload bytes FIRST to LAST blanked at LEVEL, as above.
blank() {
    from=$(byte_time "$3")
    to=$(byte_time "$4")
    lost_first=$(awk -v p="$3" 'BEGIN { printf "%d", int(p) + 9 }')
    lost_last=$(awk -v p="$4" 'BEGIN { printf "%d", int(p) + 9 }')
    local span
    span=$(awk -v f="$from" -v t="$to" 'BEGIN { printf "%.6f", t - f }')
    quiet "$span" q.wav
    if [ "$2" = 0 ]; then cp q.wav n.wav; else sox -n -r 44100 -b 16 -c 1 n.wav synth "$span" whitenoise vol "$2"; fi
    sox "|sox a-44.wav -p trim 0 $from" n.wav "|sox a-44.wav -p trim $to" -b 16 "$1"
}
# rec.wav: two takes of tape a with two seconds of hiss between, the first with
# payload bytes FIRST1 to LAST1 silenced, the second FIRST2 to LAST2; the
# damaged span and lost offsets set are the first take's.
two_takes() {
    at44 a
    blank t2.wav 0 "$3" "$4"
    blank t1.wav 0 "$1" "$2"
    hiss 2 h.wav
    sox t1.wav h.wav t2.wav rec.wav
}
# Sets the byte at OFFSET of FILE to VALUE (0 to 255).
put_byte() { printf "\\$(printf %o "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
# c-44.wav: tape a saved again with its image byte at OFFSET changed, both at
# 44.1 kHz, and h.wav two seconds of hiss to go between: two clean takes that
# disagree on one byte.
revised() {
    local byte
    at44 a
    cp a.lvt c.lvt
    byte=$(od -An -tu1 -j "$1" -N1 a.lvt)
    put_byte c.lvt "$1" $((byte ^ 0xA5))
    "$tpwell" c.lvt 0/255 c.wav > /dev/null && at44 c
    hiss 2 h.wav
}

fail() {
    echo "FAIL: $*"
    echo "-- tpdecode ${args[*]}: status $status"
    echo "-- stderr:"; cat err.txt
    echo "-- stdout:"; cat out.txt
    exit 1
}

snapshot() { find . -type f ! -name out.txt ! -name err.txt -exec cksum {} + | sort; }

# Runs tpdecode with args; sets status and changed (the files made or altered).
run() {
    args=("$@")
    local before after
    before=$(snapshot)
    "$tpdecode" "$@" > out.txt 2> err.txt
    status=$?
    after=$(snapshot)
    changed=$(comm -3 <(echo "$before") <(echo "$after") | awk '{ print $NF }' | sed 's|^\./||' | sort -u | xargs)
    reports=$(grep -c '^tape [0-9]*:' err.txt)
    if [ "$status" -gt 2 ]; then fail "status $status: a crash, or not a status tpdecode gives"; fi
}

seconds() { awk -F: '{ printf "%.3f", $1 * 60 + $2 }' <<< "$1"; }
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !(a - b <= d && b - a <= d) }'; }

# The report line of tape NAME as tape N, clean, with its times and speed.
check_report() {
    local name=$1 n=$2 start=$3 line size type label pattern
    line=$(grep "^tape $n:" err.txt)
    size=$(($(stat -c %s "$name.lvt") - 9))
    type=$(od -An -tu1 -j9 -N1 "$name.lvt" | tr -d ' ')
    case $type in 208) label=BSAVE ;; 211) label=CSAVE ;; *) label=UNKNOWN ;; esac
    pattern="^tape $n: ([0-9]{2}:[0-9]{2}\.[0-9]{3})-([0-9]{2}:[0-9]{2}\.[0-9]{3}) $label (.*), $((size - 7)) body bytes, speed ([0-9]+\.[0-9])%, ok$"
    [[ $line =~ $pattern ]] || fail "report line of tape $n is not '$pattern'"
    [ "${BASH_REMATCH[3]}" = "$(header_text "$name.lvt")" ] ||
        fail "tape $n: header bytes shown as ${BASH_REMATCH[3]}, expected $(header_text "$name.lvt")"
    local got_start got_end got_speed end
    got_start=$(seconds "${BASH_REMATCH[1]}")
    got_end=$(seconds "${BASH_REMATCH[2]}")
    got_speed=${BASH_REMATCH[4]}
    near "$got_speed" "$speed" "$slack" || fail "tape $n: speed $got_speed%, expected $speed% +-$slack"
    end=$(awk -v s="$start" -v d="$(byte_time "$size")" -v v="$speed" 'BEGIN { print s + d * 100 / v }')
    # The start may be where the pilot was recognised, a little after its first cycle.
    awk -v g="$got_start" -v s="$start" 'BEGIN { exit !(g >= s - 0.05 && g <= s + 0.5) }' ||
        fail "tape $n: start $got_start s, expected $start s (up to 0.5 s later)"
    near "$got_end" "$end" 0.05 || fail "tape $n: end $got_end s, expected $end s"
}

# The six header bytes of IMAGE as the report shows them: runs of printable
# ASCII but the double quote in quotes, every other byte as 0xNN.
header_text() {
    local byte text='' open=''
    for byte in $(od -An -tu1 -j10 -N6 "$1"); do
        if [ "$byte" -ge 32 ] && [ "$byte" -le 126 ] && [ "$byte" -ne 34 ]; then
            [ -n "$open" ] || { text+="${text:+ }\""; open=1; }
            text+=$(printf "\\$(printf %o "$byte")")
        else
            [ -z "$open" ] || { text+='"'; open=''; }
            text+="${text:+ }$(printf '0x%02X' "$byte")"
        fi
    done
    [ -z "$open" ] || text+='"'
    printf '%s' "$text"
}

quiet_run() { for a in "${args[@]}"; do case $a in -q | --quiet) return 0 ;; esac; done; return 1; }
verbose_run() { for a in "${args[@]}"; do case $a in -v | --verbose) return 0 ;; esac; done; return 1; }

# Only the report lines on stderr (and nothing on stdout) unless -v was given.
check_quiet_streams() {
    [ -s out.txt ] && fail "something on standard output"
    if ! verbose_run && [ "$(grep -vc '^tape [0-9]*:' err.txt)" -ne 0 ]; then fail "more than report lines on stderr"; fi
}

# exact OUT -- ARGS: tape a decoded clean into OUT, nothing else written.
exact() {
    local out=$1
    shift 2
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    [ "$changed" = "$out" ] || fail "files written: '$changed', expected '$out'"
    cmp -s a.lvt "$out" || fail "$out differs from the tape: $(cmp a.lvt "$out" 2>&1 | head -1)"
    check_quiet_streams
    if quiet_run; then
        [ "$reports" -eq 0 ] || fail "a clean tape reported under --quiet"
    else
        [ "$reports" -eq 1 ] || fail "$reports report lines, expected 1"
        check_report a 1 "$lead"
    fi
    echo "ok: $(cat err.txt)"
}

# tapes NAME:OUT... -- ARGS: each tape NAME decoded clean into OUT, in that
# order, starting at the times listed in starts.
tapes() {
    local pairs=() outs=() pair n=0 start
    while [ "$1" != -- ]; do pairs+=("$1"); outs+=("${1#*:}"); shift; done
    shift
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    [ "$changed" = "$(printf '%s\n' "${outs[@]}" | sort | xargs)" ] || fail "files written: '$changed', expected '${outs[*]}'"
    check_quiet_streams
    [ "$reports" -eq ${#pairs[@]} ] || fail "$reports report lines, expected ${#pairs[@]}"
    for pair in "${pairs[@]}"; do
        n=$((n + 1))
        cmp -s "${pair%%:*}.lvt" "${pair#*:}" || fail "${pair#*:} differs from tape ${pair%%:*}"
        start=$(cut -d' ' -f"$n" <<< "$starts")
        check_report "${pair%%:*}" "$n" "$start"
    done
    echo "ok: $(cat err.txt)"
}

# terminal OUT -- ARGS: on a terminal, a progress line comes before the report,
# and tape a is written into OUT.
terminal() {
    local out=$1 command
    shift 2
    args=("$@")
    printf -v command ' %q' "$tpdecode" "$@"
    script -qec "$command" /dev/null > err.txt < /dev/null
    status=$?
    : > out.txt
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    cmp -s a.lvt "$out" || fail "$out differs from the tape"
    grep -q $'\r' err.txt || fail "no progress line redrawn in place"
    tr '\r' '\n' < err.txt | grep -qE '^tape 1: .*, ok$' || fail "no report line"
    echo "ok: $(tr '\r' '\n' < err.txt | grep -v '^ *$' | tail -n 2 | xargs)"
}

# listed -- ARGS: tape a reported clean, nothing written.
listed() {
    shift
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    [ -z "$changed" ] || fail "files written: $changed"
    check_quiet_streams
    [ "$reports" -eq 1 ] || fail "$reports report lines, expected 1"
    check_report a 1 "$lead"
    echo "ok: $(cat err.txt)"
}

# refused STATUS -- ARGS: that status and no file written.
refused() {
    local want=$1
    shift 2
    run "$@"
    [ "$status" -eq "$want" ] || fail "status $status, expected $want"
    [ -z "$changed" ] || fail "files written or altered: $changed"
    [ -s out.txt ] && fail "something on standard output"
    if [ "$want" -eq 2 ] && [ ! -s err.txt ]; then fail "no message"; fi
    echo "ok ($status): $(cat err.txt)"
}

# unreadable FILE -- ARGS: status 2, and a message naming FILE with libsndfile's reason.
unreadable() {
    local file=$1 reason
    reason=$("$degrade" why "$file")
    shift 2
    run "$@"
    [ "$status" -eq 2 ] || fail "status $status, expected 2"
    [ -z "$changed" ] || fail "files written: $changed"
    grep -qF "$file" err.txt || fail "the message does not name $file"
    grep -qF "$reason" err.txt || fail "the message does not give libsndfile's reason '$reason'"
    echo "ok: $(cat err.txt)"
}

# unwritten CSV -- ARGS: the half-cycles go to a full device, through the link
# CSV (- for standard output): status 2 with the reason, and the link is
# still there.
unwritten() {
    local csv=$1
    shift 2
    args=("$@")
    if [ "$csv" = - ]; then
        "$tpdecode" "$@" > /dev/full 2> err.txt
    else
        "$tpdecode" "$@" > out.txt 2> err.txt
    fi
    status=$?
    : > out.txt
    [ "$status" -eq 2 ] || fail "status $status, expected 2"
    grep -qF "cannot write '$csv': No space left on device" err.txt || fail "no message with the reason"
    [ "$csv" = - ] || [ -L "$csv" ] || fail "$csv, a link to /dev/full, was taken away"
    echo "ok: $(cat err.txt)"
}

# informs -- ARGS: status 0, some text naming tpdecode, nothing written.
informs() {
    shift
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    [ -z "$changed" ] || fail "files written: $changed"
    grep -q tpdecode out.txt err.txt || fail "no text naming tpdecode"
    echo "ok: $(cat out.txt err.txt | head -n 1)"
}

# cycles CSV -- ARGS: tape a listed clean, and CSV (- for standard output)
# holding the half-cycles of its recording: every row well formed, each
# starting where the one before ended, at the other level; the first pilot's
# 10240 cycles (but those taken), one gap half, the short pilot's cycles but the half the gap
# took, and each body byte in order, 44 units long, with its bits 0 to 7 in
# order.
cycles() {
    local csv=$1 file problem size
    shift 2
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    if [ "$csv" = - ]; then
        file=out.txt
        [ -z "$changed" ] || fail "files written: $changed"
    else
        file=$csv
        [ "$changed" = "$csv" ] || fail "files written: '$changed', expected '$csv'"
    fi
    [ "$reports" -eq 1 ] || fail "$reports report lines, expected 1"
    check_report a 1 "$lead"
    size=$(($(stat -c %s a.lvt) - 9))
    problem=$(awk -F, -v end_offset=$((size + 9)) -v taken="$taken" -v lead="$lead" -v trailing="$trailing" '
        function bad(what) { print what; failed = 1; exit }
        NR == 1 {
            if ($0 != "start_seconds,length_microseconds,level,class,tape,section,offset,bit") bad("header row: " $0)
            next
        }
        NF != 8 || $1 !~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/ || $2 !~ /^[0-9]+$/ || $3 !~ /^(high|low)$/ ||
            $4 !~ /^(short|long|gap|noise|out of tolerance)$/ || $5 !~ /^[0-9]*$/ || $6 !~ /^(|pilot|header|gap|body)$/ ||
            $8 !~ /^[0-7]?$/ { bad("row " NR ": " $0) }
        # Outside a tape both the tape and the section are empty, and so are the offset and bit.
        ($5 == "") != ($6 == "") || ($6 == "" && $7 $8 != "") { bad("row " NR ": read as part of a tape, or not, by halves: " $0) }
        {
            start = $1 * 1e6
            if (NR > 2 && $3 == level) bad("row " NR ": the level does not alternate")
            part = $6 == "" ? "none" : $6
            # Within a section to the rounding of both rows; where the grid is
            # let go or taken up, to a working sample (at 8000 Hz at most).
            slack = part == current ? 2 : 1e6 / 8000
            if (NR > 2 && (start - ended > slack || ended - start > slack))
                bad("row " NR " starts at " $1 ", the row before ended at " ended / 1e6)
            level = $3
            ended = start + $2
            if (part != "none" && $5 != 1) bad("row " NR ": tape " $5 ", expected 1")
            if (part != current) { runs = runs " " part; current = part; count[++parts] = 0 }
            ++count[parts]
            if (part == "body") {
                if ($7 < previous) bad("row " NR ": body offset " $7 " after " previous)
                if ($7 != previous) bit = -1
                previous = $7
                micros[$7] += $2
                # The data bits of a byte come in order, each 0 to 7 written as its digit.
                if ($8 != "") {
                    if ($8 + 0 < bit) bad("row " NR ": bit " $8 " after bit " bit " of offset " $7)
                    bit = $8 + 0
                    bits[$7 "," $8] = 1
                }
            }
        }
        END {
            if (failed) exit
            first = sub(/^ none/, "", runs) + 1
            if (lead > 0 && first != 2) bad("no rows outside the tape before it, in " lead " s of silence")
            if (trailing != "" && !sub(/ none$/, "", runs)) bad("no rows outside the tape after it")
            if (runs != " pilot header gap pilot body") bad("sections" runs ", expected pilot header gap pilot body")
            if (count[first] != 2 * 10240 - taken) bad(count[first] " halves in the first pilot")
            if (count[first + 2] != 1) bad(count[first + 2] " halves in the gap")
            if (count[first + 3] != 2 * 2560 - 1) bad(count[first + 3] " halves in the short pilot")
            for (offset = 16; offset < end_offset; ++offset) {
                if (!(offset in micros)) bad("no half-cycle of body offset " offset)
                for (b = 0; b < 8; ++b)
                    if (!((offset "," b) in bits)) bad("no half-cycle of bit " b " of body offset " offset)
                # The last byte ends where the recording stops, with no change after it.
                if (offset < end_offset - 1 && (micros[offset] < 44 * 375 - 25 || micros[offset] > 44 * 375 + 25))
                    bad("body offset " offset " lasts " micros[offset] " us")
            }
        }' "$file")
    [ -z "$problem" ] || fail "$file: $problem"
    echo "ok: $(($(wc -l < "$file") - 1)) half-cycles; $(cat err.txt)"
}

# levels -- ARGS: the CSV on standard output of rec.wav, tpwell's own 8000 Hz
# 8-bit recording, names each half-cycle's level as the recording has it: the
# sample in its middle is 255 or 0, high or low, whichever level is the
# tape's 1.
levels() {
    shift
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    od -An -tu1 -v -j44 rec.wav | tr -s ' ' '\n' | grep -v '^$' > samples.txt
    problem=$(awk -F, 'NR == FNR { sample[NR - 1] = $1; next }
        FNR > 1 {
            middle = int(($1 + $2 / 2e6) * 8000)
            if (!(middle in sample)) next
            level = sample[middle] > 128 ? "high" : "low"
            if ($3 != level) { print "row " FNR " is " $3 ", its middle sample " sample[middle]; exit }
            ++rows[level]
        }
        END { if (rows["high"] < 1000 || rows["low"] < 1000) print "too few rows of each level" }' samples.txt out.txt)
    [ -z "$problem" ] || fail "$problem"
    echo "ok: $(($(wc -l < out.txt) - 1)) half-cycles; $(cat err.txt)"
}

# The times named after "damaged" must include one within a byte of from..to.
check_damage_time() {
    local line=$1 t
    [ -n "$from" ] || return 0
    for t in $(sed 's/.*damaged//' <<< "$line" | grep -oE '[0-9]{2}:[0-9]{2}\.[0-9]{3}'); do
        awk -v t="$(seconds "$t")" -v f="$from" -v e="$to" 'BEGIN { exit !(t >= f - 0.0165 && t <= e + 0.0165) }' && return 0
    done
    fail "no time within $from..$to s named in: $line"
}

# honest -- ARGS: tape a exact (status 0), or status 1 and no image written but
# tape a: noise may defeat the decoder, never make it write a wrong image.
honest() {
    shift
    run "$@"
    local file
    for file in $changed; do
        cmp -s a.lvt "$file" || fail "$file was written, and it is not the tape"
    done
    case $status in
        0) [ "$changed" = rec.lvt ] || fail "status 0, but the files written are '$changed'" ;;
        1) grep -qE 'damaged|no tape' err.txt || fail "status 1 without a damaged tape or a missing one" ;;
        *) fail "status $status, expected 0 or 1" ;;
    esac
    echo "ok ($status): $(cat err.txt)"
}

# damaged STATUS [CLEAN...] -- ARGS: tape a reported damaged, not written; the
# files named (tape b) are written clean.
damaged() {
    local want=$1 written=() line
    shift
    while [ "$1" != -- ]; do written+=("$1"); shift; done
    shift
    run "$@"
    [ "$status" -eq "$want" ] || fail "status $status, expected $want"
    [ "$changed" = "${written[*]}" ] || fail "files written: '$changed', expected '${written[*]}'"
    [ ${#written[@]} -eq 0 ] || cmp -s b.lvt "${written[0]}" || fail "${written[0]} differs from tape b"
    line=$(grep -E '^tape [0-9]+:.*damaged' err.txt) || fail "no report line says damaged"
    [ "$(wc -l <<< "$line")" -eq 1 ] || fail "more than one damaged tape reported"
    check_damage_time "$line"
    echo "ok: $(cat err.txt)"
}

# merged NAME:OUT:TAKES... -- ARGS: each tape NAME merged from the tapes TAKES
# (numbers, comma-separated) and written clean into OUT (none: nothing
# written); its report line ok, then a line saying which take gave which
# offsets, where every offset from the type byte on comes from one of TAKES.
merged() {
    local entries=() outs=() entry name out takes line merge size
    while [ "$1" != -- ]; do entries+=("$1"); outs+=("$(cut -d: -f2 <<< "$1")"); shift; done
    shift
    run "$@"
    [ "$status" -eq 0 ] || fail "status $status, expected 0"
    [ "$changed" = "$(printf '%s\n' "${outs[@]}" | sort | xargs)" ] || fail "files written: '$changed', expected '${outs[*]}'"
    [ -s out.txt ] && fail "something on standard output"
    if quiet_run; then
        [ -s err.txt ] && fail "clean tapes reported under --quiet"
        echo "ok: nothing reported"
        return 0
    fi
    [ "$reports" -eq ${#entries[@]} ] || fail "$reports report lines, expected ${#entries[@]}"
    for entry in "${entries[@]}"; do
        IFS=: read -r name out takes <<< "$entry"
        [ -z "$out" ] || cmp -s "$name.lvt" "$out" || fail "$out differs from tape $name"
        line=$(grep -A1 "^tape ${takes%%,*}:" err.txt)
        grep -qE "^tape ${takes%%,*}: .*, ok$" <<< "$line" || fail "tape ${takes%%,*} is not reported ok"
        [[ $takes == *,* ]] || continue
        merge=$(sed -n 2p <<< "$line")
        [[ $merge == "  merged from tapes ${takes//,/, }: "* ]] || fail "no line says tape $name was merged from $takes: '$merge'"
        size=$(stat -c %s "$name.lvt")
        # "offsets 9-172 and 186-515 from tape 1; offset 173 from tape 2": each offset once.
        awk -v line="${merge#*: }" -v takes=",$takes," -v size="$size" 'BEGIN {
            n = split(line, part, "; ")
            for (i = 1; i <= n; ++i) {
                if (!match(part[i], / from tape [0-9]+$/)) { print "not a part: " part[i]; exit 1 }
                take = substr(part[i], RSTART + 11)
                if (index(takes, "," take ",") == 0) { print "tape " take " is not a take"; exit 1 }
                ranges = substr(part[i], 1, RSTART - 1)
                sub(/^offsets? /, "", ranges)
                gsub(/ and /, ", ", ranges)
                m = split(ranges, range, ", ")
                for (j = 1; j <= m; ++j) {
                    if (split(range[j], ends, "-") == 1) ends[2] = ends[1]
                    for (o = ends[1] + 0; o <= ends[2] + 0; ++o) ++given[o]
                }
            }
            for (o = 9; o < size; ++o) if (given[o] != 1) { print "offset " o " given " given[o] + 0 " times"; exit 1 }
            for (o in given) if (o + 0 < 9 || o + 0 >= size) { print "offset " o " is not in the image"; exit 1 }
        }' > cover.txt || fail "$(cat cover.txt)"
    done
    [ "$(grep -vcE '^tape [0-9]+:|^  merged from ' err.txt)" -eq 0 ] || fail "more than report lines on stderr"
    echo "ok: $(cat err.txt)"
}

# damaged_takes COUNT [CLEAN] -- ARGS: status 1, COUNT tapes reported damaged
# and not written, none merged; the file named (tape b) is written clean.
damaged_takes() {
    local want=$1 written=''
    shift
    [ "$1" = -- ] || { written=$1; shift; }
    shift
    run "$@"
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    [ "$changed" = "$written" ] || fail "files written: '$changed', expected '$written'"
    [ -z "$written" ] || cmp -s b.lvt "$written" || fail "$written differs from tape b"
    [ "$(grep -cE '^tape [0-9]+:.*damaged' err.txt)" -eq "$want" ] || fail "not $want tapes reported damaged"
    grep -q merged err.txt && fail "a tape was merged"
    echo "ok: $(cat err.txt)"
}

# merge_lost -- ARGS: tape a's two takes merged into one, damaged where both
# lost it (within offsets lost_first to lost_last, at its time in the first
# take), status 1 and nothing written.
merge_lost() {
    local line range
    shift
    run "$@"
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    [ -z "$changed" ] || fail "files written: $changed"
    [ "$reports" -eq 1 ] || fail "$reports report lines, expected 1"
    line=$(grep '^tape 1:' err.txt)
    [[ $line == *damaged:* ]] || fail "the merged tape is not reported damaged"
    grep -q '^  merged from tapes 1, 2: ' err.txt || fail "no line says what was merged"
    for range in $(grep -oE 'offsets? [0-9]+(-[0-9]+)? at' <<< "$line" | grep -oE '[0-9]+(-[0-9]+)?'); do
        [ "${range%-*}" -ge "$lost_first" ] && [ "${range#*-}" -le "$lost_last" ] ||
            fail "offsets $range named, not within $lost_first-$lost_last"
    done
    check_damage_time "$line"
    echo "ok: $(cat err.txt)"
}

# conflict OFFSET [OUT] -- ARGS: tape a's two takes merged into one, damaged at
# OFFSET alone because the takes read it clean but differently, status 1; OUT,
# when named, is tape a with that byte 0x00, and otherwise nothing is written.
conflict() {
    local offset=$1 out='' line
    shift
    [ "$1" = -- ] || { out=$1; shift; }
    shift
    run "$@"
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    [ "$changed" = "$out" ] || fail "files written: '$changed', expected '$out'"
    [ "$reports" -eq 1 ] || fail "$reports report lines, expected 1"
    line=$(grep '^tape 1:' err.txt)
    [[ $line =~ damaged:\ offset\ $offset\ at\ [0-9:.-]+\ \(takes\ disagree\)$ ]] ||
        fail "not damaged at offset $offset alone, as the takes disagree: $line"
    grep -q '^  merged from tapes 1, 2: ' err.txt || fail "no line says what was merged"
    if [ -n "$out" ]; then
        cp a.lvt want.lvt
        put_byte want.lvt "$offset" 0
        cmp -s want.lvt "$out" || fail "$out is not tape a with offset $offset as 0x00"
    fi
    echo "ok: $(cat err.txt)"
}

# salvaged OUT -- ARGS: status 1, OUT as long as tape a, every byte exact except
# those from lost_first to lost_last, which are exact or 0x00.
salvaged() {
    local out=$1 first last
    shift 2
    run "$@"
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    [ "$changed" = "$out" ] || fail "files written: '$changed', expected '$out'"
    [ "$(stat -c %s "$out")" -eq "$(stat -c %s a.lvt)" ] || fail "$out holds $(stat -c %s "$out") bytes, the tape $(stat -c %s a.lvt)"
    grep -qE '^tape 1:.*damaged' err.txt || fail "the report does not say damaged"
    check_damage_time "$(grep '^tape 1:' err.txt)"
    first=$lost_first
    last=$lost_last
    # cmp -l: 1-based offset, then the octal bytes of each file.
    cmp -l a.lvt "$out" | awk -v f="$first" -v l="$last" '
        { o = $1 - 1; if (o < f || o > l) { print "byte " o " outside the damage differs"; bad = 1 }
          else if ($3 != 0) { print "byte " o " in the damage is neither right nor 0x00"; bad = 1 } }
        END { exit bad }' > cmp.txt || fail "$(cat cmp.txt)"
    echo "ok: offsets $first..$last may be lost; lost $(cmp -l a.lvt "$out" | wc -l): $(cat err.txt)"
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
line=$(rows | awk -F'|' -v r="$row" '{ name = $1; gsub(/ /, "", name) } name == r')
[ -n "$line" ] || { echo "no row $row"; exit 2; }
recipe=$(cut -d'|' -f2 <<< "$line")
check=$(cut -d'|' -f3 <<< "$line")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# KEEP=1 keeps the folder, to look at a row's recordings by hand.
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
cd "$work" || exit 1
lead=0 trailing='' starts='' speed=100 slack=1 from='' to='' lost_first='' lost_last='' taken=0
tape a || exit 1
tape b || exit 1
eval "$recipe" || { echo "FAIL: the recording could not be made: $recipe"; exit 1; }
echo "row $row: $recipe"
eval "$check"
