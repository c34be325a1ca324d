#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page renders without a single warning. Usage: man_check.sh <page>
set -u
warnings=$(groff -man -t -Tutf8 -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf 'FAIL:\n%s\n' "$warnings"
    exit 1
fi
echo ok
