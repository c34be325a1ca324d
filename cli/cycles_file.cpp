// SPDX-License-Identifier: MIT
// The file the half-cycles go to: an open descriptor written as it is, or a
// file staged and put in place with the images.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/tpdecode.h"

bool SameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.Known && b.Known && a.Device == b.Device && a.Inode == b.Inode;
}

int DescriptorNamed(const char* name)
{
    if (std::strcmp(name, "-") == 0 || std::strcmp(name, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (std::strcmp(name, "/dev/stderr") == 0)
        return STDERR_FILENO;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t length = std::strlen(folder);
        if (std::strncmp(name, folder, length) != 0 || name[length] < '0' || name[length] > '9')
            continue;
        char* end = nullptr;
        const long fd = std::strtol(name + length, &end, 10);
        return *end == '\0' && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

ErrorText OpenCyclesFile(const char* name, bool force, const FileIdentity& recording, OutputFile& out,
                         std::FILE*& file)
{
    const int named = DescriptorNamed(name);
    if (named >= 0) {
        if (SameFile(IdentifyDescriptor(named), recording))
            return "it is the recording";
        const int own = named == STDOUT_FILENO ? -1 : dup(named);
        file = named == STDOUT_FILENO ? stdout : own >= 0 ? fdopen(own, "w") : nullptr;
        if (file == nullptr) {
            const ErrorText error = std::strerror(errno);
            if (own >= 0)
                close(own);
            return error;
        }
        return nullptr;
    }
    out.Name = name;
    ErrorText error = OpenOutput(out, force, true, recording);
    // The stream has a descriptor of its own, so that closing it leaves the output for CloseOutput.
    const int own = error == nullptr ? dup(out.Descriptor) : -1;
    if (error == nullptr && (own < 0 || (file = fdopen(own, "w")) == nullptr)) {
        error = std::strerror(errno);
        if (own >= 0)
            close(own);
    }
    if (error != nullptr) {
        std::vector<OutputFile> discarded{out};
        DiscardOutputs(discarded);
        out = OutputFile{{}, {}, -1, false};
    }
    return error;
}

ErrorText FinishCyclesFile(CycleWriter* writer, std::FILE*& cycles, std::vector<OutputFile>& outputs)
{
    if (writer == nullptr)
        return nullptr;
    int failure = FinishCycleWriter(writer);
    const int closed = cycles == stdout ? std::fflush(stdout) : std::fclose(cycles);
    if (closed != 0 && failure == 0)
        failure = errno;
    cycles = nullptr;
    if (failure != 0)
        return std::strerror(failure);
    // Not synced: the CSV runs to many megabytes, and is there to be looked at, not kept.
    return outputs.empty() ? nullptr : CloseOutput(outputs.front(), false);
}
