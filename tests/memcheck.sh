#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs tpwell under valgrind's memcheck on a success and on every error path it
# can be driven to: any memory error or definite or indirect leak fails.
set -u
tool=$1
valgrind=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

printf 'LVOV/2.0/\323HELLO \000body\377' > tape.lvt
printf 'LVOV/2.0/\323HEL' > short.lvt
printf 'LVOV/2.1/\323HELLO ' > other.lvt
printf 'LVOV/2.0' > eight.lvt
cp tape.lvt same.wav

failed=0
check() {
    local want=$1
    shift
    "$valgrind" --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect "$tool" "$@" > out.txt 2> valgrind.txt
    local got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL: tpwell $* exited $got, expected $want"
        cat valgrind.txt
        failed=1
    else
        echo "ok: tpwell $* ($got)"
    fi
}

check 0 tape.lvt
check 0 tape.lvt 255/0 out.wav
check 3
check 3 tape.lvt 0-255
check 4 missing.lvt
check 4 eight.lvt
check 4 other.lvt
check 4 short.lvt
check 4 same.wav
check 4 tape.lvt 0/255 no/such/folder.wav
check 4 tape.lvt 0/255 /dev/full
exit $failed
