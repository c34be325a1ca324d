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
#include <vector>
#include <iterator>
#include <new>

#include "listen/listen.h"

struct CaptureFile {
    SNDFILE* File;
    int Fd;  // the file's, kept open for the checks libsndfile does not make
    sf_count_t Kept;  // frames written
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

namespace {

// The file at path made for the capture, as images are made: new where no
// file is, and with force an existing one replaced by a new file put over it,
// never truncated and rewritten (a hard link's other names keep their bytes).
// As for images, --force replaces only what this would write there: a
// recording (one libsndfile reads), or an empty file.
ErrorText CreateCapture(const char* path, bool force, int& fd)
{
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
        return nullptr;
    if (errno != EEXIST)
        return std::strerror(errno);
    if (!force)
        return "it exists already (--force replaces it)";
    struct stat existing {};
    if (lstat(path, &existing) != 0)
        return std::strerror(errno);
    if (existing.st_size > 0) {
        SF_INFO info{};
        SNDFILE* recording = sf_open(path, SFM_READ, &info);
        if (recording == nullptr)
            return NotARecording;
        sf_close(recording);
    }
    return ReplaceWithNew(path, fd);
}

// The system's reason for a write libsndfile could not make, where it kept one.
ErrorText WriteFailure(SNDFILE* file, int error)
{
    if (error != 0)
        return std::strerror(error);
    const int code = sf_error(file);
    return code != SF_ERR_NO_ERROR ? sf_error_number(code) : "it was not written whole";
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
    struct stat existing {};
    if (lstat(path, &existing) == 0 && !S_ISREG(existing.st_mode))
        return "it is not a regular file; --force replaces only those";
    if (IsSystemName(path))
        return "it is in /dev or /proc, where no file is made or replaced";
    int fd = -1;
    if (const ErrorText error = CreateCapture(path, force, fd))
        return error;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    CaptureFile* f = file != nullptr ? new (std::nothrow) CaptureFile{file, fd, 0} : nullptr;
    if (f == nullptr) {
        const ErrorText error = file == nullptr ? sf_strerror(nullptr) : "not enough memory";
        if (file != nullptr)
            sf_close(file);
        close(fd);
        // Made just now, and empty: nothing of the user's is lost with it.
        unlink(path);
        return error;
    }
    opened = f;
    return nullptr;
}

ErrorText KeepSamples(CaptureFile* f, const SourceBlock& block)
{
    const auto frames = static_cast<sf_count_t>(block.Frames);
    errno = 0;
    const sf_count_t wrote = block.Shorts.empty() ? sf_writef_float(f->File, block.Floats.data(), frames)
                                                  : sf_writef_short(f->File, block.Shorts.data(), frames);
    int error = errno;
    if (wrote != frames || sf_error(f->File) != SF_ERR_NO_ERROR)
        return WriteFailure(f->File, error);
    f->Kept += wrote;
    // The header tells the length so far after every block, so the file reads
    // whole however the run ends; libsndfile does not say when that write
    // fails, and then writes on from wherever it was left: the header written
    // leaves the file's offset at its end, or it did not go.
    errno = 0;
    sf_command(f->File, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    error = errno;
    if (sf_error(f->File) != SF_ERR_NO_ERROR)
        return WriteFailure(f->File, error);
    const off_t at = lseek(f->Fd, 0, SEEK_CUR);
    const off_t end = lseek(f->Fd, 0, SEEK_END);
    if (at != end) {
        lseek(f->Fd, at, SEEK_SET);
        return WriteFailure(f->File, error != 0 ? error : EIO);
    }
    return nullptr;
}

ErrorText FinishCaptureFile(CaptureFile* f)
{
    if (f == nullptr)
        return nullptr;
    errno = 0;
    const int closed = sf_close(f->File);
    const int error = errno;
    ErrorText failure = closed != 0 ? (error != 0 ? std::strerror(error) : sf_error_number(closed)) : nullptr;
    // Read back: the file must hold every frame kept, as its header tells them.
    if (failure == nullptr && lseek(f->Fd, 0, SEEK_SET) == 0) {
        SF_INFO info{};
        SNDFILE* back = sf_open_fd(f->Fd, SFM_READ, &info, SF_FALSE);
        if (back == nullptr || info.frames != f->Kept)
            failure = "it does not hold the whole capture";
        if (back != nullptr)
            sf_close(back);
    }
    if (close(f->Fd) != 0 && failure == nullptr)
        failure = std::strerror(errno);
    delete f;
    return failure;
}
