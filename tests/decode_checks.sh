# SPDX-License-Identifier: MIT
# decode_matrix.sh's checks of what tpdecode makes of its recordings:
# sourced by it.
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
