#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tpdecode over a box of recordings made from tpwell's output: many at once
# into a folder, takes merged across recordings, images named by their
# headers, the --json lines against the report, the order under -j, and a
# failure anywhere leaving nothing written.
# Usage: box_matrix.sh --list
#        box_matrix.sh ROW TPWELL TPDECODE DEGRADE [NOLINK]
set -u

# One row a case: its name | how the folder is made ready | the checks. The
# box is r01.wav ... r12.wav (the list below), each tape NAME's image in
# NAME.lvt; `run ARGS` runs tpdecode (under `limit=BLOCKS`), its standard
# output in out.txt and its standard error in err.txt.
rows() {
    cat <<'EOF_ROWS'
images         | mkdir out            | run -o out/ $BOX; status 1; wrote out 'r01.lvt=hello r02-1.lvt=world r02-2.lvt=game r03-1.lvt=alpha r03-2.lvt=beta r03-3.lvt=gamma r05.lvt=take r06.lvt=hello2 r07.lvt=slash r08.lvt=prog r09.lvt=hidden r10.lvt=blank r11-1.lvt=left r11-2.lvt=right r12.lvt=accent'; says "r04.wav: tape 1: "; says '  not written: damaged'
names          | mkdir out            | run --names -o out $BOX; status 1; wrote out 'HELLO.lvt=hello WORLD.lvt=world GAME1.lvt=game ALPHA.lvt=alpha BETA.lvt=beta GAMMA.lvt=gamma TAKE.lvt=take HELLO-2.lvt=hello2 A_B_C.lvt=slash PROG.lvt=prog _HID.lvt=hidden r10.lvt=blank L.lvt=left R.lvt=right __T.lvt=accent'
names-beside   | mkdir in; cp r01.wav r10.wav in/ | run --names in/r01.wav; status 0; wrote in 'HELLO.lvt=hello'; run --names in/r10.wav; status 0; wrote in 'HELLO.lvt=hello r10.lvt=blank'
names-one-file | :                    | run --names r01.wav one.lvt; status 2; says 'TAPE must be a folder'; nothing_written
merge          | mkdir out            | run --merge -o out $BOX; status 0; wrote out 'r01.lvt=hello r02-1.lvt=world r02-2.lvt=game r03-1.lvt=alpha r03-2.lvt=beta r03-3.lvt=gamma r04.lvt=take r06.lvt=hello2 r07.lvt=slash r08.lvt=prog r09.lvt=hidden r10.lvt=blank r11-1.lvt=left r11-2.lvt=right r12.lvt=accent'; take_line
merge-names    | mkdir out            | run --merge --names -o out r04.wav r05.wav r01.wav; status 0; wrote out 'TAKE.lvt=take HELLO.lvt=hello'
merge-one      | :                    | run --merge -o one.lvt r04.wav r05.wav; status 0; same take.lvt one.lvt; take_line
merge-two-one  | :                    | run --merge -o one.lvt r01.wav r06.wav; status 2; says "several tapes into one image"; nothing_written
one-refused    | :                    | run -o one.lvt r01.wav r06.wav; status 2; says "several recordings into one image"; nothing_written
json           | mkdir out            | run --json -o out $BOX; status 1; json_matches several
json-merge     | mkdir out            | run --json --merge --names -o out $BOX; status 0; json_matches several; json_takes TAKE.lvt r04.wav r05.wav
json-one       | :                    | run --json r03.wav; status 0; json_matches
json-listed    | :                    | run --json -l -o x $BOX; status 1; json_matches several; nothing_written
json-stream    | :                    | input=r03.wav run --json - s.lvt; status 0; json_matches; same alpha.lvt s-1.lvt
json-full      | mkdir out            | full=1 run --json -o out $BOX; status 2; says 'cannot write the report'; nothing_written
json-full-stream | :                  | input=r03.wav full=1 run --json - s.lvt; status 2; says 'cannot write the report to standard output: No space left on device'
order          | mkdir out            | in_order
exists         | mkdir out; echo old > out/r12.lvt | run -o out $BOX; status 2; says "cannot write 'out/r12.lvt': it exists already"; nothing_written; holds out/r12.lvt old
exists-names   | mkdir out; echo old > out/PROG.lvt | run --json --names -o out $BOX; status 2; says "cannot write 'out/PROG.lvt': it exists already"; nothing_written; json_error out/PROG.lvt
two-named-one  | mkdir out a b; cp r01.wav a/r.wav; cp r06.wav b/r.wav | run -o out a/r.wav b/r.wav; status 2; says "cannot write 'out/r.lvt': it is named for two files"; nothing_written
folder-last    | mkdir -p out/r12.lvt | run -o out $BOX; status 2; says "cannot write 'out/r12.lvt': it is a folder"; nothing_written
write-fails    | mkdir out; big       | limit=1 run -o out $BOX big.wav; status 2; says "cannot write 'out/big.lvt': File too large"; nothing_written
unreadable     | mkdir out; echo text > bad.wav | run --json -o out $BOX bad.wav; status 2; says "cannot read 'bad.wav' as audio"; nothing_written; json_error
no-folder      | :                    | run -o none/ r01.wav r06.wav; status 2; says "tpdecode: folder 'none/' does not exist"; nothing_written
stream-among   | :                    | run -o out - r01.wav; status 2; says "several recordings are read from files only"; nothing_written
jobs-refused   | :                    | run -j 0 -o x r01.wav; status 2; says "the jobs must be a whole number"; run -j 2.5 r01.wav; status 2
EOF_ROWS
}

# The box: a recording a line, NAME:HEADER:SIZE for each tape in it (HEADER
# in printf's escapes), then how it is recorded.
box() {
    cat <<'EOF_BOX'
r01 mono   hello:HELLO :300
r02 stereo world:WORLD :200 game:GAME1 :150
r03 mono   alpha:ALPHA :120 beta:BETA  :90 gamma:GAMMA :60
r04 dip    take:TAKE  :400
r05 mono   take:TAKE  :400
r06 mono   hello2:HELLO :250
r07 stereo slash:A/B\001C :100
r08 mono   prog:PROG  :180
r09 mono   hidden:.HID  :70
r10 right  blank:      :80
r11 stereo left:L     :60 right:R     :70
r12 mono   accent:\303\251T   :90
EOF_BOX
}

sox() { command sox -R -V1 "$@"; }

# NAME HEADER SIZE: NAME.lvt, a BSAVE tape of SIZE body bytes after HEADER,
# and NAME.wav, its recording.
tape() {
    local seed
    seed=$(printf '%s' "$1" | cksum | cut -d' ' -f1)
    "$degrade" tape "$1.lvt" "$3" "$seed" 208 || return 1
    # The degraded image's header replaced by the one given.
    { head -c 10 "$1.lvt"; printf "$2"; tail -c +17 "$1.lvt"; } > "$1.new" && mv "$1.new" "$1.lvt"
    "$tpwell" "$1.lvt" 0/255 "$1.wav" > /dev/null
}

make_box() {
    local recording how part name header size parts
    sox -n -r 8000 -b 8 -c 1 quiet.wav trim 0 0.5
    while read -r recording how rest; do
        parts=()
        while IFS= read -r part; do
            name=${part%%:*} part=${part#*:} header=${part%:*} size=${part##*:}
            tape "$name" "$header" "$size" || return 1
            parts+=("$name.wav" quiet.wav)
        done < <(grep -oE '[a-z0-9]+:[^:]*:[0-9]+' <<< "${line_of_box[$recording]}")
        sox "${parts[@]}" mono.wav
        case $how in
        mono) mv mono.wav "$recording.wav" ;;
        stereo) sox mono.wav -c 2 "$recording.wav" remix 1 1v-0.5 ;;
        right) sox mono.wav -c 2 "$recording.wav" remix 0 1 ;;
        # A tenth of a second of silence in the body, 14 s in.
        dip) "$degrade" dip mono.wav "$recording.wav" 14 14.1 -inf || return 1 ;;
        esac
        rm -f mono.wav
        BOX+=" $recording.wav"
    done < <(box)
    rm quiet.wav
}

# big.wav: a tape of 2000 body bytes, whose image a file of one block (1 KiB) cannot hold, as every other can.
big() { tape big 'BIG   ' 2000; }

fail() {
    echo "FAIL: $*"
    echo "-- tpdecode ${args[*]}: status $status"
    echo "-- stderr:"; cat -A err.txt
    echo "-- stdout (its start):"; head -c 3000 out.txt
    exit 1
}

snapshot() { find . -mindepth 1 ! -name out.txt ! -name err.txt -printf '%P %s\n' | sort; }

run() {
    args=("$@")
    local to=out.txt
    [ -z "${full:-}" ] || to=/dev/full
    (
        [ -z "${limit:-}" ] || ulimit -f "$limit"
        # Standard error through a pipe, which no file-size limit stops.
        exec timeout 120 "$tpdecode" "$@" < "${input:-/dev/null}" 2>&1 > "$to"
    ) | cat > err.txt
    status=${PIPESTATUS[0]}
    [ "$status" -le 2 ] || fail "status $status: killed, a crash, or not a status tpdecode gives"
}

status() { [ "$status" -eq "$1" ] || fail "status $status, expected $1"; }
says() { grep -qF -- "$1" err.txt || fail "stderr does not say '$1'"; }
same() { cmp -s "$1" "$2" || fail "$2 is not the same as $1"; }
holds() { [ "$(cat "$1")" = "$2" ] || fail "$1 holds '$(head -c 100 "$1")', expected '$2'"; }

# wrote FOLDER 'FILE=TAPE ...': FOLDER holds those images and nothing else,
# each the same as its tape.
wrote() {
    local pair want got
    want=$(for pair in $2; do echo "${pair%%=*}"; done | sort | xargs)
    got=$(find "$1" -mindepth 1 ! -name '*.wav' -printf '%P\n' | sort | xargs)
    [ "$want" = "$got" ] || fail "$1 holds '$got', expected '$want'"
    for pair in $2; do same "${pair#*=}.lvt" "$1/${pair%%=*}"; done
}

# Nothing but what was there before the run, and no temporary.
nothing_written() {
    [ "$(snapshot)" = "$before" ] || fail "the run wrote: $(comm -13 <(echo "$before") <(snapshot) | xargs)"
}

# The merged tape's take line names both recordings and when each take began.
take_line() {
    grep -qE "^  merged from 'r04.wav' tape 1 at 00:00\.[0-9]{3}, 'r05.wav' tape 1 at 00:00\.[0-9]{3}: .* from 'r04.wav' tape 1; .* from 'r05.wav' tape 1$" err.txt ||
        fail "no take line names both recordings"
}

json_matches() { python3 "$here/box_report.py" out.txt err.txt "$status" ${1:-} || fail "the JSON does not match the report"; }

# json_takes FILE RECORDING...: the tape written as FILE has those takes.
json_takes() { python3 "$here/box_report.py" --takes out.txt "$@" || fail "the JSON does not give $1's takes"; }

# json_error [FILE]: an error object, about FILE when given, and totals with
# status 2 and nothing written.
json_error() { python3 "$here/box_report.py" --error out.txt "${1:-}" || fail "the JSON gives no error and failed totals"; }

# The report and the JSON in the order of the arguments, whatever the jobs.
in_order() {
    local jobs reversed
    reversed=$(xargs -n 1 <<< "$BOX" | tac | xargs)
    run --json -l -j 1 -o out $reversed
    mv err.txt err.1 && mv out.txt out.1
    for jobs in 2 5 16; do
        run --json -l -j "$jobs" -o out $reversed
        cmp -s err.1 err.txt || fail "-j $jobs reports in another order than -j 1"
        cmp -s out.1 out.txt || fail "-j $jobs gives other JSON than -j 1"
    done
    [ "$(grep -oE '^r[0-9]+' err.txt | uniq | xargs)" = "$(sed 's/\.wav//g' <<< "$reversed")" ] ||
        fail "the recordings are not reported in the order given"
}

if [ "${1:-}" = --list ]; then
    rows | cut -d'|' -f1 | tr -d ' '
    exit 0
fi
if [ $# -lt 4 ]; then
    echo "usage: $0 --list | ROW TPWELL TPDECODE DEGRADE" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
row=$1 tpwell=$2 tpdecode=$3 degrade=$4
line=$(rows | awk -F'|' -v r="$row" '{ name = $1; gsub(/ /, "", name) } name == r')
[ -n "$line" ] || { echo "no row $row"; exit 2; }
recipe=$(cut -d'|' -f2 <<< "$line")
check=$(cut -d'|' -f3- <<< "$line")

declare -A line_of_box
while read -r recording rest; do line_of_box[$recording]=$rest; done < <(box)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
cd "$work" || exit 1
BOX=
make_box || { echo "FAIL: the box could not be made"; exit 1; }
args=() status=none
eval "$recipe" || { echo "FAIL: the folder could not be made ready: $recipe"; exit 1; }
before=$(snapshot)
echo "row $row: $recipe"
eval "$check"
echo "ok: $(head -c 400 err.txt | tr '\r\n' '  ')"
