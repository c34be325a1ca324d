// SPDX-License-Identifier: MIT
// Preloaded into tpdecode to play a file system without hard links (FAT,
// exFAT, some network ones): link and linkat fail with EPERM, as there. With
// NOLINK_RENAMEAT2 set, renameat2 refuses its flags too (EINVAL), as file
// systems without RENAME_NOREPLACE do. Each call is logged to NOLINK_LOG, so a
// test can tell which way a file was put in place.
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" long syscall(long number, ...) noexcept;

namespace {

void Log(const char* call, unsigned flags)
{
    const char* path = std::getenv("NOLINK_LOG");
    if (path == nullptr)
        return;
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s %u\n", call, flags);
        std::fclose(log);
    }
}

int Refused(int error)
{
    errno = error;
    return -1;
}

}  // namespace

extern "C" {

int link(const char*, const char*) noexcept
{
    Log("link", 0);
    return Refused(EPERM);
}

int linkat(int, const char*, int, const char*, int) noexcept
{
    Log("linkat", 0);
    return Refused(EPERM);
}

int rename(const char* from, const char* to) noexcept
{
    Log("rename", 0);
    return static_cast<int>(syscall(SYS_renameat2, -100, from, -100, to, 0u));
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept
{
    Log("renameat2", flags);
    if (flags != 0 && std::getenv("NOLINK_RENAMEAT2") != nullptr)
        return Refused(EINVAL);
    return static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}
}
