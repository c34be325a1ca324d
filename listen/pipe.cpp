// SPDX-License-Identifier: MIT
// Reading a stream, a pipe or a FIFO, through libsndfile as it arrives: it
// waits with poll, beside the descriptor that ends any wait, and asks only for
// what has come, since libsndfile itself waits until a whole request is there.
#include <poll.h>
#include <sndfile.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "listen/internal.h"

namespace {

constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
// As many as a raw stream may declare: a header's claim is bounded the same,
// so that what it makes the reader allocate stays in reason.
constexpr int MostChannels = 64;
// How long to wait for the rest of a frame begun, before looking again: a
// frame is never read in part, since libsndfile would wait inside for the rest.
constexpr int PartFrameWaitMilliseconds = 20;

int RawSubtype(unsigned bits)
{
    switch (bits) {
    case 8:
        return SF_FORMAT_PCM_U8;
    case 16:
        return SF_FORMAT_PCM_16;
    case 24:
        return SF_FORMAT_PCM_24;
    default:
        return SF_FORMAT_PCM_32;
    }
}

// The bytes of one sample, where the subtype stores each in a fixed width;
// 0 for a compressed one.
std::size_t SampleBytes(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

}  // namespace

struct StreamSource {
    SNDFILE* File;
    int Fd;
    int Wake;
    std::size_t FrameBytes;  // 0 where frames have no fixed size
    bool Narrow;
};

ErrorText OpenStream(int fd, const RawFormat* raw, int wake, StreamSource*& opened, SourceFormat& format)
{
    opened = nullptr;
    SF_INFO info{};
    if (raw != nullptr) {
        info.samplerate = static_cast<int>(raw->Rate);
        info.channels = static_cast<int>(raw->Channels);
        info.format = SF_FORMAT_RAW | RawSubtype(raw->Bits) | SF_ENDIAN_LITTLE;
    }
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr)
        return sf_strerror(nullptr);
    ErrorText error = nullptr;
    if (info.channels < 1)
        error = "it has no channel";
    else if (info.channels > MostChannels)
        error = "it has more than 64 channels";
    else if (info.samplerate < LowestRate || info.samplerate > HighestRate)
        error = "its sample rate is not between 4000 and 1000000 Hz";
    StreamSource* s = error == nullptr ? new (std::nothrow) StreamSource{} : nullptr;
    if (error == nullptr && s == nullptr)
        error = "not enough memory";
    if (error != nullptr) {
        sf_close(file);
        return error;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    s->File = file;
    s->Fd = fd;
    s->Wake = wake;
    s->FrameBytes = SampleBytes(subtype) * static_cast<std::size_t>(info.channels);
    s->Narrow = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8;
    format.Rate = info.samplerate;
    format.Channels = static_cast<unsigned>(info.channels);
    format.Narrow = s->Narrow;
    format.Bits = static_cast<unsigned>(SampleBytes(subtype) * 8);
    opened = s;
    return nullptr;
}

ErrorText ReadStream(StreamSource* s, SourceBlock& block, std::size_t frames, bool& ended)
{
    pollfd waits[] = {{s->Fd, POLLIN, 0}, {s->Wake, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0)
        return errno == EINTR ? nullptr : std::strerror(errno);
    if (waits[1].revents != 0)
        return nullptr;
    // At least a frame is asked for, so that the end of the stream shows as none.
    int waiting = 0;
    if (s->FrameBytes > 0 && ioctl(s->Fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        const auto whole = static_cast<std::size_t>(waiting) / s->FrameBytes;
        if (whole == 0 && (waits[0].revents & POLLHUP) == 0) {
            // Part of a frame, its writer still there: read nothing until the rest comes.
            pollfd wake{s->Wake, POLLIN, 0};
            if (poll(&wake, 1, PartFrameWaitMilliseconds) < 0 && errno != EINTR)
                return std::strerror(errno);
            return nullptr;
        }
        frames = std::min(frames, std::max<std::size_t>(1, whole));
    }
    const auto asked = static_cast<sf_count_t>(frames);
    const sf_count_t got = s->Narrow ? sf_readf_short(s->File, block.Shorts.data(), asked)
                                     : sf_readf_float(s->File, block.Floats.data(), asked);
    if (got <= 0) {
        ended = true;
        return sf_error(s->File) != SF_ERR_NO_ERROR ? sf_error_number(sf_error(s->File)) : nullptr;
    }
    block.Frames = static_cast<std::size_t>(got);
    return nullptr;
}

void CloseStream(StreamSource* s)
{
    sf_close(s->File);
    delete s;
}
