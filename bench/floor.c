/* SPDX-License-Identifier: MIT */
/* The floor of the job: allocate a block of the largest output's size, fill
 * it, write it to a file with one write. Usage: floor <output-file> */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { OutputSize = 8741072 }; /* 44 header bytes and 8,741,028 samples */

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    unsigned char* block = malloc(OutputSize);
    if (block == NULL)
        return 1;
    memset(block, 0x80, OutputSize);
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    const int ok = write(fd, block, OutputSize) == OutputSize;
    free(block);
    return close(fd) == 0 && ok ? 0 : 1;
}
