// SPDX-License-Identifier: MIT
// Reading the recording: every channel of any file libsndfile opens, in blocks,
// so memory does not grow with the recording's length.
#include <sndfile.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "decode/decode.h"

namespace {

constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
constexpr std::size_t BlockSamples = 1 << 16;
constexpr float ShortScale = 1.0f / 32768;

struct ReleaseDecoders {
    std::vector<Decoder*>& Decoders;
    ~ReleaseDecoders()
    {
        for (Decoder* d : Decoders)
            ReleaseDecoder(d);
    }
};

// Clean tapes first, then the fewest damaged bytes, then the most bytes read.
auto Score(const std::vector<FoundTape>& tapes)
{
    long clean = 0, damaged = 0, bytes = 0;
    for (const FoundTape& tape : tapes) {
        clean += tape.Damage.empty();
        for (const DamagedSpan& span : tape.Damage)
            damaged += span.LastOffset - span.FirstOffset + 1;
        bytes += static_cast<long>(tape.Image.size());
    }
    return std::make_tuple(clean, -damaged, bytes);
}

// The file is read a few blocks ahead, in a thread of its own, while the
// decoders work on the blocks before: reading and decoding then overlap.
constexpr unsigned SlotCount = 4;

struct Slot {
    std::unique_ptr<float[]> Samples;
    std::size_t Frames;
};

struct ReadAhead {
    SNDFILE* File;
    std::size_t Frames;  // a block's frames
    unsigned Channels;
    bool Narrow;  // sixteen bits or fewer: read as such, which libsndfile hands over untouched
    Slot Slots[SlotCount];  // block i is in Slots[i % SlotCount]
    std::mutex Lock;
    std::condition_variable Changed;
    unsigned Filled;  // blocks read so far
    unsigned Emptied;  // blocks the decoders are done with
    bool Ended;
    ErrorText Error;
};

void ReadBlocks(ReadAhead& r)
{
    std::unique_ptr<short[]> shorts(r.Narrow ? new short[r.Frames * r.Channels] : nullptr);
    for (unsigned next = 0;; ++next) {
        {
            std::unique_lock<std::mutex> lock(r.Lock);
            r.Changed.wait(lock, [&] { return r.Filled - r.Emptied < SlotCount; });
        }
        Slot& slot = r.Slots[next % SlotCount];
        const auto frames = static_cast<sf_count_t>(r.Frames);
        const sf_count_t got = r.Narrow ? sf_readf_short(r.File, shorts.get(), frames)
                                        : sf_readf_float(r.File, slot.Samples.get(), frames);
        if (r.Narrow)
            for (std::size_t i = 0; i < static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * r.Channels; ++i)
                slot.Samples[i] = shorts[i] * ShortScale;
        slot.Frames = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
        std::lock_guard<std::mutex> lock(r.Lock);
        if (got <= 0) {
            if (sf_error(r.File) != SF_ERR_NO_ERROR)
                r.Error = sf_error_number(sf_error(r.File));
            r.Ended = true;
        } else
            ++r.Filled;
        r.Changed.notify_all();
        if (r.Ended)
            return;
    }
}

// Block `index`, once read, or nullptr after the last.
const Slot* TakeBlock(ReadAhead& r, unsigned index)
{
    std::unique_lock<std::mutex> lock(r.Lock);
    r.Changed.wait(lock, [&] { return r.Filled > index || r.Ended; });
    return r.Filled > index ? &r.Slots[index % SlotCount] : nullptr;
}

void GiveBack(ReadAhead& r)
{
    std::lock_guard<std::mutex> lock(r.Lock);
    ++r.Emptied;
    r.Changed.notify_all();
}

}  // namespace

ErrorText DecodeRecordingFile(const char* path, unsigned channel, std::vector<FoundTape>& tapes, RecordingInfo& info,
                              void (*progress)(double share))
{
    SF_INFO format{};
    SNDFILE* file = sf_open(path, SFM_READ, &format);
    if (file == nullptr)
        return sf_strerror(nullptr);
    info.Rate = format.samplerate;
    info.Channels = static_cast<unsigned>(format.channels);
    info.Seconds = format.samplerate > 0 ? static_cast<double>(format.frames) / format.samplerate : 0;
    info.Channel = channel;

    ErrorText error = nullptr;
    std::vector<Decoder*> decoders;
    ReleaseDecoders release{decoders};
    if (format.channels < 1)
        error = "it has no channel";
    else if (info.Rate < LowestRate || info.Rate > HighestRate)
        error = "its sample rate is not between 4000 and 1000000 Hz";
    else if (channel > info.Channels)
        error = "it has no such channel";
    const unsigned first = channel == 0 ? 0 : channel - 1;
    const unsigned last = channel == 0 ? info.Channels : channel;
    for (unsigned c = first; error == nullptr && c < last; ++c) {
        decoders.push_back(StartDecoder(info.Rate));
        if (decoders.back() == nullptr)
            error = "not enough memory";
    }

    if (error == nullptr) {
        ReadAhead reading{};
        reading.File = file;
        reading.Frames = std::max<std::size_t>(1, BlockSamples / info.Channels);
        reading.Channels = info.Channels;
        const int subtype = format.format & SF_FORMAT_SUBMASK;
        reading.Narrow = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8;
        for (Slot& slot : reading.Slots)
            slot.Samples.reset(new float[reading.Frames * info.Channels]);
        std::thread reader(ReadBlocks, std::ref(reading));
        sf_count_t done = 0;
        for (unsigned taken = 0;; ++taken) {
            const Slot* slot = TakeBlock(reading, taken);
            if (slot == nullptr)
                break;
            for (unsigned c = first; c < last; ++c)
                FeedDecoder(decoders[c - first], slot->Samples.get() + c, slot->Frames, info.Channels);
            done += static_cast<sf_count_t>(slot->Frames);
            GiveBack(reading);
            if (progress != nullptr && format.frames > 0)
                progress(static_cast<double>(done) / static_cast<double>(format.frames));
        }
        reader.join();
        error = reading.Error;
    }
    sf_close(file);
    if (error != nullptr)
        return error;

    std::size_t best = 0;
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        FinishDecoder(decoders[i]);
        if (Score(DecodedTapes(decoders[i])) > Score(DecodedTapes(decoders[best])))
            best = i;
    }
    tapes = DecodedTapes(decoders[best]);
    info.Channel = first + static_cast<unsigned>(best) + 1;
    return nullptr;
}
