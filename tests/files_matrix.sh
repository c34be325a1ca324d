#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode's files and words: what it writes, what it replaces (only what it
# was told to, and only regular files), what it refuses and what it says, on
# tpwell's recordings of seeded tapes a and b.
# Usage: files_matrix.sh --list
#        files_matrix.sh ROW TPWELL TPDECODE DEGRADE NOLINK FAILWRITE
set -u

# One row a case: its name | how the folder is made ready | the checks. The
# folder holds a.lvt and b.lvt, the tapes, a.wav and b.wav, their recordings
# (8000 Hz, 8 bits), rec.wav (tape a), side.wav (a, then b), want.csv
# (rec.wav's half-cycles as --cycles - gives them) and old.csv (its first
# lines). The checks run tpdecode with `run ARGS` (under `mask=MASK`,
# `limit=BLOCKS`, `input=FILE`, `piped=FILE` or `shim=1` for the preloaded
# link-less file system) and then test what came of it.
rows() {
    cat <<'EOF'
cycles-exists-failed-run  | echo notes > notes.txt               | run --cycles notes.txt missing.wav; status 2; changed ''; says "cannot write 'notes.txt': it exists already (--force replaces it)"
cycles-exists-listed      | echo old > keep.lvt                  | run --list --cycles keep.lvt rec.wav; status 2; changed ''; holds keep.lvt old; says "cannot write 'keep.lvt': it exists already"
cycles-exists-link        | echo victim > victim; ln -s victim planted.csv | run -l --cycles planted.csv rec.wav; status 2; changed ''; says "it exists already"
cycles-dangling-link      | ln -s made.csv planted.csv           | run -l --cycles planted.csv rec.wav; status 2; changed ''; absent made.csv
cycles-force-link         | head -3 want.csv > victim; ln -s victim planted.csv | run -l -f --cycles planted.csv rec.wav; status 0; changed planted.csv; same old.csv victim; kind planted.csv 'regular file'; same want.csv planted.csv
cycles-force-replaces     | cp old.csv notes.txt                 | run -l -f --cycles notes.txt rec.wav; status 0; changed notes.txt; same want.csv notes.txt; no_temporaries
cycles-force-failed-run   | cp old.csv notes.txt                 | run -f --cycles notes.txt missing.wav; status 2; changed ''; same old.csv notes.txt; no_temporaries
cycles-force-tape-fails   | mkdir rec.lvt; cp old.csv notes.txt  | run -f --cycles notes.txt rec.wav; status 2; changed ''; same old.csv notes.txt; says "cannot write 'rec.lvt': it is a folder"; no_temporaries
cycles-new-tape-fails     | mkdir rec.lvt                        | run --cycles new.csv rec.wav; status 2; changed ''; absent new.csv; no_temporaries
cycles-size-limit         | :                                    | limit=1 run -l --cycles big.csv rec.wav; status 2; changed ''; says "cannot write 'big.csv': File too large"; no_temporaries
cycles-fifo-recording     | mkfifo rec                           | run -l --cycles rec rec; status 2; changed ''; kind rec fifo; says "cannot write 'rec': it is the recording"
cycles-fifo-recording-named | mkfifo rec                         | run --cycles rec rec out.lvt; status 2; changed ''; kind rec fifo; says "cannot write 'rec': it is the recording"
cycles-into-fifo          | mkfifo p.csv                         | reader p.csv got.csv; run -l --cycles p.csv rec.wav; status 0; read_back; same want.csv got.csv; kind p.csv fifo
cycles-descriptor         | :                                    | run -l --cycles /dev/fd/1 rec.wav; status 0; changed ''; same want.csv out.txt
cycles-into-dev           | :                                    | run -l --cycles /dev/tpdecode-test.csv rec.wav; absent /dev/tpdecode-test.csv; status 2; says "it is in /dev or /proc"
cycles-named-as-tape      | :                                    | run -f --cycles rec.lvt rec.wav; status 2; changed ''; says "cannot write 'rec.lvt': it is named for two files"; no_temporaries
force-short               | head -c 12 b.lvt > rec.lvt           | run -f rec.wav; status 0; changed rec.lvt; same a.lvt rec.lvt
force-recording-as-tape   | cp side.wav take2.wav                | run --merge --salvage -f rec.wav take2.wav; status 2; changed ''; same side.wav take2.wav; line 2 "tpdecode: 'take2.wav' is not a tape image; only images are replaced"
force-text                | echo old > rec.lvt                   | run -f rec.wav; status 2; changed ''; holds rec.lvt old; says "'rec.lvt' is not a tape image; only images are replaced"
force-signature-cut       | head -c 8 a.lvt > rec.lvt            | run -f rec.wav; status 2; changed ''; says "'rec.lvt' is not a tape image"
force-signature-only      | head -c 9 b.lvt > rec.lvt            | run -f rec.wav; status 0; changed rec.lvt; same a.lvt rec.lvt
force-empty               | : > rec.lvt                          | run -f rec.wav; status 0; changed rec.lvt; same a.lvt rec.lvt; no_temporaries
force-csv-as-tape         | cp want.csv rec.lvt                  | run -f rec.wav; status 2; changed ''; same want.csv rec.lvt; says "'rec.lvt' is not a tape image"
force-link-to-recording   | cp side.wav keep.wav; ln -s keep.wav rec.lvt | run -f rec.wav; status 2; changed ''; same side.wav keep.wav; says "'rec.lvt' is not a tape image"
force-link-to-image       | cp b.lvt old.lvt; ln -s old.lvt rec.lvt | run -f rec.wav; status 0; changed rec.lvt; same b.lvt old.lvt; kind rec.lvt 'regular file'; same a.lvt rec.lvt
force-second-not-image    | cp b.lvt side-1.lvt; cp a.wav side-2.lvt | run -f side.wav; status 2; changed ''; same b.lvt side-1.lvt; same a.wav side-2.lvt; says "'side-2.lvt' is not a tape image"; no_temporaries
cycles-force-not-csv      | echo notes > notes.txt               | run -l -f --cycles notes.txt rec.wav; status 2; changed ''; holds notes.txt notes; line 1 "tpdecode: 'notes.txt' is not a CSV of half-cycles; only those are replaced"
cycles-force-image        | cp b.lvt c.csv                       | run -l -f --cycles c.csv rec.wav; status 2; changed ''; same b.lvt c.csv; says "'c.csv' is not a CSV of half-cycles"
cycles-force-empty        | : > c.csv                            | run -l -f --cycles c.csv rec.wav; status 0; changed c.csv; same want.csv c.csv
made-meanwhile-not-image  | mkfifo rec                           | meanwhile 'cp rec.wav c.csv' -f; status 2; says "'c.csv' is not a CSV of half-cycles"; same rec.wav c.csv; absent out.lvt; no_temporaries
cycles-not-audio          | echo 'not a recording' > rec.txt     | run --cycles c.csv rec.txt out.lvt; status 2; changed ''; absent c.csv; no_temporaries; says "cannot read 'rec.txt' as audio"
cycles-not-audio-listed   | echo 'not a recording' > rec.txt     | run -l --cycles c.csv rec.txt; status 2; changed ''; absent c.csv; no_temporaries
cycles-not-audio-pipe     | echo 'not a recording' > rec.txt     | piped=rec.txt run --cycles c.csv - out.lvt; status 2; changed ''; absent c.csv; no_temporaries; says "cannot read '-' as audio"
cycles-empty-recording    | : > e.wav                            | run --cycles c.csv e.wav; status 2; changed ''; absent c.csv; no_temporaries
cycles-image-as-recording | :                                    | run --cycles c.csv a.lvt out.lvt; status 2; changed ''; absent c.csv; no_temporaries; says "'a.lvt' is a tape image"
cycles-image-pipe         | :                                    | piped=a.lvt run -l --cycles c.csv -; status 2; changed ''; absent c.csv; no_temporaries; says "'-' is a tape image"
cycles-caf-pipe           | sox rec.wav r.caf                    | piped=r.caf run -l --cycles c.csv -; status 2; changed ''; absent c.csv; no_temporaries; line 1 "tpdecode: cannot read '-' as audio: CAF is read from a file by its name, not through a pipe"
image-as-recording        | cp a.lvt game.lvt                    | run -l game.lvt; status 2; changed ''; line 1 "tpdecode: 'game.lvt' is a tape image, not a recording (tpwell game.lvt makes its sound)"
image-as-recording-named  | cp a.lvt game.lvt                    | run game.lvt out.lvt; status 2; changed ''; line 1 "tpdecode: 'game.lvt' is a tape image, not a recording (tpwell game.lvt makes its sound)"
image-as-recording-spaced | cp a.lvt "my game.lvt"               | run "my game.lvt"; status 2; changed ''; line 1 "tpdecode: 'my game.lvt' is a tape image, not a recording (tpwell 'my game.lvt' makes its sound)"
image-as-recording-input  | :                                    | input=a.lvt run -l -; status 2; changed ''; line 1 "tpdecode: '-' is a tape image, not a recording (tpwell /dev/stdin makes its sound)"
image-signature-only      | head -c 9 a.lvt > sig.lvt            | run -l sig.lvt; status 2; line 1 "tpdecode: 'sig.lvt' is a tape image, not a recording (tpwell sig.lvt makes its sound)"
image-signature-cut       | head -c 8 a.lvt > sig.lvt            | run -l sig.lvt; status 2; line 1 "tpdecode: cannot read 'sig.lvt' as audio: Format not recognised."
folder-missing            | :                                    | run rec.wav nonexist/; status 2; changed ''; line 1 "tpdecode: folder 'nonexist/' does not exist"; absent nonexist
folder-missing-two        | :                                    | run side.wav nonexist/; status 2; changed ''; line 1 "tpdecode: folder 'nonexist/' does not exist"
folder-missing-inside     | mkdir out                            | run rec.wav out/no/; status 2; changed ''; line 1 "tpdecode: folder 'out/no/' does not exist"
folder-is-file            | echo old > f                         | run -f rec.wav f/; status 2; changed ''; holds f old; line 1 "tpdecode: 'f/' is not a folder"
folder-missing-listed     | :                                    | run -l rec.wav nonexist/; status 2; changed ''; line 1 "tpdecode: folder 'nonexist/' does not exist"
mode-umask-077            | :                                    | mask=077 run rec.wav; status 0; mode rec.lvt 600
mode-umask-022            | :                                    | mask=022 run rec.wav; status 0; mode rec.lvt 644
mode-umask-002-cycles     | :                                    | mask=002 run --cycles c.csv rec.wav; status 0; mode rec.lvt 664; mode c.csv 664
force-fifo                | mkfifo rec.lvt                       | run -f rec.wav; status 2; changed ''; kind rec.lvt fifo; says "cannot write 'rec.lvt': it is a FIFO; --force replaces only regular files"
fifo-unforced             | mkfifo rec.lvt                       | run rec.wav; status 2; changed ''; kind rec.lvt fifo; says "it is a FIFO"
force-device-link         | ln -s /dev/null rec.lvt              | run -f rec.wav; status 2; changed ''; kind /dev/null 'character special file'; says "cannot write 'rec.lvt': it is a device"
force-device-node         | mknod nul c 1 3 2> /dev/null || exit 77 | run -f rec.wav nul; status 2; changed ''; kind nul 'character special file'; says "it is a device"
force-fifo-recording      | mkfifo rec                           | run -f rec rec; status 2; changed ''; kind rec fifo; says "cannot write 'rec': it is the recording"
force-folder-second       | cp b.lvt side-1.lvt; mkdir side-2.lvt | run -f side.wav; status 2; changed ''; same b.lvt side-1.lvt; says "cannot write 'side-2.lvt': it is a folder"; no_temporaries
force-two-replaced        | cp b.lvt side-1.lvt; : > side-2.lvt  | run -f side.wav; status 0; changed 'side-1.lvt side-2.lvt'; same a.lvt side-1.lvt; same b.lvt side-2.lvt
no-link                   | :                                    | shim=1 run --cycles c.csv rec.wav; status 0; changed 'c.csv rec.lvt'; same a.lvt rec.lvt; same want.csv c.csv; logged 'link 0' 'renameat2 1'; unlogged 'rename 0'; no_temporaries
no-link-exists            | echo old > rec.lvt                   | shim=1 run rec.wav; status 2; changed ''; holds rec.lvt old; says "it exists already"; no_temporaries
no-link-no-renameat2      | :                                    | shim=2 run --cycles c.csv side.wav; status 0; changed 'c.csv side-1.lvt side-2.lvt'; same a.lvt side-1.lvt; same b.lvt side-2.lvt; logged 'link 0' 'renameat2 1' 'rename 0'; mode side-1.lvt 644; no_temporaries
no-link-disk-full         | :                                    | shim=2 fail=side-2.lvt run -f --cycles old.csv side.wav; status 0; changed 'old.csv side-1.lvt side-2.lvt'; same a.lvt side-1.lvt; same b.lvt side-2.lvt; same want2.csv old.csv; logged 'rename 0'; no_temporaries
no-link-disk-full-staged  | cp old.csv old.before                | shim=2 fail=.side-2.lvt. run -f --cycles old.csv side.wav; status 2; changed ''; same old.before old.csv; says "cannot write 'side-2.lvt': No space left on device"; no_temporaries
no-link-forced            | cp b.lvt rec.lvt                     | shim=1 run -f rec.wav; status 0; changed rec.lvt; same a.lvt rec.lvt; logged 'rename 0'
reason-no-folder          | :                                    | run rec.wav no/such/folder/rec.lvt; status 2; changed ''; says "cannot write 'no/such/folder/rec.lvt': No such file or directory"
reason-name-too-long      | :                                    | run rec.wav "$(long_name 256)"; status 2; changed ''; says ": File name too long"
name-255-bytes            | :                                    | run rec.wav "$(long_name 255)"; status 0; changed "$(long_name 255)"; same a.lvt "$(long_name 255)"; no_temporaries
size-limit                | :                                    | limit=0 run rec.wav; status 2; changed ''; says "cannot write 'rec.lvt': File too large"; no_temporaries
size-limit-two            | :                                    | limit=0 run side.wav; status 2; changed ''; says "cannot write 'side-1.lvt': File too large"; no_temporaries
made-meanwhile-forced     | mkfifo rec                           | meanwhile 'mkfifo c.csv' -f; status 2; says "cannot write 'c.csv': it is a FIFO"; kind c.csv fifo; absent out.lvt; no_temporaries
made-meanwhile            | mkfifo rec                           | meanwhile 'echo mine > c.csv'; status 2; says "cannot write 'c.csv': it exists already"; holds c.csv mine; absent out.lvt; no_temporaries
signal-term               | mkfifo rec                           | ended_by TERM
signal-hangup             | mkfifo rec                           | ended_by HUP
signal-interrupt          | mkfifo rec                           | ended_by INT
standard-input            | :                                    | input=rec.wav run -; status 2; changed ''; says "the recording has no file name to name the tape after: give TAPE"
standard-input-named      | :                                    | input=rec.wav run - out.lvt; status 0; changed out.lvt; same a.lvt out.lvt
standard-input-listed     | :                                    | input=rec.wav run -l -; status 0; changed ''
dev-stdin                 | :                                    | input=rec.wav run /dev/stdin; absent /dev/stdin.lvt; status 2; changed ''; says "give TAPE"
fifo-recording-unnamed    | mkfifo rec                           | run rec; status 2; changed ''; says "give TAPE"
tape-dash                 | :                                    | run rec.wav -; status 2; changed ''; says "TAPE cannot be standard output"; absent ./-
tape-dash-named           | :                                    | run rec.wav ./-; status 0; changed -; same a.lvt ./-
into-folder               | mkdir out                            | run side.wav out; status 0; changed 'out/side-1.lvt out/side-2.lvt'; same a.lvt out/side-1.lvt; same b.lvt out/side-2.lvt
into-folder-slash         | mkdir out                            | run rec.wav out/; status 0; changed out/rec.lvt; same a.lvt out/rec.lvt
into-folder-from-input    | mkdir out                            | input=rec.wav run - out; status 2; changed ''; says "give TAPE"
not-written-line          | dropped cut.wav          | run cut.wav; status 1; changed ''; line 2 '  not written: damaged (--salvage writes it)'
not-written-salvaged      | dropped cut.wav          | run --salvage cut.wav; status 1; changed cut.lvt; unsaid 'not written'
not-written-listed        | dropped cut.wav          | run -l cut.wav; status 1; unsaid 'not written'
not-written-second        | dropped cut.wav; sox cut.wav b.wav two.wav | run two.wav; status 1; changed two-2.lvt; line_like 1 '^tape 1: .*damaged'; line 2 '  not written: damaged (--salvage writes it)'; line_like 3 '^tape 2: .*, ok$'; same b.lvt two-2.lvt
channel-mono-right        | :                                    | run -c right rec.wav; status 2; changed ''; says "tpdecode: 'rec.wav' has 1 channel; there is no channel 'right'"
channel-stereo-3          | sox rec.wav st.wav remix 1 1         | run -c 3 st.wav; status 2; changed ''; says "tpdecode: 'st.wav' has 2 channels; there is no channel '3'"
recording-folder          | mkdir d.wav                          | run d.wav; status 2; changed ''; says "tpdecode: cannot read 'd.wav' as audio: it is a folder"
control-characters        | cp rec.wav "$(printf 'a\033[2Jb.wav')" | run -v "$(printf 'a\033[2Jb.wav')"; status 0; raw_free; says "'a\\x1B[2Jb.wav'"; says "wrote 'a\\x1B[2Jb.lvt'"
control-newline           | :                                    | run "$(printf 'no\nsuch\\.wav')"; status 2; raw_free; says "cannot read 'no\\nsuch\\\\.wav' as audio"
verbose-channel-mono      | :                                    | run -v rec.wav; status 0; says "the tapes come from channel 1"
verbose-channel-right     | sox rec.wav st.wav remix 0 1         | run -v st.wav; status 0; says "the tapes come from channel 2"
verbose-channel-left      | sox rec.wav st.wav remix 1 0         | run -v -c left st.wav; status 0; says "the tapes come from channel 1"
quiet-terminal            | :                                    | on_terminal -q rec.wav; status 0; same a.lvt rec.lvt; unsaid $'\r'; unsaid 'tape 1'
terminal-progress         | :                                    | on_terminal rec.wav; status 0; same a.lvt rec.lvt; says $'\r'; says 'reading 100%'
EOF
}

sox() { command sox -R -V1 "$@"; }
tape() {
    local seed size type
    seed=$(printf '%s %s' "$row" "$1" | cksum | cut -d' ' -f1)
    size=$((300 + seed % 400))
    type=$((seed % 2 ? 0xD3 : 0xD0))
    "$degrade" tape "$1.lvt" "$size" "$seed" "$type" && "$tpwell" "$1.lvt" 0/255 "$1.wav" > /dev/null
}
# OUT: tape a with a fifth of a second of silence in its body, 12 s in.
dropped() { sox "|sox -R a.wav -p trim 0 12" "|sox -R -n -r 8000 -c 1 -p trim 0 0.2" "|sox -R a.wav -p trim 12.2" -b 8 "$1"; }
long_name() { printf "%0$(($1 - 4))d.lvt" 0 | tr 0 x; }

fail() {
    echo "FAIL: $*"
    echo "-- tpdecode ${args[*]}: status $status"
    echo "-- stderr:"; cat -A err.txt
    echo "-- stdout (its start):"; head -c 2000 out.txt
    exit 1
}

# Every entry but the run's own records: its kind, mode, what a link points to
# and a regular file's bytes.
snapshot() {
    local entry
    find . -mindepth 1 ! -name out.txt ! -name err.txt ! -name calls.txt ! -name got.csv -printf '%P\n' | sort |
        while IFS= read -r entry; do
            printf '%s %s %s %s\n' "$entry" "$(stat -c '%F %a' "$entry")" "$(readlink "$entry")" \
                "$([ -f "$entry" ] && [ ! -L "$entry" ] && cksum < "$entry")"
        done
}

# run ARGS: tpdecode in the folder (at most a minute, so that a run that would
# hang fails instead); sets status and changed, the entries made, altered or
# taken away, by name.
run() {
    args=("$@")
    local before after
    before=$(snapshot)
    (
        [ -z "${mask:-}" ] || umask "$mask"
        [ -z "${limit:-}" ] || ulimit -f "$limit"
        if [ -n "${shim:-}" ]; then
            export LD_PRELOAD=$nolink NOLINK_LOG=$PWD/calls.txt ASAN_OPTIONS=verify_asan_link_order=0
            [ "$shim" = 2 ] && export NOLINK_RENAMEAT2=1
        fi
        # fail=NAME[:N[:ERRNO]]: the Nth write to a file whose name begins with NAME fails.
        if [ -n "${fail:-}" ]; then
            IFS=: read -r name at code <<< "$fail"
            export LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}$failwrite FAILWRITE_NAME=$name FAILWRITE_AT=${at:-1} \
                FAILWRITE_ERRNO=${code:-28} ASAN_OPTIONS=verify_asan_link_order=0
        fi
        # Standard error through a pipe, which no file-size limit stops.
        # piped=FILE: FILE through a pipe.
        [ -z "${piped:-}" ] || exec < <(cat "$piped")
        [ -n "${piped:-}" ] || exec < "${input:-/dev/null}"
        exec timeout 60 "$tpdecode" "$@" 2>&1 > out.txt
    ) | cat > err.txt
    status=${PIPESTATUS[0]}
    after=$(snapshot)
    changed=$(comm -3 <(echo "$before") <(echo "$after") | sed 's/^\t//' | awk '{ print $1 }' | sort -u | xargs)
    [ "$status" -le 2 ] || fail "status $status: killed, a crash, or not a status tpdecode gives"
}

status() { [ "$status" -eq "$1" ] || fail "status $status, expected $1"; }
changed() { [ "$changed" = "$1" ] || fail "changed: '$changed', expected '$1'"; }
says() { grep -qF -- "$1" err.txt || fail "stderr does not say '$1'"; }
unsaid() { ! grep -qF -- "$1" err.txt || fail "stderr says '$1'"; }
line() { [ "$(sed -n "$1p" err.txt)" = "$2" ] || fail "stderr's line $1 is not '$2'"; }
line_like() { sed -n "$1p" err.txt | grep -qE -- "$2" || fail "stderr's line $1 is not like '$2'"; }
same() { cmp -s "$1" "$2" || fail "$2 is not the same as $1"; }
holds() { [ "$(cat "$1")" = "$2" ] || fail "$1 holds '$(head -c 100 "$1")', expected '$2'"; }
kind() { [ "$(stat -c %F "$1")" = "$2" ] || fail "$1 is a $(stat -c %F "$1"), expected a $2"; }
mode() { [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), expected $2"; }
absent() {
    if [ -e "$1" ] || [ -L "$1" ]; then
        rm -f "$1"
        fail "$1 was made"
    fi
}
no_temporaries() {
    local left
    left=$(find . -name '.*.??????' | xargs)
    [ -z "$left" ] || fail "temporary files left: $left"
}
logged() {
    local call
    for call; do grep -qxF "$call" calls.txt || fail "no call of $call: $(xargs < calls.txt)"; done
}
unlogged() { ! grep -qxF "$1" calls.txt || fail "$1 was called"; }
# No control character reaches the terminal: only tab, newline and printable text.
raw_free() { ! LC_ALL=C grep -q '[[:cntrl:]]' <(tr -d '\n\t' < err.txt) || fail "a control character on stderr"; }

# reader FIFO OUT: takes what comes through FIFO into OUT, in the background;
# read_back waits for it.
reader() { timeout 60 cat "$1" > "$2" & reader_pid=$!; }
read_back() { wait "$reader_pid" || fail "nothing read through the FIFO"; }

# on_terminal ARGS: tpdecode on a terminal (script's), its output in err.txt.
on_terminal() {
    local command
    args=("$@")
    printf -v command ' %q' "$tpdecode" "$@"
    timeout 60 script -qec "$command" /dev/null > err.txt < /dev/null
    status=$?
    : > out.txt
}

# Waits until the run in the background has made its CSV's temporary.
await_temporary() {
    local tries=0
    while [ -z "$(find . -name '.c.csv.??????')" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || { kill -KILL "$1"; status=none; fail "no temporary CSV was made"; }
        sleep 0.1
    done
}

# meanwhile COMMAND [OPTION]: a run reading a FIFO, with its CSV's temporary
# made, sees COMMAND make something at the CSV's name before the recording comes.
meanwhile() {
    local pid
    args=(${2:-} --cycles c.csv rec out.lvt)
    timeout 60 "$tpdecode" "${args[@]}" > out.txt 2> err.txt &
    pid=$!
    await_temporary "$pid"
    eval "$1"
    cat rec.wav > rec
    wait "$pid"
    status=$?
}

# ended_by SIGNAL: a run reading a FIFO, with its CSV's temporary made, ends by
# SIGNAL with no temporary left and no CSV.
ended_by() {
    local pid
    args=(--cycles c.csv rec out.lvt)
    : > out.txt
    # Job control, so that the run in the background does not ignore SIGINT.
    set -m
    "$tpdecode" "${args[@]}" > out.txt 2> err.txt &
    pid=$!
    set +m
    await_temporary "$pid"
    kill -"$1" "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq $((128 + $(kill -l "$1"))) ] || fail "status $status, expected death by SIG$1"
    no_temporaries
    absent c.csv
    absent out.lvt
}

if [ "${1:-}" = --list ]; then
    rows | cut -d'|' -f1 | xargs -n 1
    exit 0
fi
if [ $# -ne 6 ]; then
    echo "usage: $0 --list | ROW TPWELL TPDECODE DEGRADE NOLINK FAILWRITE" >&2
    exit 2
fi
row=$1
tpwell=$2
tpdecode=$3
degrade=$4
nolink=$5
failwrite=$6
line=$(rows | awk -F'|' -v r="$row" '{ name = $1; gsub(/ /, "", name) } name == r')
[ -n "$line" ] || { echo "no row $row"; exit 2; }
recipe=$(cut -d'|' -f2 <<< "$line")
check=$(cut -d'|' -f3- <<< "$line")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
cd "$work" || exit 1
tape a || exit 1
tape b || exit 1
cp a.wav rec.wav
# Half a second of quiet between the tapes: a pilot that runs on from a
# tape's last byte would be another recording begun over it.
sox -n -r 8000 -b 8 -c 1 quiet.wav trim 0 0.5
sox a.wav quiet.wav b.wav side.wav
rm quiet.wav
"$tpdecode" -l --cycles - rec.wav > want.csv 2> /dev/null || { echo "FAIL: no CSV of rec.wav"; exit 1; }
"$tpdecode" -l --cycles - side.wav > want2.csv 2> /dev/null || { echo "FAIL: no CSV of side.wav"; exit 1; }
# What an earlier --cycles left: the start of a CSV, which --force may replace.
head -3 want.csv > old.csv
args=() status=none
eval "$recipe" || { echo "FAIL: the folder could not be made ready: $recipe"; exit 1; }
echo "row $row: $recipe"
eval "$check"
echo "ok: $(head -c 400 err.txt | tr '\r\n' '  ')"
