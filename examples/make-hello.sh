#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes hello.lvt: a small BSAVE recording named "HELLO " whose body is a
# short run of bytes (the ASCII text "Hello, Lvov!" framed by 0x00 and 0xFF,
# so that both long and short cycles show up in the body).
set -eu
cd "$(dirname "$0")"
{
    printf 'LVOV/2.0/'
    printf '\320'                 # type byte 0xD0: BSAVE
    printf 'HELLO '               # six header bytes
    printf '\000Hello, Lvov!\377'  # the body
} > hello.lvt
