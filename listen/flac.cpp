// SPDX-License-Identifier: MIT
// FLAC from a pipe or a FIFO, through libFLAC's stream decoder, which reads
// straight on where libsndfile's reader seeks and so loses its place; and a
// look at a pipe's first bytes, without taking them, to tell which reader to use.
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "listen/internal.h"

namespace {

constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
// Narrow samples are handed over as 16-bit integers, as libsndfile gives them.
constexpr unsigned NarrowBits = 16;
// While fewer bytes than asked have come, how long to wait before looking again.
constexpr int PeekPauseMilliseconds = 10;

}  // namespace

struct FlacSource {
    FLAC__StreamDecoder* Decoder;
    int Fd;
    int Wake;
    SourceFormat Format;
    bool Known;  // the stream's format has been read
    std::vector<std::int32_t> Pending;  // decoded interleaved frames not yet handed on
    std::size_t Taken;  // of Pending's frames
    bool Woken;
    ErrorText Error;  // the first that ends the stream
};

namespace {

FLAC__StreamDecoderReadStatus ReadBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                        void* context)
{
    auto* s = static_cast<FlacSource*>(context);
    for (;;) {
        pollfd waits[] = {{s->Fd, POLLIN, 0}, {s->Wake, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            s->Error = std::strerror(errno);
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        if (waits[1].revents != 0) {
            s->Woken = true;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        const ssize_t got = read(s->Fd, buffer, *bytes);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            s->Error = std::strerror(errno);
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = static_cast<std::size_t>(got);
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
}

FLAC__StreamDecoderWriteStatus TakeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const channels[], void* context)
{
    auto* s = static_cast<FlacSource*>(context);
    const unsigned count = s->Format.Channels;
    // Every frame has the stream's channels; one that does not is not of this stream.
    if (frame->header.channels != count)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    // The frames handed on are dropped once none waits, so memory stays at a frame.
    if (s->Taken * count >= s->Pending.size()) {
        s->Pending.clear();
        s->Taken = 0;
    }
    const unsigned samples = frame->header.blocksize;
    for (unsigned i = 0; i < samples; ++i)
        for (unsigned c = 0; c < count; ++c)
            s->Pending.push_back(channels[c][i]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void TakeFormat(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* context)
{
    auto* s = static_cast<FlacSource*>(context);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    s->Format.Rate = info.sample_rate;
    s->Format.Channels = info.channels;
    s->Format.Bits = info.bits_per_sample;
    s->Format.Narrow = info.bits_per_sample <= NarrowBits;
    s->Known = true;
}

// A damaged frame is skipped and libFLAC finds the next: the gap it leaves is
// then damage the tape's decoder reports where it falls.
void NoteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// Decodes until a frame waits, the stream ends, or it cannot go on.
ErrorText Decode(FlacSource* s, bool& ended)
{
    while (s->Taken * s->Format.Channels >= s->Pending.size() && !ended) {
        const bool going = FLAC__stream_decoder_process_single(s->Decoder);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(s->Decoder);
        if (s->Woken)
            return nullptr;
        if (s->Error != nullptr)
            return s->Error;
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
            ended = true;
        else if (!going || state == FLAC__STREAM_DECODER_ABORTED)
            return FLAC__StreamDecoderStateString[state];
    }
    return nullptr;
}

}  // namespace

ErrorText PeekStream(int fd, int wake, std::size_t count, std::string& start)
{
    start.clear();
    int copy[2];
    if (pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::strerror(errno);
    ErrorText error = nullptr;
    for (std::size_t last = 0;;) {
        pollfd waits[] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            break;
        }
        if (waits[1].revents != 0)
            break;
        // tee copies what waits in the pipe and leaves it there for the reader.
        const ssize_t got = tee(fd, copy[1], count, SPLICE_F_NONBLOCK);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Not a pipe (a device, a socket): nothing is seen, and the reader is told by its own reading.
        if (got <= 0)
            break;
        std::string seen(static_cast<std::size_t>(got), '\0');
        if (read(copy[0], &seen[0], seen.size()) != got) {
            error = std::strerror(errno);
            break;
        }
        start = seen;
        // The writer gone with no more to come, or all that was asked: enough.
        if (start.size() >= count || ((waits[0].revents & POLLHUP) != 0 && start.size() == last))
            break;
        last = start.size();
        poll(&waits[1], 1, PeekPauseMilliseconds);
    }
    close(copy[0]);
    close(copy[1]);
    return error;
}

ErrorText OpenFlac(int fd, int wake, FlacSource*& opened, SourceFormat& format)
{
    opened = nullptr;
    FlacSource* s = new (std::nothrow) FlacSource{};
    if (s == nullptr)
        return "not enough memory";
    s->Fd = fd;
    s->Wake = wake;
    s->Decoder = FLAC__stream_decoder_new();
    ErrorText error = s->Decoder == nullptr ? "not enough memory" : nullptr;
    if (error == nullptr && FLAC__stream_decoder_init_stream(s->Decoder, ReadBytes, nullptr, nullptr, nullptr,
                                                             nullptr, TakeFrame, TakeFormat, NoteError,
                                                             s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        error = "the FLAC decoder cannot start";
    if (error == nullptr && !s->Woken && !FLAC__stream_decoder_process_until_end_of_metadata(s->Decoder) && !s->Woken)
        error = s->Error != nullptr ? s->Error
                                    : FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(s->Decoder)];
    if (error == nullptr && s->Woken)
        error = "it was stopped before its format came";
    else if (error == nullptr && !s->Known)
        error = "its FLAC stream has no format";
    else if (error == nullptr && s->Format.Channels < 1)
        error = "it has no channel";
    else if (error == nullptr && (s->Format.Rate < LowestRate || s->Format.Rate > HighestRate))
        error = "its sample rate is not between 4000 and 1000000 Hz";
    if (error != nullptr) {
        CloseFlac(s);
        return error;
    }
    format = s->Format;
    opened = s;
    return nullptr;
}

ErrorText ReadFlac(FlacSource* s, SourceBlock& block, std::size_t frames, bool& ended)
{
    if (s->Woken)
        return nullptr;
    if (const ErrorText error = Decode(s, ended))
        return error;
    const unsigned count = s->Format.Channels;
    const std::size_t waiting = s->Pending.size() / count - s->Taken;
    const std::size_t taken = std::min(frames, waiting);
    const std::int32_t* from = s->Pending.data() + s->Taken * count;
    if (s->Format.Narrow) {
        const unsigned shift = NarrowBits - s->Format.Bits;
        for (std::size_t i = 0; i < taken * count; ++i)
            block.Shorts[i] = static_cast<std::int16_t>(static_cast<std::uint32_t>(from[i]) << shift);
    } else {
        const float scale = 1.0f / static_cast<float>(1u << (s->Format.Bits - 1));
        for (std::size_t i = 0; i < taken * count; ++i)
            block.Floats[i] = static_cast<float>(from[i]) * scale;
    }
    s->Taken += taken;
    block.Frames = taken;
    // Ended only once the last frame is handed on.
    ended = ended && s->Taken * count >= s->Pending.size();
    return nullptr;
}

void CloseFlac(FlacSource* s)
{
    if (s->Decoder != nullptr)
        FLAC__stream_decoder_delete(s->Decoder);
    delete s;
}
