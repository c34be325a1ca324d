#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page documents every option that the program's --help names, each
# in a paragraph of its own under OPTIONS (its tag line starts with it).
# Usage: man_options.sh <program> <page>
set -u
page=$(groff -man -Tascii -P-cbou "$2" 2> /dev/null)
options=$("$1" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
[ -n "$options" ] || { echo "FAIL: no options in $1 --help"; exit 1; }
tags=$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<< "$page" | grep -E '^ {7}-')
missing=0
for option in $options; do
    if ! grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<< "$page"; then
        echo "FAIL: $option is not in the man page"
        missing=1
    elif ! grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<< "$tags"; then
        echo "FAIL: $option has no paragraph of its own under OPTIONS"
        missing=1
    fi
done
[ "$missing" -eq 0 ] && echo "ok:" $options
exit "$missing"
