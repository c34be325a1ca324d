// SPDX-License-Identifier: MIT
// Preloaded into tpdecode to fail writes to one file as a full or failing disk
// does: the FAILWRITE_AT-th write(2) or pwrite(2) to a file whose name (its
// last component) begins with FAILWRITE_NAME fails with errno FAILWRITE_ERRNO (ENOSPC
// when unset), and with FAILWRITE_ALL set so does every one after it.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> Writes{0};

bool Named(int fd)
{
    const char* want = std::getenv("FAILWRITE_NAME");
    if (want == nullptr)
        return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strncmp(slash == nullptr ? target : slash + 1, want, std::strlen(want)) == 0;
}

// Whether this write is one to fail; errno is set when it is.
bool Failing(int fd)
{
    if (!Named(fd))
        return false;
    const char* at = std::getenv("FAILWRITE_AT");
    const long nth = at != nullptr ? std::atol(at) : 1;
    const long count = ++Writes;
    if (count < nth || (count > nth && std::getenv("FAILWRITE_ALL") == nullptr))
        return false;
    const char* code = std::getenv("FAILWRITE_ERRNO");
    errno = code != nullptr ? std::atoi(code) : ENOSPC;
    return true;
}

template <typename Call>
Call Next(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size)
{
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (Failing(fd))
        return -1;
    return real(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset)
{
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (Failing(fd))
        return -1;
    return real(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset)
{
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (Failing(fd))
        return -1;
    return real(fd, bytes, size, offset);
}
}
