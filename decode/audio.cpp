// SPDX-License-Identifier: MIT
// Reading the recording: every channel of any file libsndfile opens, in blocks,
// so memory does not grow with the recording's length.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "decode/internal.h"

namespace {

constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
constexpr std::size_t BlockSamples = 1 << 16;
std::mutex g_openLock;

struct ReleaseDecoders {
    std::vector<Decoder*>& Decoders;
    ~ReleaseDecoders()
    {
        for (Decoder* d : Decoders)
            ReleaseDecoder(d);
    }
};

// The file is read and averaged down a few blocks ahead, in a thread of its
// own, while the decoders work on the blocks before: the two overlap, and
// what passes between them is the working samples, a quarter of the input.
// Once it has filled them all, the reader waits until half are free again:
// waking a thread costs more than a block's read, and is then done seldom.
constexpr std::size_t BatchCount = 8;
constexpr std::size_t RefillAt = BatchCount / 2;

struct Batch {
    std::vector<float> Working;  // each channel's working samples, a stride apart
    std::vector<float> Spikes;  // and their spikes, in the same places
    std::vector<std::size_t> Counts;  // how many each channel has
    std::vector<std::vector<BlockFacts>> Facts;  // each channel's, of the whole blocks that end in the batch
    sf_count_t Frames;
};

// The reader also works out what each whole block of a channel's working
// samples tells by itself, which the decoder would otherwise do on its own
// thread, the one that has the more work. A block may begin in one batch and
// end in the next.
struct BlockCutter {
    std::vector<float> Part, PartSpikes;  // a block's samples and spikes from batches before
    std::uint64_t Made;  // working samples so far
};

void CutBlocks(BlockCutter& cut, const float* working, const float* spikes, std::size_t count,
               std::vector<BlockFacts>& facts)
{
    facts.clear();
    const std::uint64_t first = cut.Made;
    cut.Made += count;
    std::size_t at = 0;
    if (!cut.Part.empty()) {
        at = std::min(count, EdgeBlock - cut.Part.size());
        cut.Part.insert(cut.Part.end(), working, working + at);
        cut.PartSpikes.insert(cut.PartSpikes.end(), spikes, spikes + at);
        if (cut.Part.size() < EdgeBlock)
            return;
        facts.push_back(FactsOf((first + at) / EdgeBlock - 1, cut.Part.data(), cut.PartSpikes.data()));
        cut.Part.clear();
        cut.PartSpikes.clear();
    }
    for (; count - at >= EdgeBlock; at += EdgeBlock)
        facts.push_back(FactsOf((first + at) / EdgeBlock, working + at, spikes + at));
    cut.Part.assign(working + at, working + count);
    cut.PartSpikes.assign(spikes + at, spikes + count);
}

struct Reading {
    SNDFILE* File;
    std::size_t Frames;  // read at a time
    unsigned Channels;  // in the file
    unsigned First, Decoded;  // the channels decoded
    bool Narrow;  // sixteen bits or fewer: read as such, which libsndfile hands over untouched
    std::size_t Stride;
    Batch Batches[BatchCount];  // batch i is Batches[i % BatchCount]
    std::mutex Lock;
    std::condition_variable Changed;
    std::size_t Filled;  // batches read so far
    std::size_t Emptied;  // batches the decoders are done with
    bool Ended;
    ErrorText Error;
};

void ReadAhead(Reading& r, double rate)
{
    std::vector<Averager> averagers(r.Decoded, StartAverager(rate));
    std::vector<BlockCutter> cutters(r.Decoded, BlockCutter{{}, {}, 0});
    std::unique_ptr<std::int16_t[]> shorts(r.Narrow ? new std::int16_t[r.Frames * r.Channels] : nullptr);
    std::unique_ptr<float[]> floats(r.Narrow ? nullptr : new float[r.Frames * r.Channels]);
    for (std::size_t next = 0;; ++next) {
        {
            std::unique_lock<std::mutex> lock(r.Lock);
            if (r.Filled - r.Emptied == BatchCount)
                r.Changed.wait(lock, [&] { return r.Filled - r.Emptied <= RefillAt; });
        }
        Batch& batch = r.Batches[next % BatchCount];
        const auto frames = static_cast<sf_count_t>(r.Frames);
        const sf_count_t got = r.Narrow ? sf_readf_short(r.File, shorts.get(), frames)
                                        : sf_readf_float(r.File, floats.get(), frames);
        batch.Frames = std::max<sf_count_t>(got, 0);
        batch.Counts.assign(r.Decoded, 0);
        batch.Facts.resize(r.Decoded);
        for (unsigned c = 0; c < r.Decoded; ++c) {
            float* out = batch.Working.data() + c * r.Stride;
            float* spikes = batch.Spikes.data() + c * r.Stride;
            const auto count = static_cast<std::size_t>(batch.Frames);
            batch.Counts[c] = r.Narrow
                                  ? AverageDown(averagers[c], shorts.get() + r.First + c, count, r.Channels, out, spikes)
                                  : AverageDown(averagers[c], floats.get() + r.First + c, count, r.Channels, out, spikes);
            CutBlocks(cutters[c], out, spikes, batch.Counts[c], batch.Facts[c]);
        }
        std::lock_guard<std::mutex> lock(r.Lock);
        if (got > 0)
            ++r.Filled;
        else {
            if (sf_error(r.File) != SF_ERR_NO_ERROR)
                r.Error = sf_error_number(sf_error(r.File));
            r.Ended = true;
        }
        r.Changed.notify_all();
        if (r.Ended)
            return;
    }
}

// Batch `index` once it is read, or nullptr after the last.
const Batch* NextBatch(Reading& r, std::size_t index)
{
    std::unique_lock<std::mutex> lock(r.Lock);
    r.Changed.wait(lock, [&] { return r.Filled > index || r.Ended; });
    return r.Filled > index ? &r.Batches[index % BatchCount] : nullptr;
}

void DoneWith(Reading& r)
{
    std::lock_guard<std::mutex> lock(r.Lock);
    ++r.Emptied;
    if (r.Filled - r.Emptied == RefillAt)
        r.Changed.notify_all();
}

// Whether name needs quoting for a shell to take it as one word as it is.
bool NeedsQuotes(const std::string& name)
{
    return name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                  "_./+,:@%=-") != std::string::npos;
}

}  // namespace

const char TapeImageGiven[] = "it is a tape image, not a recording";

std::string CannotReadText(const std::string& name, const std::string& shown, ErrorText why)
{
    if (why != TapeImageGiven)
        return "cannot read '" + shown + "' as audio: " + why;
    // tpwell reads standard input by the name the system gives it.
    std::string command = name == "-" ? "/dev/stdin" : shown;
    if (name != "-" && NeedsQuotes(shown)) {
        std::string quoted = "'";
        for (const char c : shown)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command = quoted + "'";
    }
    return "'" + shown + "' is a tape image, not a recording (tpwell " + command + " makes its sound)";
}

bool IsTapeImage(const char* path)
{
    // Standard input is a file here, read again from its start as libsndfile did.
    const bool input = std::strcmp(path, "-") == 0;
    const int fd = input ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char start[TapeSignatureSize] = {};
    const bool image = pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
                       std::memcmp(start, TapeSignature, sizeof start) == 0;
    if (!input)
        close(fd);
    return image;
}

ErrorText DecodeRecordingFile(const char* path, unsigned channel, std::vector<FoundTape>& tapes, RecordingInfo& info,
                              void (*progress)(double share), CycleSink sink, void* context)
{
    // Looked at first: libsndfile closes standard input when it cannot read it.
    if (IsTapeImage(path))
        return TapeImageGiven;
    SF_INFO format{};
    SNDFILE* file = nullptr;
    ErrorText refused = nullptr;
    {
        // libsndfile keeps why an open failed in one variable for every thread.
        std::lock_guard<std::mutex> lock(g_openLock);
        file = sf_open(path, SFM_READ, &format);
        if (file == nullptr)
            refused = sf_strerror(nullptr);
    }
    if (file == nullptr)
        return refused;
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
        Reading reading{};
        reading.File = file;
        reading.Frames = std::max<std::size_t>(1, BlockSamples / info.Channels);
        reading.Channels = info.Channels;
        reading.First = first;
        reading.Decoded = last - first;
        const int subtype = format.format & SF_FORMAT_SUBMASK;
        reading.Narrow = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8;
        const std::size_t working = reading.Frames / StartAverager(info.Rate).Factor + 1;
        for (Batch& batch : reading.Batches) {
            batch.Working.assign(reading.Decoded * working, 0.0f);
            batch.Spikes.assign(reading.Decoded * working, 0.0f);
        }
        reading.Stride = working;

        std::thread reader(ReadAhead, std::ref(reading), info.Rate);
        sf_count_t done = 0;
        for (std::size_t taken = 0;; ++taken) {
            const Batch* batch = NextBatch(reading, taken);
            if (batch == nullptr)
                break;
            for (unsigned c = 0; c < reading.Decoded; ++c)
                FeedWorkingBlocks(decoders[c], batch->Working.data() + c * reading.Stride,
                                  batch->Spikes.data() + c * reading.Stride, batch->Counts[c],
                                  batch->Facts[c].data(), batch->Facts[c].size());
            done += batch->Frames;
            DoneWith(reading);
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
        if (ReadsBetter(DecodedTapes(decoders[i]), DecodedTapes(decoders[best])))
            best = i;
    }
    tapes = DecodedTapes(decoders[best]);
    info.Channel = first + static_cast<unsigned>(best) + 1;
    return nullptr;
}
