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
highpass-after-block | { head -c 10 a.lvt; printf '\312\140\111\212\143\071'; tail -c +17 a.lvt; } > h.lvt; mv h.lvt a.lvt; "$tpwell" a.lvt 0/255 a.wav > /dev/null; sox a.wav -r 44100 -b 16 rec.wav gain -6 highpass 200 lowpass 4000 | exact rec.lvt -- rec.wav
hum-to-the-end      | "$degrade" tape a.lvt 1666 1954 208 && "$tpwell" a.lvt 0/255 a.wav > /dev/null; sox a.wav -r 44100 -b 16 s.wav gain -6; sox -n -r 44100 -b 16 h.wav synth "$(length s.wav)" sine 50 vol 0.4; sox -m s.wav h.wav rec.wav | exact rec.lvt -- rec.wav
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
. "$(dirname "$0")/decode_checks.sh"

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
