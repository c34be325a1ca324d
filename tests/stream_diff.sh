#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A stream must decide what a file decides: every recording the decoder's and
# the damage matrices decode (collected by running their rows with a tpdecode
# that keeps a copy of each), as it is and as stereo with its second channel
# 20 ms late (a stereo head's azimuth), read as a file and through a pipe in
# random block sizes, must give the same status, the same report line for
# every tape (for a tape decided again, its last) and the same images.
# Usage: stream_diff.sh --shards
#        stream_diff.sh SHARD SHARDS TPWELL TPDECODE DEGRADE LISTEN_TOOLS
set -u

here=$(cd "$(dirname "$0")" && pwd)
shards=8
if [ "${1:-}" = --shards ]; then
    seq 0 $((shards - 1))
    exit 0
fi
[ $# -eq 6 ] || { echo "usage: $0 --shards | SHARD SHARDS TPWELL TPDECODE DEGRADE LISTEN_TOOLS" >&2; exit 2; }
shard=$1 count=$2 tpwell=$3 tpdecode=$4 degrade=$5 listen_tools=$6

work=$(mktemp -d)
running=''
# A row still running ends with this test, however it ends. Only that one: a
# row's number, once it has ended, soon belongs to another test's process.
finish() {
    [ -n "$running" ] && kill "$running" 2> /dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 2' INT TERM HUP
cd "$work" || exit 1
mkdir kept

# tpdecode as the matrices run it, keeping each regular recording it is given
# once, with the options that change what is decided; --merge and --cycles
# runs are left out (a stream reports merged takes at its end, not in place).
{
    echo '#!/usr/bin/env bash'
    printf 'tpdecode=%q kept=%q\n' "$tpdecode" "$work/kept"
    cat <<'EOF'
original=("$@") options=() recording='' skip=''
while [ $# -gt 0 ]; do
    case $1 in
    -c | --channel) options+=("$1" "$2"); shift ;;
    --channel=* | --salvage | -c?*) options+=("$1") ;;
    --cycles | --record | --raw-format) skip=1; shift ;;
    --merge | --cycles=* | --record=* | --raw-format=* | --listen*) skip=1 ;;
    -l | --list | -f | --force | -q | --quiet | -v | --verbose) ;;
    -?*) skip=1 ;;
    *) [ -z "$recording" ] && recording=$1 ;;
    esac
    shift
done
if [ -z "$skip" ] && [ -f "$recording" ] && [ ! -L "$recording" ]; then
    sum=$({ cksum < "$recording"; echo "${options[*]}"; } | cksum | cut -d' ' -f1)
    [ -e "$kept/$sum.args" ] || { cp "$recording" "$kept/$sum.rec" && printf '%s\n' "${options[@]}" > "$kept/$sum.args"; }
fi
exec "$tpdecode" "${original[@]}"
EOF
} > keeping-tpdecode
chmod +x keeping-tpdecode

# This shard's rows of both matrices, each left to pass or fail on its own.
rows=0
for matrix in decode_matrix.sh damage_matrix.sh; do
    index=0
    while IFS= read -r row; do
        if [ $((index % count)) = "$shard" ]; then
            timeout 300 bash "$here/$matrix" "$row" "$tpwell" "$work/keeping-tpdecode" "$degrade" > /dev/null 2>&1 &
            running=$!
            wait "$running"
            running=''
            rows=$((rows + 1))
        fi
        index=$((index + 1))
    done < <(bash "$here/$matrix" --list)
done

sox() { command sox -R -V1 "$@"; }

# Through a pipe in blocks of random sizes, from 1 byte to 64 KiB.
feed() { "$listen_tools" feed -s "$2" "$1" - 0 65536; }

# The report of a run: each tape's last line, by number, with the line after it
# where it says the tape is not written.
reports() {
    awk '/^tape [0-9]+:/ { n = $2; sub(/:$/, "", n); line[n] = $0; note[n] = ""; last = n; next }
         /^  not written/ { note[last] = $0; next }
         { last = "" }
         END { for (n in line) print n "\t" line[n] "\t" note[n] }' "$1" | sort -n
}

# The images of a run, by tape number: TAPE itself for a file's only tape.
images() {
    local folder=$1 file only
    only=$(reports "$folder/err.txt" | cut -f1)
    for file in "$folder"/t*.lvt; do
        [ -e "$file" ] || continue
        case $file in
        */t.lvt) printf '%s %s\n' "$only" "$(cksum < "$file")" ;;
        *) printf '%s %s\n' "$(basename "$file" .lvt | sed 's/^t-//')" "$(cksum < "$file")" ;;
        esac
    done | sort -n
}

compared=0 differ=0 seed=$((shard * 7919 + 1))
failures=()
compare() {
    local recording=$1 name=$2 file_status stream_status
    shift 2
    rm -rf f s && mkdir f s
    "$tpdecode" "$@" "$recording" f/t.lvt > /dev/null 2> f/err.txt
    file_status=$?
    feed "$recording" $seed | "$tpdecode" "$@" - s/t.lvt > /dev/null 2> s/err.txt
    stream_status=${PIPESTATUS[1]}
    seed=$((seed + 1))
    compared=$((compared + 1))
    # Each side is read once: what is shown of a difference is what was compared.
    local file_reports stream_reports file_images stream_images
    file_reports=$(reports f/err.txt) stream_reports=$(reports s/err.txt)
    file_images=$(images f) stream_images=$(images s)
    if [ "$file_status" != "$stream_status" ] || [ "$file_reports" != "$stream_reports" ] ||
        [ "$file_images" != "$stream_images" ]; then
        differ=$((differ + 1))
        failures+=("$name $*: status $file_status as a file, $stream_status as a stream")
        {
            echo "== $name $* (file status $file_status, stream $stream_status)"
            diff <(echo "$file_reports") <(echo "$stream_reports")
            diff <(echo "$file_images") <(echo "$stream_images")
            echo "-- the file's stderr:"; cat f/err.txt
            echo "-- the stream's stderr:"; cat s/err.txt
            ls -l f s
        } >> differences.txt
    fi
}

recordings=0
for args in kept/*.args; do
    [ -e "$args" ] || continue
    base=${args%.args}
    mapfile -t options < "$args"
    # Through a pipe as a WAV, whatever it came as; a WAV as it is.
    if [ "$(head -c 4 "$base.rec")" = RIFF ]; then
        cp "$base.rec" "$base.wav"
    elif ! sox "$base.rec" "$base.wav" 2> /dev/null; then
        continue
    fi
    recordings=$((recordings + 1))
    compare "$base.wav" "$(basename "$base")" "${options[@]}"
    channels=$(command sox --i -c "$base.wav" 2> /dev/null)
    if [ "$channels" = 1 ] && sox "$base.wav" "$base-stereo.wav" remix 1 1 delay 0 0.02 2> /dev/null; then
        compare "$base-stereo.wav" "$(basename "$base")-stereo-late" "${options[@]}"
    fi
done

echo "shard $shard of $count: $rows matrix rows, $recordings recordings, $compared compared, $differ differ"
if [ "$differ" -gt 0 ]; then
    printf '%s\n' "${failures[@]}"
    head -c 20000 differences.txt
    exit 1
fi
[ "$recordings" -gt 0 ] || { echo "FAIL: no recording was collected"; exit 1; }
