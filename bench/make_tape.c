/* SPDX-License-Identifier: MIT */
/* Writes the largest tape to standard output, the same bytes every time: the
 * signature, a CSAVE type byte and 65535 bytes from a fixed-seed generator. */
#include <stdio.h>

int main(void)
{
    unsigned long state = 20261222;
    fputs("LVOV/2.0/\xD3", stdout);
    for (int i = 1; i < 65536; ++i) {
        state = (state * 1103515245ul + 12345ul) & 0x7FFFFFFFul;
        putchar((int)(state >> 16) & 0xFF);
    }
    return ferror(stdout) ? 1 : 0;
}
