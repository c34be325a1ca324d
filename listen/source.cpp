// SPDX-License-Identifier: MIT
// The one source of samples: a capture device or a stream, chosen when it is
// opened and never seen again by what reads it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "listen/internal.h"

struct Source {
    SourceFormat Format;
    DeviceSource* Device;  // one of the two
    StreamSource* Stream;
};

ErrorText OpenCaptureDevice(const char* device, unsigned rate, int wake, Source*& source)
{
    source = nullptr;
    Source* s = new (std::nothrow) Source{};
    if (s == nullptr)
        return "not enough memory";
    if (const ErrorText error = OpenDevice(device, rate, wake, s->Device, s->Format)) {
        delete s;
        return error;
    }
    source = s;
    return nullptr;
}

ErrorText OpenStreamSource(int fd, const RawFormat* raw, int wake, Source*& source)
{
    source = nullptr;
    Source* s = new (std::nothrow) Source{};
    if (s == nullptr)
        return "not enough memory";
    if (const ErrorText error = OpenStream(fd, raw, wake, s->Stream, s->Format)) {
        delete s;
        return error;
    }
    source = s;
    return nullptr;
}

SourceFormat FormatOf(const Source* source)
{
    return source->Format;
}

void MakeRoom(SourceBlock& block, const SourceFormat& format, std::size_t frames)
{
    const std::size_t samples = frames * format.Channels;
    if (format.Narrow) {
        block.Shorts.resize(samples);
        block.Floats.clear();
    } else {
        block.Floats.resize(samples);
        block.Shorts.clear();
    }
    block.Frames = 0;
    block.Lost = false;
}

ErrorText ReadSource(Source* source, SourceBlock& block, std::size_t frames, bool& ended)
{
    MakeRoom(block, source->Format, frames);
    ended = false;
    if (source->Device != nullptr)
        return ReadDevice(source->Device, block, frames);
    return ReadStream(source->Stream, block, frames, ended);
}

void CloseSource(Source* source)
{
    if (source == nullptr)
        return;
    if (source->Device != nullptr)
        CloseDevice(source->Device);
    if (source->Stream != nullptr)
        CloseStream(source->Stream);
    delete source;
}

bool ParseRawFormat(const char* text, RawFormat& raw)
{
    unsigned long parts[3] = {};
    const char* at = text;
    for (std::size_t i = 0; i < 3; ++i) {
        if (*at < '0' || *at > '9')
            return false;
        char* end = nullptr;
        parts[i] = std::strtoul(at, &end, 10);
        if (*end != (i < 2 ? ':' : '\0'))
            return false;
        at = end + 1;
    }
    constexpr unsigned long MostChannels = 64;
    if ((parts[1] != 8 && parts[1] != 16 && parts[1] != 24 && parts[1] != 32) || parts[2] < 1 ||
        parts[2] > MostChannels || parts[0] > 1000000)
        return false;
    raw = RawFormat{static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2])};
    return true;
}
