#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode listening, with no sound card: ALSA's file plugin reads an infile
# as a capture device (set up through ALSA_CONFIG_PATH), as fast as the file
# gives it, or at the pace a FIFO is written; and streams through pipes and
# FIFOs. Each tape must be written as it ends, exactly, and every ending leave
# complete files and no temporary one.
# Usage: listen_matrix.sh --list
#        listen_matrix.sh ROW TPWELL TPDECODE DEGRADE LISTEN_TOOLS [ALSA_CONF]
set -u
# A run at the end of a pipeline sets status and args for the checks after it.
shopt -s lastpipe

rows() { declare -F | awk '$3 ~ /^row_/ { sub(/^row_/, "", $3); gsub(/_/, "-", $3); print $3 }'; }

rate=44100
frame=4  # bytes of a 16-bit stereo frame
alsa_conf=${6:-/usr/share/alsa/alsa.conf}

sox() { command sox -R -V1 "$@"; }
seconds_of() { awk -v b="$(stat -c %s "$1")" -v r=$rate -v f=$frame 'BEGIN { printf "%.6f", b / r / f }'; }
bytes_at() { awk -v s="$1" -v r=$rate -v f=$frame 'BEGIN { printf "%d", int(s * r + 0.5) * f }'; }
# Where payload byte P of a tape begins, in seconds from the tape's start.
byte_time() { awk -v p="$1" 'BEGIN { printf "%.6f", (44 * p + 30092) * 0.000375 }'; }

# Tape NAME of SIZE payload bytes, and NAME.raw: its recording at 44.1 kHz,
# 16-bit stereo, at half scale.
tape() {
    "$degrade" tape "$1.lvt" "$2" "$(printf '%s' "$1" | cksum | cut -d' ' -f1)" 208 &&
        "$tpwell" "$1.lvt" 0/255 "$1.wav" > /dev/null &&
        sox "$1.wav" -r $rate -b 16 -e signed -c 2 -t raw "$1.raw" vol 0.5
}
quiet() { sox -n -r $rate -b 16 -e signed -c 2 -t raw "$2" trim 0 "$1"; }
# OUT: IN (raw) with SECONDS of silence from FROM seconds on.
dropout() {
    local at length
    at=$(bytes_at "$3")
    length=$(bytes_at "$4")
    { head -c "$at" "$1" && head -c "$length" /dev/zero && tail -c +$((at + length + 1)) "$1"; } > "$2"
}
# Stereo raw from two stereo raws: the left of the first and the right of the second.
channels() {
    sox -M -t raw -r $rate -b 16 -e signed -c 2 "$1" -t raw -r $rate -b 16 -e signed -c 2 "$2" \
        -t raw "$3" remix 1 4
}
# FILE padded with silence to whole blocks of 50 ms, the size tpdecode reads:
# ALSA's file plugin fills a block its infile ends inside with an older one.
whole_blocks() {
    local block=$((rate / 20 * frame)) size
    size=$(stat -c %s "$1")
    head -c $(((block - size % block) % block)) /dev/zero >> "$1"
}
as_wav() { sox -t raw -r $rate -b 16 -e signed -c 2 "$1" "$2"; }

# A test device named tapein reading INFILE.
device() {
    printf '<%s>\npcm.tapein { type file slave.pcm "null" file "/dev/null" infile "%s" format "raw" }\n' \
        "$alsa_conf" "$PWD/$1" > asound.conf
    export ALSA_CONFIG_PATH=$PWD/asound.conf
}

fail() {
    echo "FAIL: $*"
    echo "-- tpdecode ${args[*]}: status $status"
    echo "-- stderr:"; cat err.txt
    exit 1
}

# Every run is bounded, so one that hangs fails.
run() {
    args=("$@")
    timeout 120 "$tpdecode" "$@" > out.txt 2> err.txt
    status=$?
    reports=$(grep -c '^tape [0-9]*:' err.txt)
}

expect_status() { [ "$status" = "$1" ] || fail "status $status, not $1"; }
# Whether PID is still a process this row started, or one of theirs (a
# feeder, the decoder inside script): a process that ended leaves its number
# to others, and a busy machine hands it on within seconds, so a row signals
# no number it has not seen to be its own.
ours() {
    local p=$1 hop stat
    for hop in 1 2 3; do
        stat=$(cat "/proc/$p/stat" 2> /dev/null) || return 1
        stat=${stat##*) }
        p=${stat#* }
        p=${p%% *}
        [ "$p" = "$$" ] && return 0
        [ "$p" -gt 1 ] 2> /dev/null || return 1
    done
    return 1
}
# signal [-SIG] PID...: each PID that is ours.
signal() {
    local sig=-TERM pid
    [[ $1 == -* ]] && { sig=$1; shift; }
    for pid in "$@"; do [ -n "$pid" ] && ours "$pid" && kill "$sig" "$pid" 2> /dev/null; done
    return 0
}
same() { cmp -s "$1" "$2" || fail "$1 is not $2"; }
# The folder holds exactly these files besides the fixtures and the runs'
# own: no temporary file is left.
only() {
    local got want
    got=$(comm -13 .fixtures <(listing) | grep -v -e '^out.txt$' -e '^err.txt$' -e '\.raw$' | xargs)
    want=$(printf '%s\n' "$@" | sort | xargs)
    [ "$got" = "$want" ] || fail "the files written are '$got', not '$want'"
}
listing() { find . -maxdepth 1 ! -type d ! -name .fixtures -printf '%f\n' | sort; }
reported_ok() { grep -Eq "^tape $1: .*, ok$" err.txt || fail "no clean report line for tape $1"; }
reported_damaged() { grep -Eq "^tape $1: .*damaged: " err.txt || fail "tape $1 is not reported damaged"; }
fixtures_done() { listing > .fixtures; }
# Waits at most a minute for FILE to be there.
await() {
    local i
    for ((i = 0; i < 600; ++i)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
# Waits at most ten seconds for process PID to end.
gone() {
    local i
    for ((i = 0; i < 100; ++i)); do
        ours "$1" || return 0
        sleep 0.1
    done
    return 1
}

# The rows for pipes and FIFOs.
. "$(dirname "$0")/listen_pipes.sh"

# Two tapes on a side, both channels alike; the default name, numbered from 1.
row_device_two_tapes() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2 s2.raw && cat s1.raw a.raw s2.raw b.raw s2.raw > in.raw
    device in.raw
    fixtures_done
    run -v --listen=tapein --seconds "$(seconds_of in.raw)"
    expect_status 0
    [ "$reports" = 2 ] || fail "$reports report lines"
    reported_ok 1
    reported_ok 2
    grep -q "^tpdecode: listening to 'tapein': 44100 Hz, 16-bit, 2 channels$" err.txt || fail "no verbose line"
    grep -q "^tpdecode: wrote 'tape-2.lvt'$" err.txt || fail "no line for the file written"
    same tape-1.lvt a.lvt
    same tape-2.lvt b.lvt
    only tape-1.lvt tape-2.lvt
    # --cycles streams the first channel's half-cycles: within the tapes, the
    # rows of the same samples read from a file.
    rm tape-*.lvt && fixtures_done
    run -l --listen=tapein --seconds "$(seconds_of in.raw)" --cycles c.csv
    expect_status 0
    as_wav in.raw in.wav
    "$tpdecode" -l --cycles - in.wav 2> /dev/null | awk -F, '$5 != ""' > want.csv
    [ "$(wc -l < want.csv)" -gt 1000 ] || fail "no rows within the tapes from the file"
    awk -F, '$5 != ""' c.csv | cmp -s - want.csv || fail "the half-cycles within the tapes differ from the file's"
    only c.csv in.wav want.csv
}

# Each tape damaged in another channel: each is taken from the channel that
# reads it whole, never one channel for the side.
row_device_channel_per_tape() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2 s2.raw
    dropout a.raw a-lost.raw "$(byte_time 30.2)" 0.05 && dropout b.raw b-lost.raw "$(byte_time 50.2)" 0.05
    cat s1.raw a-lost.raw s2.raw b.raw s2.raw > left.raw && cat s1.raw a.raw s2.raw b-lost.raw s2.raw > right.raw
    channels left.raw right.raw in.raw
    device in.raw
    fixtures_done
    run --listen=tapein --seconds "$(seconds_of in.raw)" side.lvt
    expect_status 0
    [ "$reports" = 2 ] || fail "$reports report lines"
    same side-1.lvt a.lvt
    same side-2.lvt b.lvt
    only side-1.lvt side-2.lvt
    # The channel given is the only one read.
    rm side-*.lvt && fixtures_done
    run --listen=tapein --seconds "$(seconds_of in.raw)" -c left side.lvt
    expect_status 1
    reported_damaged 1
    reported_ok 2
    only side-2.lvt
    run --listen=tapein --seconds 1 -c 3 side.lvt
    expect_status 2
    grep -q "there is no channel 3" err.txt || fail "no word of the missing channel"
}

# One channel silent, the other with a damaged tape: the damaged tape is
# reported, never lost to the silence, which has no damage to count.
row_device_silent_channel() {
    tape a 60 && quiet 1 s1.raw && quiet 2 s2.raw
    dropout a.raw a-lost.raw "$(byte_time 30.2)" 0.05
    cat s1.raw a-lost.raw s2.raw > right.raw && cat s1.raw a.raw s2.raw | tr -c '\0' '\0' > left.raw
    channels left.raw right.raw in.raw
    device in.raw
    fixtures_done
    run --listen=tapein --seconds "$(seconds_of in.raw)"
    expect_status 1
    [ "$reports" = 1 ] || fail "$reports report lines"
    reported_damaged 1
    grep -q '^  not written: damaged' err.txt || fail "no word that the damaged tape is not written"
    only
}

# Listening stopped by --seconds inside the second tape's body: the first is
# written, the cut one reported and written only with --salvage.
row_device_cut_by_end() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2 s2.raw && cat s1.raw a.raw s2.raw b.raw > in.raw
    device in.raw
    fixtures_done
    local cut
    cut=$(awk -v a="$(seconds_of s1.raw)" -v b="$(seconds_of a.raw)" -v c="$(seconds_of s2.raw)" \
        -v t="$(byte_time 40.5)" 'BEGIN { print a + b + c + t }')
    run --listen=tapein --seconds "$cut"
    expect_status 1
    [ "$reports" = 2 ] || fail "$reports report lines"
    reported_ok 1
    reported_damaged 2
    same tape-1.lvt a.lvt
    only tape-1.lvt
    run --listen=tapein --seconds "$cut" --salvage -f
    expect_status 1
    [ -f tape-2.lvt ] || fail "--salvage did not write the cut tape"
}

# Two takes of one tape, each with a dropout elsewhere: merged when listening ends.
row_device_merge() {
    tape a 60 && quiet 1 s1.raw && quiet 2 s2.raw
    dropout a.raw a1.raw "$(byte_time 20.2)" 0.05 && dropout a.raw a2.raw "$(byte_time 45.2)" 0.05
    cat s1.raw a1.raw s2.raw a2.raw s2.raw > in.raw
    device in.raw
    fixtures_done
    run --listen=tapein --seconds "$(seconds_of in.raw)" --merge
    expect_status 0
    grep -q '^  merged from tapes 1, 2: ' err.txt || fail "no line of the merge"
    same tape-1.lvt a.lvt
    only tape-1.lvt
}

# The whole capture kept: read back by libsndfile, exactly the samples captured.
row_device_record() {
    tape a 60 && quiet 1 s1.raw && quiet 2 s2.raw && cat s1.raw a.raw s2.raw > in.raw
    device in.raw
    local kept=6 bytes extension
    bytes=$(bytes_at $kept)
    head -c "$bytes" in.raw > captured.raw
    for extension in wav flac; do
        fixtures_done
        run --listen=tapein --seconds $kept --record "side.$extension" -l
        expect_status 1
        "$listen_tools" samples "side.$extension" > back.raw || fail "libsndfile cannot read side.$extension"
        cmp -s back.raw captured.raw || fail "side.$extension does not hold the samples captured"
        only "side.$extension"
        # An existing file is kept unless -f.
        run --listen=tapein --seconds 1 --record "side.$extension"
        expect_status 2
        grep -q "cannot write 'side.$extension': it exists already" err.txt || fail "side.$extension replaced"
        cmp -s <("$listen_tools" samples "side.$extension") captured.raw || fail "side.$extension was changed"
    done
}

# The rate asked for with --rate, and a device that does not exist.
row_device_rate_and_missing() {
    rate=48000
    tape a 60 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw > in.raw
    device in.raw
    fixtures_done
    run --listen=tapein --rate 48000 --seconds "$(seconds_of in.raw)" -v
    expect_status 0
    grep -q "'tapein': 48000 Hz" err.txt || fail "not captured at 48000 Hz"
    same tape-1.lvt a.lvt
    rm tape-1.lvt && fixtures_done
    # Options of listening and streams where they mean nothing.
    as_wav in.raw in.wav
    local misused
    for misused in "--rate 48000 in.wav" "--rate 48000 - t.lvt" "--seconds 5 in.wav" "--record r.wav in.wav" \
        "--raw-format 48000:16:2 in.wav" "--raw-format 48000:16:2 --listen=tapein" "--raw-format 48000:16 - t.lvt"; do
        # shellcheck disable=SC2086
        run $misused < /dev/null
        expect_status 2
        grep -q "^Try 'tpdecode --help'" err.txt || fail "$misused: no usage error"
    done
    only in.wav
    run --listen=nosuchdevice --seconds 1
    expect_status 2
    grep -q "^tpdecode: cannot listen to 'nosuchdevice': ." err.txt || fail "no reason for the missing device"
    only in.wav
    # tape-1.lvt is there: refused before listening.
    echo keep > tape-1.lvt
    run --listen=tapein --seconds "$(seconds_of in.raw)"
    expect_status 2
    grep -q "cannot write 'tape-1.lvt': it exists already" err.txt || fail "an existing tape-1.lvt not refused"
    [ "$(cat tape-1.lvt)" = keep ] || fail "tape-1.lvt was replaced"
}

# A FIFO as the device's infile, written at the pace of real time, under a
# terminal: the status line shows the level, then SIGINT after the first tape
# has ended ends listening with that tape written and reported, the capture
# kept whole, and no temporary file.
row_paced_sigint_status() {
    tape a 20 && quiet 2 s2.raw && cat s2.raw a.raw s2.raw s2.raw s2.raw s2.raw > in.raw
    mkfifo fifo
    device fifo
    fixtures_done
    # tpdecode reads 50 ms at a time.
    "$listen_tools" feed in.raw fifo $((rate * frame)) $((rate / 20 * frame)) > /dev/null 2> feed.txt &
    local feeder=$!
    args=(--listen=tapein --record side.wav)
    # Job control, so that the run in the background does not ignore SIGINT.
    set -m
    script -qec "echo \$\$ > pid; exec '$tpdecode' ${args[*]}" /dev/null > tty.txt 2>&1 < /dev/null &
    local terminal=$!
    set +m
    await tape-1.lvt || { signal "$feeder" "$(cat pid)"; fail "no tape-1.lvt while listening"; }
    signal -INT "$(cat pid)"
    gone "$(cat pid)"
    wait "$terminal"
    status=$?
    signal "$feeder"
    tr '\r' '\n' < tty.txt | sed 's/\x1b\[K//g' > err.txt
    expect_status 0
    [ "$(grep -c '^tape [0-9]*:' err.txt)" = 1 ] || fail "not one report line"
    reported_ok 1
    same tape-1.lvt a.lvt
    # Silence before the tape (dithered by sox), then the tape at half scale,
    # a little over with the resampling.
    grep -Eq '^00:00:0[01] \[-+\] +-(inf|[0-9.]+) dBFS  too quiet  searching  tapes: 0$' err.txt ||
        fail "no status line for the silence"
    grep -Eq '^00:00:[01][0-9] \[#{17,19}-*\] +-[2-6]\.[0-9] dBFS  (pilot|header|gap|body)  tapes: 0$' err.txt ||
        fail "no status line for the tape"
    grep -Eq '^00:00:[0-9]{2} \[-+\] .*  tapes: 1$' err.txt || fail "no status line after the tape"
    "$listen_tools" samples side.wav > back.raw || fail "the capture kept is not readable"
    [ "$(stat -c %s back.raw)" -ge "$(bytes_at "$(seconds_of s2.raw)")" ] || fail "the capture kept is short"
    cmp -s back.raw <(head -c "$(stat -c %s back.raw)" in.raw) || fail "the capture kept is not the samples"
    only side.wav tape-1.lvt pid tty.txt feed.txt
}

# The status line only on a terminal, and never with -q.
row_status_line_where() {
    tape a 20 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw > in.raw
    device in.raw
    script -qec "'$tpdecode' -q --listen=tapein --seconds 14" /dev/null > tty.txt 2>&1 < /dev/null
    ! grep -q "dBFS" tty.txt || fail "-q showed the status line"
    script -qec "'$tpdecode' --listen=tapein -f --seconds 14" /dev/null > tty.txt 2>&1 < /dev/null
    grep -q "dBFS" tty.txt || fail "no status line on a terminal"
    run --listen=tapein -f --seconds 14
    expect_status 0
    ! grep -q $'[\r\033]' err.txt || fail "a status line where standard error is no terminal"
}

# A FIFO as the device's infile whose writer stops after the first tape: the
# device's read waits on, so a first SIGINT cannot end listening; a second
# quits at once, with the tape written and the capture kept readable.
row_paced_second_sigint() {
    tape a 20 && quiet 2 s2.raw && cat s2.raw a.raw s2.raw > in.raw && whole_blocks in.raw
    mkfifo fifo
    device fifo
    fixtures_done
    "$listen_tools" feed in.raw fifo $((rate * frame * 4)) $((rate / 20 * frame)) "$(stat -c %s in.raw)" never \
        > /dev/null 2> feed.txt &
    local feeder=$! decoder
    set -m
    "$tpdecode" --listen=tapein --record side.wav 2> err.txt &
    decoder=$!
    set +m
    await tape-1.lvt || { signal $feeder $decoder; fail "no tape-1.lvt while listening"; }
    sleep 0.5
    kill -INT $decoder
    sleep 0.5
    kill -INT $decoder
    wait $decoder
    status=$?
    signal $feeder
    expect_status 130
    same tape-1.lvt a.lvt
    "$listen_tools" samples side.wav > back.raw || fail "the capture kept is not readable"
    cmp -s back.raw in.raw || fail "the capture kept is not every sample captured"
    # Its header tells its length, which readers less forgiving than libsndfile go by.
    [ "$(command sox --i -s side.wav)" = $(($(stat -c %s in.raw) / frame)) ] || fail "side.wav's header is not up to date"
    only side.wav tape-1.lvt feed.txt
}

# An ALSA device that runs over after every recovery: given up after a few
# recoveries with ALSA's reason, status 2, at once; a device that offers only
# 24 bits packed in three bytes is read.
row_device_overrun_forever() {
    [ -n "$overrun_pcm" ] || { echo "no overrun device"; return; }
    printf '<%s>\npcm_type.overrun { lib "%s" }\npcm.overrun { type overrun }\n' "$alsa_conf" "$overrun_pcm" > asound.conf
    export ALSA_CONFIG_PATH=$PWD/asound.conf
    fixtures_done
    run --listen=overrun t.lvt
    expect_status 2
    grep -q "^tpdecode: cannot listen to 'overrun': Broken pipe$" err.txt || fail "not given up with ALSA's reason"
    only
}

# A device of only S24_3LE, and one that gives another rate than asked for:
# read, and decoded at the rate it gives.
row_device_formats() {
    [ -n "$overrun_pcm" ] || { echo "no test device"; return; }
    tape a 20 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw > in.raw
    sox -t raw -r $rate -b 16 -e signed -c 2 in.raw -t raw -b 24 -e signed in24.raw
    sox -t raw -r $rate -b 16 -e signed -c 2 in.raw -t raw -r 48000 in48.raw
    printf '<%s>\npcm_type.overrun { lib "%s" }\n' "$alsa_conf" "$overrun_pcm" > asound.conf
    printf 'pcm.packed { type overrun infile "%s" format "S24_3LE" }\n' "$PWD/in24.raw" >> asound.conf
    printf 'pcm.fixed { type overrun infile "%s" rate 48000 }\n' "$PWD/in48.raw" >> asound.conf
    export ALSA_CONFIG_PATH=$PWD/asound.conf
    fixtures_done
    run -v --listen=packed --seconds "$(seconds_of in.raw)" t.lvt
    expect_status 0
    grep -q "'packed': 44100 Hz, 24-bit, 2 channels" err.txt || fail "not read as 24 bits"
    same t-1.lvt a.lvt
    rm t-1.lvt
    run -v --listen=fixed --rate 44100 --seconds "$(seconds_of in.raw)" t.lvt
    expect_status 0
    grep -q "'fixed': 48000 Hz" err.txt || fail "not decoded at the rate the device gives"
    same t-1.lvt a.lvt
    only t-1.lvt
}

# A stalled device's stream under a terminal: the first SIGINT says at once
# that listening is finishing, and the second, which quits, clears the line,
# so that the shell's prompt does not run into it.
row_paced_stalled_status() {
    tape a 20 && quiet 2 s2.raw && cat s2.raw a.raw s2.raw > in.raw && whole_blocks in.raw
    mkfifo fifo
    device fifo
    fixtures_done
    timeout 120 "$listen_tools" feed in.raw fifo $((rate * frame * 4)) $((rate / 20 * frame)) "$(stat -c %s in.raw)" \
        never > /dev/null 2> feed.txt &
    started+=($!)
    set -m
    script -qec "echo \$\$ > pid; exec '$tpdecode' --listen=tapein" /dev/null > tty.txt 2>&1 < /dev/null &
    local terminal=$!
    set +m
    started+=("$terminal")
    await tape-1.lvt || fail "no tape-1.lvt while listening"
    sleep 0.5
    signal -INT "$(cat pid)"
    sleep 0.5
    tr '\r' '\n' < tty.txt | grep -q '  finishing  tapes: 1$' || fail "the first SIGINT did not say it is finishing"
    signal -INT "$(cat pid)"
    gone "$(cat pid)" || fail "the second SIGINT did not end the run"
    wait "$terminal"
    # The last thing on the terminal takes the line away.
    [ "$(tail -c 4 tty.txt | od -An -tx1 | tr -d ' \n')" = 0d1b5b4b ] || fail "the status line is left on screen"
    same tape-1.lvt a.lvt
}

if [ "${1:-}" = --list ]; then
    rows
    exit 0
fi
[ $# -ge 5 ] || { echo "usage: $0 --list | ROW TPWELL TPDECODE DEGRADE LISTEN_TOOLS [ALSA_CONF]" >&2; exit 2; }
row=$1 tpwell=$2 tpdecode=$3 degrade=$4 listen_tools=$5 failwrite=${7:-} overrun_pcm=${8:-}
function_name=row_${row//-/_}
declare -F "$function_name" > /dev/null || { echo "no row $row" >&2; exit 2; }
work=$(mktemp -d)
# Every process a row starts in the background ends with the test, however it
# ends: those started, and the children whose numbers they left in the folder.
started=()
finish() {
    local child
    signal "${started[@]}" $(jobs -p)
    for child in "$work"/pid "$work"/feeder; do [ -s "$child" ] && signal "$(cat "$child")"; done
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT
trap 'exit 2' INT TERM HUP
echo "$work"
cd "$work" || exit 1
status=0 args=()
"$function_name"
echo "ok: $row"
