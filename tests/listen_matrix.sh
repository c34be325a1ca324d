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

# A stream through a pipe, WAV and raw, from a writer that holds after the
# first tape until that tape's file is there: it must come while the stream goes on.
row_pipe_slow_writer() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2.5 s2.raw && cat s1.raw a.raw s2.raw b.raw s1.raw > in.raw
    as_wav in.raw in.wav
    local hold
    hold=$(($(stat -c %s s1.raw) + $(stat -c %s a.raw) + $(stat -c %s s2.raw)))
    fixtures_done
    timeout 120 "$listen_tools" feed in.wav - 0 65536 $((hold + 44)) t-1.lvt | "$tpdecode" - t.lvt 2> err.txt
    local codes=("${PIPESTATUS[@]}")
    status=${codes[1]}
    [ "${codes[0]}" = 0 ] || fail "the writer's status ${codes[0]}: the first tape was not written while it held"
    expect_status 0
    same t-1.lvt a.lvt
    same t-2.lvt b.lvt
    rm t-*.lvt
    timeout 120 "$listen_tools" feed in.raw - 0 65536 "$hold" t-1.lvt | "$tpdecode" --raw-format 44100:16:2 - t.lvt 2> err.txt
    codes=("${PIPESTATUS[@]}")
    status=${codes[1]}
    [ "${codes[0]}" = 0 ] || fail "raw: the writer's status ${codes[0]}"
    expect_status 0
    same t-1.lvt a.lvt
    same t-2.lvt b.lvt
    only t-1.lvt t-2.lvt
}

# SIGINT or SIGTERM in a pipe's pause ends the stream as its end would; one
# before listening has begun (the stream's header has not come whole) ends the
# run as it ends any other, leaving nothing.
row_pipe_sigint() {
    tape a 20 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw s1.raw > in.raw
    as_wav in.raw in.wav
    local signal decoder feeder
    for signal in INT TERM; do
        rm -f t-1.lvt feeder && fixtures_done
        set -m
        "$tpdecode" - t.lvt 2> err.txt < <(echo $BASHPID > feeder; exec "$listen_tools" feed in.wav - 0 65536 \
            "$(stat -c %s in.wav)" never) &
        decoder=$!
        set +m
        await t-1.lvt || fail "no t-1.lvt from the pipe"
        kill -$signal $decoder
        wait $decoder
        status=$?
        signal "$(cat feeder)"
        expect_status 0
        reported_ok 1
        same t-1.lvt a.lvt
        only t-1.lvt feeder
    done

    mkfifo fifo
    head -c 10 in.wav > part.wav
    fixtures_done
    "$listen_tools" feed part.wav fifo 0 10 10 never &
    feeder=$!
    set -m
    "$tpdecode" fifo u.lvt 2> err.txt &
    decoder=$!
    set +m
    sleep 1
    kill -INT $decoder
    wait $decoder
    status=$?
    signal $feeder
    expect_status 130
    only
}

# Every format the README lists decodes through a pipe as from its file, fed
# a few hundred bytes a write; FLAC, which libsndfile cannot read without
# seeking, also through a FIFO and held after its first tape until that is
# written, so it is read as it comes. A format read only by name, and an
# image given as a recording, are refused with their reason.
row_pipe_formats() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2.5 s2.raw && cat s1.raw a.raw s2.raw b.raw s1.raw > in.raw
    as_wav in.raw in.wav
    local format flags hold
    fixtures_done
    for format in wav aiff au flac:16 flac:24 ogg w64; do
        flags=(-b "${format#*:}")
        [ "${format#*:}" = "$format" ] && flags=()
        sox in.wav "${flags[@]}" "x.${format%:*}"
        timeout 120 "$listen_tools" feed "x.${format%:*}" - 0 333 | "$tpdecode" -v - t.lvt 2> err.txt
        status=${PIPESTATUS[1]}
        expect_status 0
        same t-1.lvt a.lvt
        same t-2.lvt b.lvt
        grep -q "^tpdecode: reading '-': 44100 Hz, ${format#*:}.*2 channels$" err.txt ||
            [ "${format#*:}" = "$format" ] || fail "$format: not read as ${format#*:} bits"
        rm t-*.lvt "x.${format%:*}"
    done
    # Held 2.2 s into the quiet after tape a: a reader that waited for the
    # whole stream would never write t-1.lvt.
    sox in.wav in.flac
    { head -c $(($(stat -c %s s1.raw) + $(stat -c %s a.raw) + $(bytes_at 2.2))) in.raw; } > held.raw
    sox -t raw -r $rate -b 16 -e signed -c 2 held.raw held.flac
    hold=$(($(stat -c %s held.flac) - 100))
    mkfifo fifo
    timeout 120 "$listen_tools" feed in.flac fifo 0 333 "$hold" t-1.lvt &
    local feeder=$!
    run fifo t.lvt
    wait $feeder || fail "the writer's status $?: the first tape was not written while it held"
    expect_status 0
    same t-1.lvt a.lvt
    same t-2.lvt b.lvt
    rm t-*.lvt held.raw held.flac fifo in.flac
    for format in voc caf; do
        sox in.wav "in.$format"
        "$tpdecode" -l "in.$format" 2> err.txt || fail "$format: not read by its name"
        "$tpdecode" -l - < <(cat "in.$format") 2> err.txt
        status=$?
        expect_status 2
        grep -qxF "tpdecode: cannot read '-' as audio: ${format^^} is read from a file by its name, not through a pipe" \
            err.txt || fail "$format: no reason given"
        rm "in.$format"
    done
    "$tpdecode" - t.lvt < <(cat a.lvt) 2> err.txt
    status=$?
    expect_status 2
    grep -qxF "tpdecode: '-' is a tape image, not a recording (tpwell /dev/stdin makes its sound)" err.txt ||
        fail "the image through a pipe is not told for what it is"
    only
}

# --force on a stream replaces only an image or an empty file, and refuses
# anything else before a sample is read, the first tape's file as the later ones.
row_pipe_force() {
    tape a 20 && tape b 30 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw s1.raw b.raw s1.raw > in.raw
    as_wav in.raw in.wav
    local first second
    for first in notes image empty; do
        for second in notes image empty; do
            rm -f t-1.lvt t-2.lvt
            case $first in notes) echo notes > t-1.lvt ;; image) cp b.lvt t-1.lvt ;; empty) : > t-1.lvt ;; esac
            case $second in notes) echo notes > t-2.lvt ;; image) cp a.lvt t-2.lvt ;; empty) : > t-2.lvt ;; esac
            cp t-1.lvt first.before
            cp t-2.lvt second.before
            "$tpdecode" -f - t.lvt < <(cat in.wav) 2> err.txt
            status=$?
            if [ "$first" = notes ]; then
                expect_status 2
                grep -qxF "tpdecode: 't-1.lvt' is not a tape image; only images are replaced" err.txt ||
                    fail "$first, $second: t-1.lvt not refused for what it holds"
                [ "$(grep -c '^tape' err.txt)" = 0 ] || fail "$first, $second: refused only after reading"
                same t-1.lvt first.before
                same t-2.lvt second.before
            elif [ "$second" = notes ]; then
                expect_status 2
                grep -qxF "tpdecode: 't-2.lvt' is not a tape image; only images are replaced" err.txt ||
                    fail "$first, $second: t-2.lvt not refused for what it holds"
                same t-1.lvt a.lvt
                same t-2.lvt second.before
            else
                expect_status 0
                same t-1.lvt a.lvt
                same t-2.lvt b.lvt
            fi
        done
    done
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

# A stream's tape cut by 2 s of silence inside its body: written when its
# signal stopped, it is decided again when the signal comes back, as the file
# decides it: its image taken back (with --salvage, the damaged tape), its
# report line said again, status 1.
row_pipe_cut_tape() {
    tape a 300 && tape b 60 && quiet 1 s1.raw && quiet 2 s2.raw
    dropout a.raw a-cut.raw "$(byte_time 100)" 2
    cat s1.raw a-cut.raw s2.raw b.raw s1.raw > in.raw && as_wav in.raw in.wav
    "$tpdecode" -l in.wav 2> want.txt
    grep '^tape 1:.*damaged: .*(signal lost)$' want.txt > want1.txt || fail "the file does not find the loss"
    fixtures_done
    local salvage
    for salvage in "" --salvage; do
        rm -f t-*.lvt
        "$listen_tools" feed in.wav - 0 4096 | run ${salvage:+"$salvage"} - t.lvt
        expect_status 1
        grep '^tape 1:' err.txt | tail -n 1 | cmp -s - want1.txt || fail "tape 1's last line is not the file's"
        grep -q '^tape 1 decided again: ' err.txt || fail "not said that tape 1 was decided again"
        same t-2.lvt b.lvt
        if [ -z "$salvage" ]; then
            grep -q "^  taken back: 't-1.lvt' removed$" err.txt || fail "t-1.lvt not said to be taken back"
            only t-2.lvt
        else
            "$tpdecode" -l --salvage in.wav f.lvt 2> /dev/null
            "$tpdecode" --salvage in.wav f.lvt 2> /dev/null
            same t-1.lvt f-1.lvt
            rm f-*.lvt
            only t-1.lvt t-2.lvt
        fi
    done
}

# Stereo streams: channel 2 silent for 2 s inside the second of three tapes,
# and channel 2 late by 20 ms and more: a pipe in any blocks gives the file's
# tapes, none invented and none twice.
row_pipe_stereo() {
    tape a 60 && tape b 300 && tape c 90 && quiet 1 s1.raw && quiet 2 s2.raw
    cat s1.raw a.raw s2.raw b.raw s2.raw c.raw s1.raw > in.raw
    dropout in.raw lost.raw "$(awk -v s="$(seconds_of s1.raw)" -v a="$(seconds_of a.raw)" -v g="$(seconds_of s2.raw)" \
        -v t="$(byte_time 100)" 'BEGIN { print s + a + g + t }')" 2
    channels in.raw lost.raw silent.raw
    as_wav silent.raw silent.wav
    local late block
    for late in 0.02 0.05; do
        sox -t raw -r $rate -b 16 -e signed -c 2 in.raw "late-$late.wav" delay 0 "$late"
    done
    for recording in silent.wav late-0.02.wav late-0.05.wav; do
        "$tpdecode" "$recording" f.lvt 2> want.txt
        local want=$?
        for block in 4 4096 65536; do
            rm -f t-*.lvt && fixtures_done
            "$listen_tools" feed "$recording" - 0 "$block" | run - t.lvt
            expect_status $want
            diff <(grep '^tape' want.txt) <(grep '^tape' err.txt) > /dev/null || fail "$recording in blocks of $block: not the file's tapes"
            same t-1.lvt a.lvt
            same t-2.lvt b.lvt
            same t-3.lvt c.lvt
            only t-1.lvt t-2.lvt t-3.lvt
        done
        rm -f f-*.lvt
    done
}

# --record fails: its header's rewrite or a block of samples (a full disk, a
# failing one, a file-size limit), each said with the system's reason and
# status 2, while listening goes on and every tape is written.
row_pipe_record_failures() {
    tape a 60 && tape b 90 && quiet 1 s1.raw && quiet 2 s2.raw && cat s1.raw a.raw s2.raw b.raw s1.raw > in.raw
    as_wav in.raw in.wav
    fixtures_done
    local failure at code reason
    # The header is written first, then each block and the header again.
    for failure in "3:28:No space left on device" "4:5:Input/output error" "41:27:File too large"; do
        IFS=: read -r at code reason <<< "$failure"
        rm -f cap.wav t-*.lvt
        "$listen_tools" feed in.wav - 0 65536 | LD_PRELOAD=$failwrite FAILWRITE_NAME=cap.wav FAILWRITE_AT=$at \
            FAILWRITE_ERRNO=$code ASAN_OPTIONS=verify_asan_link_order=0 run --record cap.wav - t.lvt
        expect_status 2
        grep -q "^tpdecode: cannot write 'cap.wav': $reason$" err.txt || fail "write $at: not said why"
        same t-1.lvt a.lvt
        same t-2.lvt b.lvt
        only cap.wav t-1.lvt t-2.lvt
    done
    # A file-size limit cuts the capture: said, never kept silently short.
    rm -f cap.wav t-*.lvt
    (ulimit -f 200 && "$listen_tools" feed in.wav - 0 65536 | exec timeout 120 "$tpdecode" --record cap.wav - t.lvt) \
        2>&1 | cat > err.txt
    status=${PIPESTATUS[0]}
    expect_status 2
    grep -q "^tpdecode: cannot write 'cap.wav': File too large$" err.txt || fail "the file-size limit not said"
    same t-1.lvt a.lvt
    same t-2.lvt b.lvt
}

# --record's name: one given to another output too is refused before anything
# starts; a hard link is replaced by a new file, its other name untouched.
row_pipe_record_names() {
    tape a 60 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw > in.raw && as_wav in.raw in.wav
    fixtures_done
    local named
    for named in "--record t-2.wav -f - t.wav" "--cycles cap.wav --record cap.wav -f - t.lvt" \
        "--record ./t-10.lvt - t.lvt" "--record t-1.lvt -l - t.lvt --cycles ./t-1.lvt"; do
        # shellcheck disable=SC2086
        "$listen_tools" feed in.wav - 0 65536 | run $named
        expect_status 2
        grep -q "it is named for two files" err.txt || fail "$named: not refused"
        only
    done
    # -f replaces only a recording (or an empty file), and never in place.
    sox -n -r 8000 -c 1 other.wav trim 0 0.1
    cp other.wav other.before
    ln other.wav hard.wav
    fixtures_done
    "$listen_tools" feed in.wav - 0 65536 | run --record hard.wav -f - t.lvt
    expect_status 0
    same other.wav other.before
    "$listen_tools" samples hard.wav | cmp -s - in.raw || fail "hard.wav does not hold the capture"
    same t-1.lvt a.lvt
    rm t-1.lvt && echo notes > notes.wav && fixtures_done
    "$listen_tools" feed in.wav - 0 65536 | run --record notes.wav -f - t.lvt
    expect_status 2
    grep -qx "tpdecode: 'notes.wav' is not a recording; only recordings are replaced" err.txt || fail "notes.wav not refused"
    [ "$(cat notes.wav)" = notes ] || fail "notes.wav was replaced"
    only
}

# A closed report pipe costs no tape: status 2, every tape written, the CSV's
# temporary taken away.
row_pipe_sigpipe() {
    tape a 20 && tape b 30 && tape c 40 && quiet 1 s1.raw && quiet 2.5 s2.raw
    cat s1.raw a.raw s2.raw b.raw s1.raw c.raw s1.raw > in.raw && as_wav in.raw in.wav
    fixtures_done
    # Tape 1 is decided 1.2 s after its end.
    local hold=$(($(stat -c %s s1.raw) + $(stat -c %s a.raw) + $(stat -c %s s2.raw) + 44))
    # The rest comes once the reader has taken the first line and gone.
    "$listen_tools" feed in.wav - 0 65536 "$hold" read.done |
        timeout 120 "$tpdecode" --cycles c.csv - out.lvt 2>&1 | { head -n 1 > first.txt; touch read.done; }
    status=${PIPESTATUS[1]}
    expect_status 2
    grep -q '^tape 1: ' first.txt || fail "the first line was not tape 1's"
    same out-1.lvt a.lvt
    same out-2.lvt b.lvt
    same out-3.lvt c.lvt
    only out-1.lvt out-2.lvt out-3.lvt first.txt read.done
}

# A name taken mid-side gives the next free number, said in the tape's lines;
# an image whose write fails is said and written once more under a free name
# when listening ends; listening goes on either way, and the status is 2.
row_pipe_taken_name() {
    tape a 20 && tape b 30 && tape c 40 && quiet 1 s1.raw
    cat s1.raw a.raw s1.raw b.raw s1.raw c.raw s1.raw > in.raw && as_wav in.raw in.wav
    echo keep > t-2.lvt
    fixtures_done
    "$listen_tools" feed in.wav - 0 65536 | run - t.lvt
    expect_status 2
    same t-1.lvt a.lvt
    same t-3.lvt b.lvt
    same t-4.lvt c.lvt
    [ "$(cat t-2.lvt)" = keep ] || fail "t-2.lvt was replaced"
    grep -A1 '^tape 2:' err.txt | tail -n +2 | grep -qx "tpdecode: cannot write 't-2.lvt': it exists already (--force replaces it)" ||
        fail "the taken name not said under tape 2's line"
    grep -A2 '^tape 2:' err.txt | grep -qx "  written as 't-3.lvt' instead" || fail "tape 2's name not said"
    grep -A1 '^tape 3:' err.txt | grep -qx "  written as 't-4.lvt' instead" || fail "tape 3's name not said"
    only t-1.lvt t-3.lvt t-4.lvt
    # With -f a file that is no image is passed by the same way.
    rm t-*.lvt && echo notes > t-2.lvt && fixtures_done
    "$listen_tools" feed in.wav - 0 65536 | run -f - t.lvt
    expect_status 2
    grep -qx "tpdecode: 't-2.lvt' is not a tape image; only images are replaced" err.txt || fail "-f: t-2.lvt not said"
    [ "$(cat t-2.lvt)" = notes ] || fail "-f: t-2.lvt was replaced"
    same t-3.lvt b.lvt
    same t-4.lvt c.lvt
    rm t-*.lvt && fixtures_done
    "$listen_tools" feed in.wav - 0 65536 | LD_PRELOAD=$failwrite FAILWRITE_NAME=.t-2.lvt. FAILWRITE_ERRNO=5 \
        ASAN_OPTIONS=verify_asan_link_order=0 run - t.lvt
    expect_status 2
    grep -q "^tpdecode: cannot write 't-2.lvt': Input/output error$" err.txt || fail "the failed write not said"
    grep -q "^tpdecode: tape 2 written as 't-4.lvt'$" err.txt || fail "not said where tape 2 went"
    same t-1.lvt a.lvt
    same t-3.lvt c.lvt
    same t-4.lvt b.lvt
    only t-1.lvt t-3.lvt t-4.lvt
}

# What a stream must not let through, and what it must still say.
row_pipe_edges() {
    tape a 20 && quiet 1 s1.raw && cat s1.raw a.raw s1.raw > in.raw && as_wav in.raw in.wav
    fixtures_done
    local seconds
    for seconds in 1e-7 0x10 -1 inf nan '' ' 5' 5s . 1e3; do
        run --seconds "$seconds" - t.lvt < /dev/null
        expect_status 2
        grep -q "^tpdecode: the seconds must be a number above 0, not " err.txt || fail "--seconds '$seconds' taken"
    done
    "$listen_tools" feed in.wav - 0 65536 | run --seconds .5 - t.lvt
    expect_status 1
    # A 44-byte header that claims 1024 channels at 1 MHz.
    printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x00\x04\x40\x42\x0f\x00\x00\x00\x00\x00\x00\x08\x10\x00data\x00\x00\x00\x00' |
        run - t.lvt
    expect_status 2
    grep -q "it has more than 64 channels" err.txt || fail "the header's channels not bounded"
    # -q still says a damaged tape and that it is not written.
    dropout a.raw a-lost.raw "$(byte_time 10.2)" 0.05 && cat s1.raw a-lost.raw s1.raw > lost.raw && as_wav lost.raw lost.wav
    "$listen_tools" feed lost.wav - 0 65536 | run -q - t.lvt
    expect_status 1
    grep -q '^tape 1: .*damaged: ' err.txt || fail "-q hid the damaged tape"
    grep -q '^  not written: damaged' err.txt || fail "-q hid that it is not written"
    only lost.wav
    # SIGHUP while a stream is read ends the run at once, 129, writing nothing;
    # SIGINT while the writer is stalled inside a frame ends it in well under a second.
    local signal hold decoder feeder
    for signal in HUP INT; do
        rm -f feeder && fixtures_done
        hold=$(($(stat -c %s s1.raw) / 2 + 44 + 1))
        set -m
        "$tpdecode" - t.lvt 2> err.txt < <(echo $BASHPID > feeder; exec timeout 120 "$listen_tools" feed in.wav - 0 \
            65536 "$hold" never) &
        decoder=$!
        set +m
        started+=("$decoder")
        sleep 1
        kill -$signal $decoder
        local i
        for ((i = 0; i < 10; ++i)); do [ -d /proc/$decoder ] || break; sleep 0.1; done
        [ -d /proc/$decoder ] && fail "SIGINT did not end the run within a second"
        wait $decoder
        status=$?
        signal "$(cat feeder)"
        if [ $signal = HUP ]; then expect_status 129; else expect_status 1; fi
        only feeder
    done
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
