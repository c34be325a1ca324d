// SPDX-License-Identifier: MIT
// What in a block of working samples is no tape's signal: samples that are not
// a number or out of range, and clicks, a sample or two far off the line their
// neighbours give. Each is noted as a span, so that no byte read across it
// counts as clean.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "decode/internal.h"

namespace {

// Most of a block's samples lie on the square wave's plateaus, or in noise
// within the spread of their sizes above them; a click stands this many times
// that far off its neighbours' line, well past what a deck's ringing or noise
// at the lowest signal-to-noise ratio that reads make of an edge.
constexpr float PlateauSpread = 1.65f;  // deviations above the mean size: some 95 % of samples in noise
constexpr float ClickRatio = 2.2f;
constexpr float SpreadRatio = 6;  // mean distances from the neighbours' line, inside a level
constexpr float ClickFloor = 1.3f;  // of the tape's level
constexpr unsigned ClickReach = 8;  // samples either side: the level around a click
constexpr float JoinPeaks = 2;  // of the level around: an input sample past this is no join's

// Where a loop's lanes do not come out side by side by themselves, they are
// written as GCC's and clang's vectors of four, which become one register
// where the machine has them (SSE2 on every x86-64) and four where not.
constexpr unsigned QuadLanes = 4;
typedef float Quad __attribute__((vector_size(QuadLanes * sizeof(float))));
typedef std::int32_t QuadBits __attribute__((vector_size(QuadLanes * sizeof(float))));

inline Quad LoadQuad(const float* at)
{
    Quad q;
    std::memcpy(&q, at, sizeof q);
    return q;
}

// std::fabs of each lane: the sign bit cleared.
inline Quad Magnitude(Quad q)
{
    return (Quad)((QuadBits)q & std::numeric_limits<std::int32_t>::max());
}

}  // namespace

// How far the sample furthest off its neighbours' line lies, of those with both
// neighbours in the block: whether any lies further than the square wave ever
// does. A maximum, it is the same found in any order.
float FurthestOffLine(const float* w, unsigned count)
{
    Quad offs = {};
    unsigned k = 1;
    for (; k + QuadLanes < count; k += QuadLanes) {
        const Quad before = LoadQuad(w + k - 1), here = LoadQuad(w + k), after = LoadQuad(w + k + 1);
        const Quad off = Magnitude(here - (before + after) * 0.5f);
        offs = off > offs ? off : offs;
    }
    float furthest = 0;
    for (; k + 1 < count; ++k)
        furthest = std::max(furthest, std::fabs(w[k] - (w[k - 1] + w[k + 1]) * 0.5f));
    for (unsigned lane = 0; lane < QuadLanes; ++lane)
        furthest = std::max(furthest, offs[lane]);
    return furthest;
}

float LargestSpike(const float* spikes, unsigned count)
{
    Quad largest = {};
    unsigned k = 0;
    for (; k + QuadLanes <= count; k += QuadLanes) {
        const Quad here = LoadQuad(spikes + k);
        largest = here > largest ? here : largest;
    }
    float spike = 0;
    for (; k < count; ++k)
        spike = std::max(spike, spikes[k]);
    for (unsigned lane = 0; lane < QuadLanes; ++lane)
        spike = std::max(spike, largest[lane]);
    return spike;
}

// Working samples that are not a number (or out of range) are silence, and
// noted, so that no byte read across them counts as clean: one would otherwise
// poison every sum after it. Copies the block into copy with them made zero.
void TakeBadSamples(Decoder& d, const float* block, unsigned count, float* copy)
{
    std::deque<BadSpan>& spans = d.Framer.BadSamples;
    const double first = static_cast<double>(d.Edges.SampleIndex);
    for (unsigned i = 0; i < count; ++i) {
        const bool lost = !(std::fabs(block[i]) <= LargestSample);
        copy[i] = lost ? 0.0f : block[i];
        if (!lost)
            continue;
        const double at = first + i;
        if (!spans.empty() && spans.back().End >= at - 1)
            spans.back().End = at + 1;
        else
            spans.push_back(BadSpan{at, at + 1});
    }
}

// The bar the noise sets: the mean distance off their neighbours' line of a block's
// samples inside a level, with both neighbours at it, which the noise alone
// moves, SpreadRatio times over.
float Noise(const float* w, unsigned count)
{
    Quad spreads = {};
    QuadBits insides = {};
    unsigned k = 1;
    for (; k + QuadLanes < count; k += QuadLanes) {
        const Quad before = LoadQuad(w + k - 1), here = LoadQuad(w + k), after = LoadQuad(w + k + 1);
        const Quad off = Magnitude(here - (before + after) * 0.5f);
        const QuadBits inside = (before * here > 0.0f) & (here * after > 0.0f);
        spreads += (Quad)((QuadBits)off & inside);
        insides -= inside;
    }
    float spread = 0;
    unsigned inside = 0;
    for (; k + 1 < count; ++k) {
        const float off = std::fabs(w[k] - (w[k - 1] + w[k + 1]) * 0.5f);
        const bool level = w[k - 1] * w[k] > 0 && w[k] * w[k + 1] > 0;
        spread += level ? off : 0.0f;
        inside += level;
    }
    for (unsigned lane = 0; lane < QuadLanes; ++lane) {
        spread += spreads[lane];
        inside += static_cast<unsigned>(insides[lane]);
    }
    return SpreadRatio * spread / static_cast<float>(std::max(1u, inside));
}

// The same bar for the input's own samples, by the spikes of the block's
// working samples inside a level: at the input's rate, noise lies further
// off the line than it does averaged.
float InputNoise(const float* w, const float* spikes, unsigned count)
{
    float spread = 0;
    unsigned inside = 0;
    for (unsigned k = 1; k + 1 < count; ++k) {
        const bool level = w[k - 1] * w[k] > 0 && w[k] * w[k + 1] > 0;
        spread += level ? spikes[k] : 0.0f;
        inside += level;
    }
    return SpreadRatio * spread / static_cast<float>(std::max(1u, inside));
}

// A block's mean size, and the level most of its samples keep within.
struct BlockLevel {
    float Mean, Plateau;
};

BlockLevel LevelOf(const float* w, unsigned count)
{
    // In lanes that do not wait on each other.
    Quad sizes[Lanes / QuadLanes] = {}, powers[Lanes / QuadLanes] = {};
    unsigned i = 0;
    for (; i + Lanes <= count; i += Lanes)
        for (unsigned q = 0; q < Lanes / QuadLanes; ++q) {
            const Quad x = LoadQuad(w + i + q * QuadLanes);
            sizes[q] += Magnitude(x);
            powers[q] += x * x;
        }
    float sums[Lanes], squares[Lanes];
    for (unsigned lane = 0; lane < Lanes; ++lane) {
        sums[lane] = sizes[lane / QuadLanes][lane % QuadLanes];
        squares[lane] = powers[lane / QuadLanes][lane % QuadLanes];
    }
    for (; i < count; ++i) {
        sums[0] += std::fabs(w[i]);
        squares[0] += w[i] * w[i];
    }
    float sum = 0, square = 0;
    for (unsigned lane = 0; lane < Lanes; ++lane) {
        sum += sums[lane];
        square += squares[lane];
    }
    const float mean = sum / static_cast<float>(count);
    return BlockLevel{mean, mean + PlateauSpread * std::sqrt(std::max(0.0f, square / static_cast<float>(count) - mean * mean))};
}

// A click (a scratch, static, a glitch of the sound card) is a sample or two
// far off the line its neighbours give, further than any change of level the
// tape's square wave makes between two samples, which is at most its level:
// such samples are noted, so that no byte read across them counts as clean.
// The level is the block's, or the last block's, whichever is higher: a block where the signal comes back after a
// dropout holds little of it. Each sample is judged once the one after it is
// there, so the block's last waits for the next. `furthest` is what
// FurthestOffLine finds in the block, `spike` its largest spike.
// A click shorter than a working sample is averaged into it, and where it
// falls on a change of level it can pass for the change come early: the
// input's own samples, by the block's spikes, are judged the same way.
void FindClicks(Decoder& d, const float* w, const float* spikes, unsigned count, float furthest, float spike)
{
    EdgeFinder& e = d.Edges;
    if (count == 0)
        return;
    // The square wave's own samples lie off their neighbours' line by its
    // level at most; noise spreads them further, by about as much as the
    // mean distance of those inside a level. A click lies beyond both, and
    // never nearer than a share past the tape's level, which a block where
    // the signal comes back after silence holds too little of. Where no
    // sample lies beyond that floor, the block's bar waits until a later
    // block asks for it, as most never do.
    const float floor = ClickFloor * d.Framer.Amplitude;
    const float before = e.Kept[0], last = e.Kept[1];
    const bool started = e.SampleIndex >= 2;
    e.Kept[0] = count >= 2 ? w[count - 2] : last;
    e.Kept[1] = w[count - 1];
    const float edgeLast = std::fabs(last - (before + w[0]) / 2);
    const float edgeFirst = count >= 2 ? std::fabs(w[0] - (last + w[1]) / 2) : 0.0f;
    if (furthest <= floor && spike <= floor && (!started || (edgeLast <= floor && edgeFirst <= floor))) {
        e.Waiting = BlockSpan{e.SampleIndex, count};
        return;
    }
    if (e.Waiting.Count > 0) {
        const float* waiting = e.Signal + e.Waiting.First % SignalHistory;
        const BlockLevel level = LevelOf(waiting, e.Waiting.Count);
        e.Plateau = level.Plateau;
        e.Bar = level.Mean + Noise(waiting, e.Waiting.Count);
        e.Waiting = BlockSpan{};
    }
    const BlockLevel level = LevelOf(w, count);
    const float noise = Noise(w, count);
    const float bar = level.Mean + noise;
    const float limit = std::max({std::min(bar, ClickRatio * level.Plateau), std::min(e.Bar, ClickRatio * e.Plateau), floor});
    e.Plateau = level.Plateau;
    e.Bar = bar;
    // The input's samples by the same rule, against the spread at their own
    // rate: more of the noise's there, and far less of a ringing deck's
    // curves inside a level, which the working samples' spread holds.
    const float inputNoise = spike > floor ? InputNoise(w, spikes, count) : 0.0f;
    const float inputLimit = std::max(std::min(level.Mean + inputNoise, ClickRatio * level.Plateau), floor);
    if (furthest <= limit && spike <= inputLimit && (!started || (edgeLast <= limit && edgeFirst <= limit)))
        return;
    // A block's level is its mean, which where a dip ends inside it lies far
    // below the level the block ends at: a sample is a click only where it
    // also lies off its neighbours' line further than the peak of the samples
    // around it, bar its neighbours, and the noise; the square wave's own
    // changes, ringing or clipped, never go beyond that.
    auto peakAround = [&](unsigned k) {
        float peak = 0;
        for (unsigned j = k > ClickReach ? k - ClickReach : 0; j <= std::min(count - 1, k + ClickReach); ++j)
            peak = j + 1 < k || j > k + 1 ? std::max(peak, std::fabs(w[j])) : peak;
        return peak;
    };
    auto beyond = [&](unsigned k, float off) { return off > peakAround(k) + noise; };
    // An input sample, also past the jump where two places of the tape were
    // joined (a splice, samples dropped or replayed), which goes from one
    // level's peak to the other's between two samples, not smoothed at the
    // input's rate as it is averaged.
    auto spiked = [&](unsigned k) {
        return spikes[k] > inputLimit && spikes[k] > JoinPeaks * peakAround(k) + inputNoise;
    };
    std::deque<BadSpan>& spans = d.Framer.Clicks;
    const double first = static_cast<double>(e.SampleIndex);
    auto note = [&](double t) {
        if (!spans.empty() && spans.back().End >= t - 1)
            spans.back().End = std::max(spans.back().End, t + 1);
        else
            spans.push_back(BadSpan{t, t + 1});
    };
    // A spike counts in the working sample of the last input of its line,
    // SpikeReach inputs after its own: that lies in this one or the one before.
    auto noteSpike = [&](double t) {
        note(t - 1);
        note(t);
    };
    if (started && edgeLast > limit)
        note(first - 1);
    if (started && edgeFirst > limit && beyond(0, edgeFirst))
        note(first);
    if (spiked(0))
        noteSpike(first);
    for (unsigned k = 1; k < count; ++k) {
        const float off = k + 1 < count ? std::fabs(w[k] - (w[k - 1] + w[k + 1]) / 2) : 0.0f;
        if (off > limit && beyond(k, off))
            note(first + k);
        if (spiked(k))
            noteSpike(first + k);
    }
}
