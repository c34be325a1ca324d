#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each man page renders without a single warning, its tables included, on a
# terminal of 80 columns and on a narrow one of 60, and never splits a word
# with a hyphen, so the tools' messages show as they print them.
# Usage: man_check.sh <page>...
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for page in "$@"; do
    for width in 80 60; do
        out=$(groff -man -t -Tutf8 -ww -rLL=${width}n "$page" 2> "$work/warnings")
        warnings=$(cat "$work/warnings")
        if [ -n "$warnings" ]; then
            printf 'FAIL: %s at %s columns:\n%s\n' "$page" "$width" "$warnings"
            exit 1
        fi
        # groff marks a split word with U+2010 (in UTF-8 bytes), apart from the ASCII hyphens of the text.
        split=$(printf '%s\n' "$out" | grep $'\xe2\x80\x90')
        if [ -n "$split" ]; then
            printf 'FAIL: %s splits words at %s columns:\n%s\n' "$page" "$width" "$split"
            exit 1
        fi
    done
done
echo ok
