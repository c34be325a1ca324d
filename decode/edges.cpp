// SPDX-License-Identifier: MIT
// Finding the signal's level changes, a block of working samples at a time:
// each block's DC taken away and its running sum kept for the unit grid
// (unit_grid.cpp), its bad samples and clicks noted (clicks.cpp). Until the
// grid is locked, level changes are found one by one on a low-passed copy, by
// a trigger with hysteresis that times each at its zero crossing; a run of
// equal half-cycles, a pilot tone, locks it, and from then on the units are
// read on the grid.
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/internal.h"

namespace {

// A binomial low-pass, [1 4 6 4 1] / 16: half power near a fifth of the
// working rate, and the same delay, two samples, for every frequency.
constexpr float LowpassWeights[] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
static_assert(sizeof LowpassWeights / sizeof *LowpassWeights == LowpassTaps, "one weight a tap");
constexpr double LowpassDelay = (LowpassTaps - 1) / 2.0;
// A change of level counts once the signal has swung this far past zero,
// relative to the block's peak, so noise around a crossing makes no extra edge.
constexpr float Hysteresis = 0.3f;
constexpr float SilenceFloor = 1e-4f;  // -80 dBFS: below it nothing is a signal
constexpr float GapFloor = Hysteresis / 2;  // of the tape's level
// A block's mean that moves by this share of the usual swing moves zero
// gradually.
constexpr float ZeroMoves = 0.25f;
// At the end of the recording a last unit counts when this much of it is
// there: a byte's last holds only its stop bit's last half, and a resampler's
// or a trim's end may leave a sample of it.
constexpr double LastUnitShare = 0.25;

// Where the low-passed signal crossed zero just before sample `after` of the
// block, by linear interpolation; `earlier` when the crossing was before.
double CrossingTime(const Trigger& t, double origin, const float* smooth, int after, double earlier)
{
    if (after < 0)
        return earlier;
    const float before = after > 0 ? smooth[after - 1] : t.Previous;
    return origin + after - 1 + before / (before - smooth[after]);
}

bool AcquireAt(void* context, double start, double length, bool high)
{
    Decoder& d = *static_cast<Decoder*>(context);
    MeasureHalf(d, start, length, high);
    WatchOpenEnd(d, start + length, length);
    WatchGap(d, start + length, length);
    Acquire(d.Edges, length, start + length);
    return !d.Edges.Locked;
}

// The low-passed block, and the trigger's threshold for it.
void Smooth(const float* padded, unsigned count, float* smooth, float& threshold)
{
    for (unsigned i = 0; i < count; ++i)
        smooth[i] = LowpassWeights[0] * padded[i] + LowpassWeights[1] * padded[i + 1] +
                    LowpassWeights[2] * padded[i + 2] + LowpassWeights[3] * padded[i + 3] +
                    LowpassWeights[4] * padded[i + 4];
    // The trigger's zero is midway between the block's extremes: for a square
    // wave that holds wherever its levels lie, even where a flat gap gives way
    // to a pilot within the block.
    float lows[Lanes], highs[Lanes];
    std::fill(lows, lows + Lanes, smooth[0]);
    std::fill(highs, highs + Lanes, smooth[0]);
    for (unsigned i = 0; i < count; ++i) {
        lows[i % Lanes] = std::min(lows[i % Lanes], smooth[i]);
        highs[i % Lanes] = std::max(highs[i % Lanes], smooth[i]);
    }
    const float low = *std::min_element(lows, lows + Lanes);
    const float high = *std::max_element(highs, highs + Lanes);
    const float middle = (low + high) / 2;
    for (unsigned i = 0; i < count; ++i)
        smooth[i] -= middle;
    threshold = std::max(Hysteresis * (high - low) / 2, SilenceFloor);
}

// The block's sum, in lanes that do not wait on each other, and whether any
// sample in it is not a number: averaging down makes every sample that was
// not a number, infinite or out of range one, and it leaves the sum one too.
float BlockSum(const float* block, unsigned count, bool& bad)
{
    float sums[Lanes] = {};
    unsigned i = 0;
    for (; i + Lanes <= count; i += Lanes)
        for (unsigned lane = 0; lane < Lanes; ++lane)
            sums[lane] += block[i + lane];
    for (; i < count; ++i)
        sums[0] += block[i];
    float total = 0;
    for (float lane : sums)
        total += lane;
    bad = total != total;
    return total;
}

// A block of working samples: its DC taken away, then the grid followed, or
// level changes looked for while there is none. `known`: its facts, where
// they were worked out ahead, or nullptr.
void ProcessBlock(Decoder& d, const float* given, const float* spikes, unsigned count, const BlockFacts* known)
{
    EdgeFinder& e = d.Edges;
    // What lies further back than any unit still read is of no more use.
    std::deque<BadSpan>& spans = d.Framer.BadSamples;
    while (!spans.empty() && spans.front().End < static_cast<double>(e.SampleIndex) - SignalHistory)
        spans.pop_front();
    for (std::deque<BadSpan>* marks : {&d.Framer.Clicks, &d.Framer.Jumps})
        while (!marks->empty() && marks->front().End < static_cast<double>(e.SampleIndex) - SignalHistory)
            marks->pop_front();
    bool bad = known != nullptr && known->Bad;
    float total = known != nullptr ? known->Sum : BlockSum(given, count, bad);
    // What was worked out ahead holds for the block as it came, its mean taken away.
    bool plain = known != nullptr && !bad;
    float copy[EdgeBlock];
    const float* block = given;
    if (bad) {
        TakeBadSamples(d, given, count, copy);
        block = copy;
        total = BlockSum(block, count, bad);
    }
    // Zero is the block's mean.
    const float dc = total / static_cast<float>(count);
    // Every block but the last is whole, so a block never wraps round the history.
    static_assert(SignalHistory % EdgeBlock == 0, "blocks tile the history");
    float* const w = e.Signal + e.SampleIndex % SignalHistory;
    // Where the mean moves by much of the signal's swing, as where a gap
    // begins and it falls by the whole level, far more than a low-passed
    // signal swings, zero moves from the last block's to this one's across
    // the block, never by a step where blocks meet.
    if (e.SampleIndex > 0 && std::fabs(dc - e.Zero) > ZeroMoves * e.Swing) {
        plain = false;
        const float step = (dc - e.Zero) / static_cast<float>(count);
        for (unsigned i = 0; i < count; ++i)
            w[i] = block[i] - (e.Zero + step * static_cast<float>(i + 1));
    } else {
        for (unsigned i = 0; i < count; ++i)
            w[i] = block[i] - dc;
    }
    e.Zero = dc;
    FindClicks(d, w, spikes, count, plain ? known->Furthest : FurthestOffLine(w, count),
               known != nullptr ? known->Spike : LargestSpike(spikes, count));
    // Before its first sample the recording is taken to have held that
    // sample's level: nothing was heard, so nothing changed.
    if (e.SampleIndex == 0 && count > 0)
        std::fill(std::begin(e.Tail), std::end(e.Tail), block[0]);
    // The low-pass sees the block after the samples before it; only the
    // trigger, while there is no lock, needs them in one piece.
    constexpr unsigned Before = LowpassTaps - 1;
    float tail[Before];
    std::copy(std::begin(e.Tail), std::end(e.Tail), tail);
    for (unsigned k = 0; k < Before; ++k)
        e.Tail[k] = count + k < Before ? tail[count + k] : block[count + k - Before];
    // The running sum, four samples a step, so that one addition a step waits
    // for the one before; with SSE2, two such steps side by side, the first
    // in a pair's low lane and the second in its high one.
    double running = e.Running;
    double* cumulative = e.Cumulative + e.SampleIndex % SignalHistory;
    unsigned i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_loadu_ps(w + i), b = _mm_loadu_ps(w + i + 4);
        const __m128 low = _mm_unpacklo_ps(a, b), high = _mm_unpackhi_ps(a, b);
        const __m128d one = _mm_cvtps_pd(low);
        const __m128d two = _mm_add_pd(one, _mm_cvtps_pd(_mm_movehl_ps(low, low)));
        const __m128d three = _mm_add_pd(two, _mm_cvtps_pd(high));
        const __m128d four = _mm_add_pd(three, _mm_cvtps_pd(_mm_movehl_ps(high, high)));
        const double middle = running + _mm_cvtsd_f64(four);
        const __m128d base = _mm_set_pd(middle, running);
        running = middle + _mm_cvtsd_f64(_mm_unpackhi_pd(four, four));
        const __m128d plusOne = _mm_add_pd(base, one), plusTwo = _mm_add_pd(base, two);
        const __m128d plusThree = _mm_add_pd(base, three);
        _mm_storeu_pd(cumulative + i, _mm_unpacklo_pd(base, plusOne));
        _mm_storeu_pd(cumulative + i + 2, _mm_unpacklo_pd(plusTwo, plusThree));
        _mm_storeu_pd(cumulative + i + 4, _mm_unpackhi_pd(base, plusOne));
        _mm_storeu_pd(cumulative + i + 6, _mm_unpackhi_pd(plusTwo, plusThree));
    }
#endif
    for (; i + 4 <= count; i += 4) {
        const double one = w[i], two = one + w[i + 1], three = two + w[i + 2];
        cumulative[i] = running;
        cumulative[i + 1] = running + one;
        cumulative[i + 2] = running + two;
        cumulative[i + 3] = running + three;
        running += three + w[i + 3];
    }
    for (; i < count; ++i) {
        cumulative[i] = running;
        running += w[i];
    }
    e.Running = running;
    const double first = static_cast<double>(e.SampleIndex);
    e.SampleIndex += count;
    // A low-passed sample i belongs LowpassDelay samples before it.
    const double origin = first - LowpassDelay;

    float smooth[EdgeBlock];
    float threshold = 0;
    bool smoothed = false;
    unsigned at = 0;
    for (;;) {
        if (e.Locked) {
            EmitUnits(d, static_cast<double>(e.SampleIndex) - 0.5);
            if (e.Locked)
                break;
            // The framer let the grid go: look for level changes from where it stopped.
            at = static_cast<unsigned>(std::clamp(e.UnitStart - first, 0.0, static_cast<double>(count)));
            // The half-cycle the units were in ends there, cut short.
            if (d.Trace.Sink != nullptr && e.UnitStart > e.HalfStart)
                MeasureHalf(d, e.HalfStart, e.UnitStart - e.HalfStart, e.LastValue > 0);
            RestartTrigger(e.Acquisition, at > 0 ? w[at - 1] : 0, first + at);
        }
        if (!smoothed) {
            float padded[Before + EdgeBlock];
            std::copy(tail, tail + Before, padded);
            // The trigger sees the block as it came, so that its zero, taken afresh
            // each block, has no step to stumble on where the blocks meet.
            std::copy(block, block + count, padded + Before);
            Smooth(padded, count, smooth, threshold);
            // The recording starts at the level its first sample is at.
            if (first == 0 && count > 0) {
                e.Acquisition.Level = smooth[0] > 0 ? 1 : -1;
                e.Acquisition.Previous = smooth[0];
            }
            // In the gap before a tape's short pilot, what lies far below the
            // tape's own level (a resampler's ripple on the flat) is no change.
            if (d.Framer.Now == Section::Gap)
                threshold = std::max(threshold, GapFloor * d.Framer.Amplitude);
            smoothed = true;
        }
        at = RunTrigger(e.Acquisition, smooth, threshold, origin, at, count, AcquireAt, &d);
        if (!e.Locked)
            break;
    }
    // Checked a block at a time, however the recording was fed.
    CheckTimeouts(d);
}

}  // namespace

unsigned RunTrigger(Trigger& t, const float* smooth, float threshold, double origin, unsigned from, unsigned count,
                    EdgeAction edge, void* context)
{
    // The latest crossing of zero towards each level: the sample after it, or
    // -1 while none was seen here. Kept without branches, since crossings come
    // at random; the time is worked out only for the crossing an edge needs.
    int rise = -1, fall = -1;
    float p = from > 0 ? smooth[from - 1] : t.Previous;
    unsigned i = from;
    bool going = true;
    while (i < count && going) {
        const float y = smooth[i];
        rise = p <= 0 && y > 0 ? static_cast<int>(i) : rise;
        fall = p >= 0 && y < 0 ? static_cast<int>(i) : fall;
        p = y;
        ++i;
        if (t.Level < 0 ? y > threshold : y < -threshold) {
            t.Level = -t.Level;
            // No change is older than the one before it.
            const double at = std::max(t.LastEdge, t.Level > 0 ? CrossingTime(t, origin, smooth, rise, t.LastRise)
                                                               : CrossingTime(t, origin, smooth, fall, t.LastFall));
            const double start = t.LastEdge;
            t.LastEdge = at;
            // The half-cycle that ends here was at the level left; after a
            // restart, the first change only begins one.
            if (t.Fresh)
                t.Fresh = false;
            else
                going = edge(context, start, at - start, t.Level < 0);
        }
    }
    t.LastRise = CrossingTime(t, origin, smooth, rise, t.LastRise);
    t.LastFall = CrossingTime(t, origin, smooth, fall, t.LastFall);
    t.Previous = i > 0 ? smooth[i - 1] : t.Previous;
    return i;
}

void RestartTrigger(Trigger& t, float level, double at)
{
    t.Previous = 0;
    t.Level = level > 0 ? 1 : -1;
    t.LastRise = t.LastFall = t.LastEdge = at;
    t.Fresh = true;
}

double StartEdges(EdgeFinder& e, double rate)
{
    e = EdgeFinder{};
    e.Averaging = StartAverager(rate);
    const double working = rate / e.Averaging.Factor;
    e.NominalUnit = working * UnitMicroseconds / 1e6;
    e.Acquisition.Level = -1;
    return working;
}

BlockFacts FactsOf(std::uint64_t block, const float* samples, const float* spikes)
{
    BlockFacts facts{block, 0, false, 0, LargestSpike(spikes, EdgeBlock)};
    facts.Sum = BlockSum(samples, EdgeBlock, facts.Bad);
    if (!facts.Bad) {
        // As ProcessBlock takes the mean away.
        const float dc = facts.Sum / static_cast<float>(EdgeBlock);
        float w[EdgeBlock];
        for (unsigned i = 0; i < EdgeBlock; ++i)
            w[i] = samples[i] - dc;
        facts.Furthest = FurthestOffLine(w, EdgeBlock);
    }
    return facts;
}

void FeedWorking(Decoder& d, const float* working, const float* spikes, std::size_t count, const BlockFacts* facts,
                 std::size_t known)
{
    EdgeFinder& e = d.Edges;
    // The facts of the whole block that starts where the samples taken end.
    auto factsHere = [&]() -> const BlockFacts* {
        const std::uint64_t block = e.SampleIndex / EdgeBlock;
        for (; known > 0 && facts->Block < block; --known)
            ++facts;
        return known > 0 && facts->Block == block && e.SampleIndex % EdgeBlock == 0 ? facts : nullptr;
    };
    for (std::size_t at = 0; at < count;) {
        // Whole blocks are taken where they are; only the ends are gathered.
        if (e.BlockFill == 0 && count - at >= EdgeBlock) {
            ProcessBlock(d, working + at, spikes + at, EdgeBlock, factsHere());
            at += EdgeBlock;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(count - at, EdgeBlock - e.BlockFill);
        std::copy(working + at, working + at + n, e.Block + e.BlockFill);
        std::copy(spikes + at, spikes + at + n, e.BlockSpikes + e.BlockFill);
        e.BlockFill += static_cast<unsigned>(n);
        at += n;
        if (e.BlockFill == EdgeBlock) {
            e.BlockFill = 0;
            ProcessBlock(d, e.Block, e.BlockSpikes, EdgeBlock, factsHere());
        }
    }
}

void FlushEdges(Decoder& d)
{
    EdgeFinder& e = d.Edges;
    if (e.BlockFill > 0) {
        const unsigned count = e.BlockFill;
        e.BlockFill = 0;
        ProcessBlock(d, e.Block, e.BlockSpikes, count, nullptr);
    }
    // The recording may stop inside a unit: the last one counts when most of it is there.
    EmitUnits(d, static_cast<double>(e.SampleIndex) + (1 - LastUnitShare) * e.Unit);
}
