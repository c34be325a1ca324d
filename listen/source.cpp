// SPDX-License-Identifier: MIT
// The one source of samples: a capture device or a stream, chosen when it is
// opened and never seen again by what reads it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "listen/internal.h"

// Puts a capture device, a libsndfile stream and a FLAC stream behind one handle. Opening sets the
// pointer of the reader chosen and fills Format; the other pointers stay null, and ReadSource and
// CloseSource go by which is set. Each read first sizes the block through MakeRoom, since
// ReadStream writes straight into its vectors. A failed open leaves the caller's pointer null,
// with nothing to close.
struct Source {
    SourceFormat Format;
    DeviceSource* Device;  // one of the three
    StreamSource* Stream;
    FlacSource* Flac;
};

namespace {

constexpr char FlacStart[] = "fLaC";
// sizeof counts the terminating zero, which is no part of the signature: 5 - 1 = 4.
constexpr std::size_t FlacStartSize = sizeof FlacStart - 1;
constexpr char CafStart[] = "caff";
constexpr std::size_t CafStartSize = sizeof CafStart - 1;
constexpr char VocStart[] = "Creative ";  // of "Creative Voice File"
constexpr std::size_t VocStartSize = sizeof VocStart - 1;

// Which reader the stream needs, told by its first bytes: FLAC, a tape image
// given by mistake, or anything else libsndfile reads.
ErrorText OpenNamedStream(int fd, int wake, Source& s)
{
    std::string start;
    // Enough bytes for the longest signature. They stay in the pipe, so the reader chosen below
    // still starts at the first; a shorter or empty start matches none and goes on to OpenStream.
    if (const ErrorText error = PeekStream(fd, wake, std::max({FlacStartSize, CafStartSize, VocStartSize, TapeSignatureSize}), start))
        return error;
    if (start.compare(0, TapeSignatureSize, TapeSignature, TapeSignatureSize) == 0)
        return TapeImageGiven;
    if (start.compare(0, FlacStartSize, FlacStart) == 0)
        return OpenFlac(fd, wake, s.Flac, s.Format);
    // libsndfile seeks in these to find their samples: through a pipe it refuses
    // VOC, and finds no sample of CAF.
    if (start.compare(0, CafStartSize, CafStart) == 0)
        return "CAF is read from a file by its name, not through a pipe";
    if (start.compare(0, VocStartSize, VocStart) == 0)
        return "VOC is read from a file by its name, not through a pipe";
    return OpenStream(fd, nullptr, wake, s.Stream, s.Format);
}

}  // namespace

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
    // Headerless samples may begin with any bytes, even a signature's, so a raw stream is never
    // peeked at.
    const ErrorText error = raw != nullptr ? OpenStream(fd, raw, wake, s->Stream, s->Format) : OpenNamedStream(fd, wake, *s);
    if (error != nullptr) {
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
        // The form not used must be empty: FeedStream and KeepSamples tell the two apart by
        // Shorts.empty().
        block.Floats.clear();
    } else {
        block.Floats.resize(samples);
        block.Shorts.clear();
    }
    // Stays 0 when a reader returns early, as on wake, though the vectors keep their full size:
    // Frames alone says how much is valid.
    block.Frames = 0;
    block.Lost = false;
}

ErrorText ReadSource(Source* source, SourceBlock& block, std::size_t frames, bool& ended)
{
    MakeRoom(block, source->Format, frames);
    ended = false;
    // A device has no end to report, so ended stays false.
    if (source->Device != nullptr)
        return ReadDevice(source->Device, block, frames);
    if (source->Flac != nullptr)
        return ReadFlac(source->Flac, block, frames, ended);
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
    if (source->Flac != nullptr)
        CloseFlac(source->Flac);
    delete source;
}

bool ParseRawFormat(const char* text, RawFormat& raw)
{
    unsigned long parts[3] = {};
    const char* at = text;
    for (std::size_t i = 0; i < 3; ++i) {
        // strtoul would itself take leading spaces or a sign; "-1:16:2" is refused here.
        if (*at < '0' || *at > '9')
            return false;
        char* end = nullptr;
        parts[i] = std::strtoul(at, &end, 10);
        // "44100:16" fails at the second part, where a colon must follow.
        if (*end != (i < 2 ? ':' : '\0'))
            return false;
        at = end + 1;
    }
    constexpr unsigned long MostChannels = 64;
    // A number too large for strtoul comes back as its maximum and is refused too. Rates under
    // 4000 pass here, and OpenStream refuses them.
    if ((parts[1] != 8 && parts[1] != 16 && parts[1] != 24 && parts[1] != 32) || parts[2] < 1 ||
        parts[2] > MostChannels || parts[0] > 1000000)
        return false;
    raw = RawFormat{static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2])};
    return true;
}
