// SPDX-License-Identifier: MIT
// Reading the recording: every channel of any file libsndfile opens, in blocks,
// so memory does not grow with the recording's length.
#include <sndfile.h>

#include <memory>

#include "decode/decode.h"

namespace {

constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
constexpr std::size_t BlockSamples = 1 << 16;

struct ReleaseDecoders {
    std::vector<Decoder*>& Decoders;
    ~ReleaseDecoders()
    {
        for (Decoder* d : Decoders)
            ReleaseDecoder(d);
    }
};

}  // namespace

ErrorText DecodeRecordingFile(const char* path, unsigned channel, std::vector<FoundTape>& tapes, RecordingInfo& info,
                              void (*progress)(double share), CycleSink sink, void* context)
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
    if (error == nullptr && sink != nullptr)
        TraceCycles(decoders.front(), sink, context);

    if (error == nullptr) {
        const std::size_t frames = std::max<std::size_t>(1, BlockSamples / info.Channels);
        const std::size_t samples = frames * info.Channels;
        // Sixteen bits or fewer are read as such, which libsndfile hands over
        // untouched, and become floats only once averaged down.
        const int subtype = format.format & SF_FORMAT_SUBMASK;
        const bool narrow = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8;
        std::unique_ptr<float[]> block(narrow ? nullptr : new float[samples]);
        std::unique_ptr<std::int16_t[]> shorts(narrow ? new std::int16_t[samples] : nullptr);
        sf_count_t done = 0;
        for (;;) {
            const sf_count_t got = narrow ? sf_readf_short(file, shorts.get(), static_cast<sf_count_t>(frames))
                                          : sf_readf_float(file, block.get(), static_cast<sf_count_t>(frames));
            if (got <= 0)
                break;
            for (unsigned c = first; c < last; ++c)
                if (narrow)
                    FeedDecoder(decoders[c - first], shorts.get() + c, static_cast<std::size_t>(got), info.Channels);
                else
                    FeedDecoder(decoders[c - first], block.get() + c, static_cast<std::size_t>(got), info.Channels);
            done += got;
            if (progress != nullptr && format.frames > 0)
                progress(static_cast<double>(done) / static_cast<double>(format.frames));
        }
        if (sf_error(file) != SF_ERR_NO_ERROR)
            error = sf_error_number(sf_error(file));
    }
    sf_close(file);
    if (error != nullptr)
        return error;

    std::size_t best = 0;
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        FinishDecoder(decoders[i]);
        if (ReadsBetter(DecodedTapes(decoders[i]), DecodedTapes(decoders[best])))
            best = i;
    }
    tapes = DecodedTapes(decoders[best]);
    info.Channel = first + static_cast<unsigned>(best) + 1;
    return nullptr;
}
