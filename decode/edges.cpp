// Finding the level changes of the signal and the grid of units they lie on.
// The changes are timed on a low-passed copy, which noise moves least; a unit's
// value is then the mean of the signal itself over it, the filter for a square
// wave in white noise. The work is done at a rate near 11 kHz, whatever the
// recording's: the signal has nothing above 4 kHz that the decoder needs.
#include <algorithm>
#include <cmath>

#include "decode/internal.h"

namespace {

constexpr double WorkingRate = 11025;
// A binomial low-pass, [1 4 6 4 1] / 16: half power near a fifth of the
// working rate, and the same delay, two samples, for every frequency.
constexpr float LowpassWeights[] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
static_assert(sizeof LowpassWeights / sizeof *LowpassWeights == LowpassTaps, "one weight a tap");
constexpr double LowpassDelay = (LowpassTaps - 1) / 2.0;
// A change of level counts once the signal has swung this far past zero,
// relative to the block's peak, so noise around a crossing makes no extra edge.
constexpr float Hysteresis = 0.3f;
constexpr float SilenceFloor = 1e-4f;  // -80 dBFS: below it nothing is a signal

// A pilot's units may be this much longer or shorter than nominal: played 12 %
// slow or fast, with room to spare.
constexpr double LongestUnit = 1.35;
constexpr double ShortestUnit = 0.74;
// Of the halves that acquire a lock, this many must lie within this fraction
// of their median: a few may be noise.
constexpr unsigned AcquireAgreeing = AcquireHalves - 4;
constexpr double AcquireSpread = 0.3;

// The grid follows every edge: the phase by a fraction of its error, the unit
// length by a smaller one (a damped loop some 25 Hz wide, quick enough for flutter).
constexpr double PhaseGain = 0.08;
constexpr double SpeedGain = 0.003;
constexpr double MaxPhaseError = 0.4;  // of a unit: an edge further off the grid is noise
constexpr double MaxDrift = 0.08;  // how far the unit length may wander from its lock
// A unit is read once the signal is known this far past its end, so that an
// edge at its end has been seen and has moved the grid.
constexpr double ReadDelayUnits = 0.5;
// At the end of the recording a last unit counts when this much of it is there.
constexpr double LastUnitShare = 0.55;

// Rounding without the C library's calls, which the hot loops cannot afford.
inline double Nearest(double x)
{
    return static_cast<double>(static_cast<std::int64_t>(x + (x < 0 ? -0.5 : 0.5)));
}

inline std::int64_t Floor(double x)
{
    const auto i = static_cast<std::int64_t>(x);
    return x < static_cast<double>(i) ? i - 1 : i;
}

void Acquire(EdgeFinder& e, double half, double at)
{
    e.Halves[e.HalfCount++ % AcquireHalves] = half;
    if (e.HalfCount < AcquireHalves)
        return;
    double sorted[AcquireHalves];
    std::copy(e.Halves, e.Halves + AcquireHalves, sorted);
    std::nth_element(sorted, sorted + AcquireHalves / 2, sorted + AcquireHalves);
    const double median = sorted[AcquireHalves / 2];
    if (median < e.NominalUnit * ShortestUnit || median > e.NominalUnit * LongestUnit)
        return;
    unsigned agreeing = 0;
    double sum = 0;
    for (double h : e.Halves)
        if (std::fabs(h - median) <= AcquireSpread * median) {
            ++agreeing;
            sum += h;
        }
    if (agreeing < AcquireAgreeing)
        return;
    e.Locked = true;
    e.HoldSpeed = false;
    e.Unit = e.LockedUnit = sum / agreeing;
    e.InverseUnit = 1 / e.Unit;
    e.UnitStart = at;
    e.GridPoint = at + e.Unit;
}

void Track(EdgeFinder& e, double at)
{
    const double offset = at - e.GridPoint;
    const double error = offset - Nearest(offset * e.InverseUnit) * e.Unit;
    if (std::fabs(error) > MaxPhaseError * e.Unit)
        return;
    e.GridPoint += PhaseGain * error;
    if (!e.HoldSpeed) {
        e.Unit = std::clamp(e.Unit + SpeedGain * error, e.LockedUnit * (1 - MaxDrift), e.LockedUnit * (1 + MaxDrift));
        // A Newton step: the unit changes too little per edge to need a division.
        e.InverseUnit *= 2 - e.Unit * e.InverseUnit;
    }
}

void TakeEdge(EdgeFinder& e, double at)
{
    const double half = at - e.LastEdge;
    e.LastEdge = at;
    if (e.Locked)
        Track(e, at);
    else
        Acquire(e, half, at);
}

// The mean of the filtered signal over [from, to), each sample standing for
// the span of half a sample either side of it; only samples already seen count.
float Integrate(const EdgeFinder& e, double from, double to)
{
    const double seen = static_cast<double>(e.SampleIndex) - 0.5;
    const bool whole = to <= seen;
    to = std::min(to, seen);
    if (to <= from)
        return 0;
    const std::int64_t first = Floor(from + 0.5);
    const std::int64_t last = Floor(to + 0.5);
    const auto at = [&](std::int64_t i) { return e.Signal[static_cast<std::uint64_t>(i) % SignalHistory]; };
    if (first == last)
        return at(first);
    double sum = at(first) * (first + 0.5 - from) + at(last) * (to - (last - 0.5));
    for (std::int64_t i = first + 1; i < last; ++i)
        sum += at(i);
    return static_cast<float>(whole ? sum * e.InverseUnit : sum / (to - from));
}

// Hands the framer every unit whose end lies this far before `until`.
void EmitUnits(Decoder& d, double until)
{
    EdgeFinder& e = d.Edges;
    while (e.Locked && e.GridPoint + ReadDelayUnits * e.Unit <= until) {
        const double start = e.UnitStart;
        const double end = e.GridPoint;
        e.UnitStart = end;
        e.GridPoint = end + e.Unit;
        TakeUnit(d, Integrate(e, start, end), start, end);
    }
}


// Where the low-passed signal crossed zero just before sample `after` of the
// block, by linear interpolation; `earlier` when the crossing was in a block before.
double CrossingTime(const EdgeFinder& e, double origin, const float* smooth, int after, double earlier)
{
    if (after < 0)
        return earlier;
    const float before = after > 0 ? smooth[after - 1] : e.Previous;
    return origin + after - 1 + before / (before - smooth[after]);
}

// A block of working samples: its DC taken away, low-passed, its level
// changes found and the units they settle handed on.
void ProcessBlock(Decoder& d)
{
    EdgeFinder& e = d.Edges;
    const unsigned count = e.BlockFill;
    e.BlockFill = 0;
    float* w = e.Block;
    float mean = 0;
    for (unsigned i = 0; i < count; ++i)
        mean += w[i];
    mean /= static_cast<float>(count);
    if (!e.DcKnown) {
        e.Dc = mean;
        e.DcKnown = true;
    }
    float peak = 0;
    float smooth[EdgeBlock];
    float padded[LowpassTaps - 1 + EdgeBlock];
    std::copy(e.Tail, e.Tail + LowpassTaps - 1, padded);
    for (unsigned i = 0; i < count; ++i) {
        w[i] -= e.Dc;
        padded[LowpassTaps - 1 + i] = w[i];
        e.Signal[(e.SampleIndex + i) % SignalHistory] = w[i];
    }
    for (unsigned i = 0; i < count; ++i)
        smooth[i] = LowpassWeights[0] * padded[i] + LowpassWeights[1] * padded[i + 1] +
                    LowpassWeights[2] * padded[i + 2] + LowpassWeights[3] * padded[i + 3] +
                    LowpassWeights[4] * padded[i + 4];
    // In lanes, which the compiler can run side by side.
    constexpr unsigned Lanes = 8;
    float peaks[Lanes] = {};
    for (unsigned i = 0; i < count; ++i)
        peaks[i % Lanes] = std::max(peaks[i % Lanes], std::fabs(smooth[i]));
    for (float lane : peaks)
        peak = std::max(peak, lane);
    std::copy(padded + count, padded + count + LowpassTaps - 1, e.Tail);
    e.Dc = mean;
    const float threshold = std::max(Hysteresis * peak, SilenceFloor);

    // The low-passed sample i belongs LowpassDelay samples before it.
    const double origin = static_cast<double>(e.SampleIndex) - LowpassDelay;
    e.SampleIndex += count;
    // The latest crossing of zero towards each level: the sample after it, or
    // -1 while the block has none. Kept without branches, since crossings come
    // at random; the time is worked out only for the crossing an edge needs.
    int rise = -1, fall = -1;
    float p = e.Previous;
    for (unsigned i = 0; i < count; ++i) {
        const float y = smooth[i];
        rise = p <= 0 && y > 0 ? static_cast<int>(i) : rise;
        fall = p >= 0 && y < 0 ? static_cast<int>(i) : fall;
        p = y;
        if (e.Level < 0 ? y > threshold : y < -threshold) {
            e.Level = -e.Level;
            const double at = e.Level > 0 ? CrossingTime(e, origin, smooth, rise, e.LastRise)
                                          : CrossingTime(e, origin, smooth, fall, e.LastFall);
            EmitUnits(d, at);
            TakeEdge(e, at);
        }
    }
    e.LastRise = CrossingTime(e, origin, smooth, rise, e.LastRise);
    e.LastFall = CrossingTime(e, origin, smooth, fall, e.LastFall);
    e.Previous = p;
    EmitUnits(d, origin + count);
}

}  // namespace

double StartEdges(EdgeFinder& e, double rate)
{
    e = EdgeFinder{};
    e.Decimation = std::max(1u, static_cast<unsigned>(rate / WorkingRate + 0.01));
    const double working = rate / e.Decimation;
    e.NominalUnit = working * UnitMicroseconds / 1e6;
    e.Level = -1;
    return working;
}

void UnlockGrid(EdgeFinder& e)
{
    e.Locked = false;
    e.HalfCount = 0;
}

void FeedEdges(Decoder& d, const float* samples, std::size_t count, std::size_t stride)
{
    EdgeFinder& e = d.Edges;
    const unsigned k = e.Decimation;
    const float scale = 1.0f / static_cast<float>(k);
    std::size_t i = 0;
    while (i < count) {
        // Finish the working sample begun in the last call, then whole ones.
        if (e.Pending > 0 || count - i < k) {
            for (; i < count && e.Pending < k; ++i, ++e.Pending)
                e.PendingSum += samples[i * stride];
            if (e.Pending < k)
                break;
            e.Block[e.BlockFill++] = e.PendingSum * scale;
            e.Pending = 0;
            e.PendingSum = 0;
        } else {
            const std::size_t whole = std::min<std::size_t>((count - i) / k, EdgeBlock - e.BlockFill);
            const float* in = samples + i * stride;
            float* out = e.Block + e.BlockFill;
            for (std::size_t j = 0; j < whole; ++j) {
                float sum = 0;
                for (unsigned t = 0; t < k; ++t)
                    sum += in[(j * k + t) * stride];
                out[j] = sum * scale;
            }
            e.BlockFill += static_cast<unsigned>(whole);
            i += whole * k;
        }
        if (e.BlockFill == EdgeBlock)
            ProcessBlock(d);
    }
}

void FlushEdges(Decoder& d)
{
    EdgeFinder& e = d.Edges;
    if (e.BlockFill > 0)
        ProcessBlock(d);
    // The recording may stop right at a unit's end, before the filter has caught up with it.
    EmitUnits(d, static_cast<double>(e.SampleIndex) + (1 - LastUnitShare + ReadDelayUnits) * e.Unit);
}
