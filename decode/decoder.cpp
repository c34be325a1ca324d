// SPDX-License-Identifier: MIT
// The decoder of one channel, as the other folders see it.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "decode/internal.h"

// Runs one channel's decoder behind an opaque pointer, from allocation to release. Raw samples are
// averaged down to working samples, which pass through the edge finder and framer, and traced
// half-cycles are flushed after each block. Feeding comes first, then finishing, which closes what
// is still open, then release; the queries only read the state this leaves.
Decoder* StartDecoder(double sampleRate)
{
    // Running out of memory gives null, which the caller must check: the other functions use the
    // pointer unchecked.
    Decoder* d = new (std::nothrow) Decoder{};
    if (d == nullptr)
        return nullptr;
    d->Rate = StartEdges(d->Edges, sampleRate);
    d->SettleSeconds = std::numeric_limits<double>::infinity();
    StartFramer(d->Framer);
    return d;
}

void SetSettleSeconds(Decoder* d, double seconds)
{
    d->SettleSeconds = seconds;
}

void FeedDecoder(Decoder* d, const float* samples, std::size_t count, std::size_t stride)
{
    // Averaged down a chunk of working samples at a time.
    constexpr std::size_t Chunk = 4096;
    float working[Chunk + 1], spikes[Chunk + 1];
    // At a factor of 4 a pass takes 16384 inputs and makes at most 4096 working samples; an
    // unfinished one waits in the averager for the next pass or call.
    const std::size_t inputs = Chunk * d->Edges.Averaging.Factor;
    for (std::size_t at = 0; at < count; at += inputs) {
        const std::size_t n = std::min(inputs, count - at);
        const std::size_t made = AverageDown(d->Edges.Averaging, samples + at * stride, n, stride, working, spikes);
        FeedWorkingSamples(d, working, spikes, made);
    }
}

void FeedWorkingSamples(Decoder* d, const float* working, const float* spikes, std::size_t count)
{
    FeedWorkingBlocks(d, working, spikes, count, nullptr, 0);
}

void FeedWorkingBlocks(Decoder* d, const float* working, const float* spikes, std::size_t count,
                       const BlockFacts* facts, std::size_t known)
{
    FeedWorking(*d, working, spikes, count, facts, known);
    FlushCycles(*d, false);
}

void FinishDecoder(Decoder* d)
{
    FinishFramer(*d);
    // The last label must be cut at the recording's end before the flush, which matches
    // half-cycles against label ends.
    EndLabels(*d, static_cast<double>(d->Edges.SampleIndex));
    FlushCycles(*d, true);
}

void ReleaseDecoder(Decoder* d)
{
    delete d;
}

const std::vector<FoundTape>& DecodedTapes(const Decoder* d)
{
    return d->Tapes;
}

const char* DecoderSection(const Decoder* d)
{
    switch (d->Framer.Now) {
    case Section::Pilot:
        return NameOf(TapePart::Pilot);
    case Section::Header:
        return NameOf(TapePart::Header);
    case Section::Gap:
        return NameOf(TapePart::Gap);
    case Section::Body:
    // Lost signal is reported as body, having no name of its own.
    case Section::Lost:
        return NameOf(TapePart::Body);
    case Section::Searching:
        break;
    }
    return "searching";
}

double DecoderSeconds(const Decoder* d)
{
    return static_cast<double>(d->Edges.SampleIndex) / d->Rate;
}

bool DecoderBusy(const Decoder* d)
{
    return d->Framer.Now != Section::Searching || d->Ended.Waiting;
}

unsigned ReopenedTapes(const Decoder* d)
{
    return d->Reopened;
}

void ForgetTapes(Decoder* d, std::size_t count)
{
    const std::size_t kept = d->Tapes.empty() ? 0 : d->Tapes.size() - 1;
    for (std::size_t i = 0; i < std::min(count, kept); ++i) {
        // Swapping with an empty vector gives up the capacity, which clear() would keep. The
        // entries themselves stay, so indexes into the tapes hold and a repeated call is harmless.
        std::vector<std::uint8_t>().swap(d->Tapes[i].Image);
        std::vector<DamagedSpan>().swap(d->Tapes[i].Damage);
    }
}
