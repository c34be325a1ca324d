#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# With too little address space for the largest tape's waveform, the
# conversion reports it and writes nothing; a small tape still converts.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
{ printf 'LVOV/2.0/\320'; head -c 65535 /dev/zero; } > large.lvt
printf 'LVOV/2.0/\320HELLO ' > small.lvt

# Enough for the process itself, not for the 8.3 MiB block.
ulimit -v 10000
"$tool" large.lvt > large.txt
status=$?
if [ "$status" -ne 4 ] || [ "$(tail -n 1 large.txt)" != "Error: No enough memory !" ] || [ -e large.wav ]; then
    echo "FAIL: the large tape gave status $status:"; cat large.txt; exit 1
fi
"$tool" small.lvt > small.txt || { echo "FAIL: the small tape did not convert:"; cat small.txt; exit 1; }
echo "ok"
