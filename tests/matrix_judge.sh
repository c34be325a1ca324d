# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The matrices' judge, sourced by them: it runs tpdecode and trusts nothing it
# says about itself beyond what it can check against the tape. A clean report
# must come with the exact image, and every byte --salvage gets wrong must lie
# in a span the report lists. The sourcing script sets tpdecode and makes the
# tapes (NAME.lvt) the words of judge name.

fail() {
    echo "FAIL: $*"
    echo "-- tpdecode ${args[*]}: status $status"
    echo "-- stderr:"; cat err.txt
    exit 1
}

snapshot() { find . -type f ! -name out.txt ! -name err.txt -exec cksum {} + | sort; }

# Runs tpdecode with args; sets status, changed (the files made or altered)
# and reports (the report lines).
run() {
    args=("$@")
    local before after
    before=$(snapshot)
    "$tpdecode" "$@" > out.txt 2> err.txt
    status=$?
    after=$(snapshot)
    changed=$(comm -3 <(echo "$before") <(echo "$after") | awk '{ print $NF }' | sed 's|^\./||' | sort -u | xargs)
    reports=$(grep -c '^tape [0-9]*:' err.txt)
}

seconds() { awk -F: '{ printf "%.3f", $1 * 60 + $2 }' <<< "$1"; }

# The last offset of a span that runs past the image's end.
past=999999999

# The spans of a report line, one "FIRST LAST START END REASON" a line. The
# line is read loosely: whatever lies between the type and the body's length,
# only what follows "N body bytes, speed S%, " counts.
spans_of() {
    local tail
    [[ $1 =~ [0-9]+\ body\ bytes,\ speed\ [0-9.]+%,\ damaged:\ (.*)$ ]] || return 0
    tail=${BASH_REMATCH[1]}
    # A span that runs past the image's end ("and the rest of the tape") lasts
    # to an offset past any image's.
    grep -oE '(offsets? [0-9]+(-[0-9]+)?( and the rest of the tape)?|the rest of the tape, after offset [0-9]+) at [0-9:.]+-[0-9:.]+ \([^)]*\)' <<< "$tail" |
        awk -v past="$past" '{
            at = index($0, " at "); where = substr($0, 1, at - 1); rest = substr($0, at + 4)
            dash = index(rest, "-"); paren = index(rest, " (")
            reason = substr(rest, paren + 2); sub(/\)$/, "", reason)
            n = split(where, w, /[ -]/)
            if (where ~ /^the rest/) { first = w[n] + 1; last = past }
            else { first = w[2]; last = where ~ /rest of the tape/ ? past : where ~ /^offsets/ ? w[3] : w[2] }
            print first, last, substr(rest, 1, dash - 1), substr(rest, dash + 1, paren - dash - 1), reason
        }'
}

# judge WANT... -- ARGS: runs tpdecode ARGS and sets why to what is wrong
# (empty when nothing is), one word of WANT for each tape, in order, giving
# its report line: a letter names the tape it must be (a or b), then any of
#   !    clean: reported ok, status 0 unless another tape is damaged, exact
#   ~    damaged: the report says so
#   =    whole: the report counts all its body bytes, the image is its length
#   @O   offset O lies in a listed span
#   <N   the listed spans hold N offsets at most, the rest of a tape counting as more
#   >N   the report counts N body bytes at least: the body read on after its start was lost
#   ?    it may be missing altogether (no report line)
# and with no mark honest: ok and exact, or damaged with every byte
# --salvage got wrong (or neither wrote nor held) in a listed span, and 0x00
# there; a tape shorter than the image must list the first offset missing,
# a longer one every offset beyond. There must be one report line a word,
# and no other file written than the images.
at_most='[<]([0-9]+)'
at_least='[>]([0-9]+)'
judge() {
    local words=() word n=0 optional=0 line body verdict image name tape want size length
    local base spans offsets listed twice damaged_any=0 written=()
    while [ "$1" != -- ]; do words+=("$1"); [[ $1 == *'?'* ]] && optional=$((optional + 1)); shift; done
    shift
    run "$@"
    why=''
    [ "$status" -le 1 ] || { why="status $status"; return 1; }
    if [ "$reports" -gt ${#words[@]} ] || [ "$reports" -lt $((${#words[@]} - optional)) ]; then
        why="$reports report lines, expected ${#words[@]}"
        return 1
    fi
    base=${*: -1}
    base=${base%.*}
    for word in "${words[@]}"; do
        n=$((n + 1))
        [ "$n" -le "$reports" ] || break
        name=${word%%[!a-z]*}
        tape=$name.lvt
        line=$(grep -m1 "^tape $n:" err.txt)
        if [[ ! $line =~ ([0-9]+)\ body\ bytes,\ speed\ [0-9.]+%,\ (ok|damaged:\ .*)$ ]]; then
            why="tape $n: report line not understood: $line"
            return 1
        fi
        body=${BASH_REMATCH[1]}
        verdict=${BASH_REMATCH[2]%%:*}
        if [ "$reports" -eq 1 ]; then image=$base.lvt; else image=$base-$n.lvt; fi
        written+=("$image")
        size=$(stat -c %s "$tape")
        [ -f "$image" ] || { why="tape $n: no image $image written"; return 1; }
        length=$(stat -c %s "$image")
        spans=$(spans_of "$line")
        # Each offset is listed once, with one reason.
        twice=$(awk 'NR > 1 && $1 <= last { print $1; exit } { last = $2 }' <<< "$spans")
        [ -z "$twice" ] || { why="tape $n: offset $twice is listed twice"; return 1; }
        if [ "$verdict" = ok ]; then
            [[ $word == *'~'* ]] && { why="tape $n is reported ok"; return 1; }
            cmp -s "$tape" "$image" || { why="tape $n is reported ok, but $image is not the tape: $(cmp "$tape" "$image" 2>&1 | head -n 1)"; return 1; }
        else
            damaged_any=1
            [[ $word == *'!'* ]] && { why="tape $n is reported damaged"; return 1; }
            offsets=$(cut -d' ' -f1,2 <<< "$spans" | xargs)
            # cmp -l: 1-based offset, then the octal bytes of each file; EOF goes to stderr.
            # After a break in the timing the bytes are written where they are
            # best placed, which may be off: they may be anything.
            estimated=$(grep ' timing break$' <<< "$spans" | cut -d' ' -f1,2 | xargs)
            why=$(cmp -l "$tape" "$image" 2> /dev/null | awk -v spans="$offsets" -v guesses="$estimated" -v size="$size" -v held="$length" -v n="$n" '
                function listed(o,   i) { for (i = 1; i < k; i += 2) if (o >= s[i] && o <= s[i + 1]) return 1; return 0 }
                function guessed(o,   i) { for (i = 1; i < g; i += 2) if (o >= e[i] && o <= e[i + 1]) return 1; return 0 }
                BEGIN { k = split(spans, s, " ") + 1; g = split(guesses, e, " ") + 1 }
                { o = $1 - 1
                  if (!listed(o)) { printf "tape %d: offset %d is wrong and not listed (%s for %s); ", n, o, $3, $2; bad++ }
                  else if ($3 != 0 && !guessed(o)) { printf "tape %d: offset %d is listed but neither right nor 0x00; ", n, o; bad++ }
                  if (bad > 4) exit }
                END {
                  if (held < size && !listed(held)) printf "tape %d: %d bytes of %d, and offset %d is not listed; ", n, held, size, held
                  for (o = size; o < held; ++o) if (!listed(o)) { printf "tape %d: offset %d lies past the tape and is not listed; ", n, o; break }
                }')
            [ -z "$why" ] || return 1
        fi
        if [[ $word == *'='* ]]; then
            [ "$body" -eq $((size - 16)) ] || { why="tape $n: $body body bytes reported, the tape has $((size - 16))"; return 1; }
            [ "$length" -eq "$size" ] || { why="tape $n: $image holds $length bytes, the tape $size"; return 1; }
        fi
        if [[ $word =~ $at_most ]]; then
            want=${BASH_REMATCH[1]}
            listed=$(awk -v past="$past" '$2 == past { rest = 1 } { n += $2 - $1 + 1 } END { print rest ? "the rest of the tape" : n + 0 }' <<< "$spans")
            if [ "$listed" = "the rest of the tape" ] || [ "$listed" -gt "$want" ]; then
                why="tape $n: $listed listed as damaged, $want offsets at most expected"
                return 1
            fi
        fi
        if [[ $word =~ $at_least ]]; then
            [ "$body" -ge "${BASH_REMATCH[1]}" ] || { why="tape $n: $body body bytes reported, ${BASH_REMATCH[1]} at least expected"; return 1; }
        fi
        if [[ $word =~ @([0-9]+) ]]; then
            want=${BASH_REMATCH[1]}
            awk -v o="$want" -v spans="$(cut -d' ' -f1,2 <<< "$spans" | xargs)" 'BEGIN {
                k = split(spans, s, " "); for (i = 1; i < k; i += 2) if (o >= s[i] && o <= s[i + 1]) exit 0; exit 1 }' ||
                { why="tape $n: offset $want is not listed"; return 1; }
        fi
    done
    [ "$reports" -gt 0 ] || damaged_any=1
    [ "$status" -eq "$damaged_any" ] || { why="status $status with the report lines saying otherwise"; return 1; }
    [ "$changed" = "$(printf '%s\n' "${written[@]}" | sort | xargs)" ] ||
        { why="files written: '$changed', expected '${written[*]}'"; return 1; }
    return 0
}

report() { echo "-- tpdecode ${args[*]}: status $status"; sed 's/^/   /' err.txt; }

# The judge's verdict as the row's.
verdict() {
    if [ -n "$why" ]; then
        echo "FAIL: $why"
        report
        exit 1
    fi
    echo "ok ($status): $(cat err.txt)"
}

# judge, as a row's check.
judged() { judge "$@"; verdict; }

# Plays row $row of the sourcing script's rows: its recipe, from tapes a and
# b, in a folder of its own, then its check.
play_row() {
    local line recipe check
    line=$(rows | awk -F'|' -v r="$row" '{ name = $1; gsub(/ /, "", name) } name == r')
    [ -n "$line" ] || { echo "no row $row"; exit 2; }
    recipe=$(cut -d'|' -f2 <<< "$line")
    check=$(cut -d'|' -f3 <<< "$line")
    # A row's judge ends the row with its verdict; sweeps call judge themselves.
    case $check in
        " judge "*) check=" judged ${check# judge }" ;;
    esac

    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # KEEP=1 keeps the folder, to look at a row's recordings by hand.
    [ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
    cd "$work" || exit 1
    args=() status='' why=''
    tape a || exit 1
    tape b || exit 1
    eval "$recipe" || { echo "FAIL: the recording could not be made: $recipe"; exit 1; }
    echo "row $row: $recipe"
    eval "$check"
}
