# SPDX-License-Identifier: MIT
# listen_matrix.sh's rows for streams through pipes and FIFOs: sourced by it,
# they use its fixtures and checks.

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
