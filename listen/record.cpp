// SPDX-License-Identifier: MIT
// Keeping the whole capture in a file, so that a side can be decoded again:
// written as the capture goes, its header brought up to date with each block.
#include <fcntl.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include "listen/listen.h"

struct CaptureFile {
    SNDFILE* File;
};

namespace {

// The major format whose usual extension the name has, or 0.
int MajorFormatOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    const char* dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base)
        return 0;
    const char* extension = dot + 1;
    // libsndfile names Ogg's extension "oga"; people write ".ogg".
    if (strcasecmp(extension, "ogg") == 0)
        return SF_FORMAT_OGG;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO major{};
        major.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major) == 0 && major.extension != nullptr &&
            strcasecmp(major.extension, extension) == 0)
            return major.format;
    }
    return 0;
}

// The first encoding the format takes that keeps the samples as they came:
// 16-bit ones exactly, others as closely as it can.
int Encoding(int major, const SourceFormat& format)
{
    static constexpr int Narrow[] = {SF_FORMAT_PCM_16, SF_FORMAT_VORBIS, SF_FORMAT_OPUS};
    static constexpr int Wide[] = {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS,
                                   SF_FORMAT_OPUS};
    const int* first = format.Narrow ? std::begin(Narrow) : std::begin(Wide);
    const int* last = format.Narrow ? std::end(Narrow) : std::end(Wide);
    for (const int* subtype = first; subtype != last; ++subtype) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(format.Rate);
        info.channels = static_cast<int>(format.Channels);
        info.format = major | *subtype;
        if (sf_format_check(&info))
            return info.format;
    }
    return 0;
}

}  // namespace

ErrorText StartCaptureFile(const char* path, const SourceFormat& format, bool force, CaptureFile*& opened)
{
    opened = nullptr;
    const int major = MajorFormatOf(path);
    if (major == 0)
        return "its extension names no format libsndfile writes (.wav, .flac, ...)";
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.Rate);
    info.channels = static_cast<int>(format.Channels);
    info.format = Encoding(major, format);
    if (info.format == 0)
        return "that format cannot hold this capture";

    // Created new, never through a symbolic link; with force an existing
    // regular file is replaced, and nothing else is.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (force) {
        struct stat existing {};
        if (lstat(path, &existing) == 0 && !S_ISREG(existing.st_mode))
            return "it is not a regular file";
        flags |= O_TRUNC;
    } else
        flags |= O_EXCL;
    const int fd = open(path, flags, 0666);
    if (fd < 0)
        return errno == EEXIST ? "it exists already (--force replaces it)" : std::strerror(errno);
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr) {
        close(fd);
        if (!force)
            unlink(path);  // made just now
        return sf_strerror(nullptr);
    }
    // The header tells the length so far after every block, so the file reads whole however the run ends.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    CaptureFile* f = new (std::nothrow) CaptureFile{file};
    if (f == nullptr) {
        sf_close(file);
        return "not enough memory";
    }
    opened = f;
    return nullptr;
}

ErrorText KeepSamples(CaptureFile* f, const SourceBlock& block)
{
    const auto frames = static_cast<sf_count_t>(block.Frames);
    const sf_count_t wrote = block.Shorts.empty() ? sf_writef_float(f->File, block.Floats.data(), frames)
                                                  : sf_writef_short(f->File, block.Shorts.data(), frames);
    if (wrote != frames)
        return sf_error_number(sf_error(f->File));
    return nullptr;
}

ErrorText FinishCaptureFile(CaptureFile* f)
{
    if (f == nullptr)
        return nullptr;
    const int closed = sf_close(f->File);
    delete f;
    return closed != 0 ? sf_error_number(closed) : nullptr;
}
