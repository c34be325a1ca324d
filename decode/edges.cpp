// Finding the level changes of the signal and the grid of units they lie on.
// The changes are timed on a low-passed copy, which noise moves least; a unit's
// value is then the mean of the signal itself over it, the filter for a square
// wave in white noise.
#include <algorithm>
#include <cmath>

#include "decode/internal.h"

namespace {

constexpr double Pi = 3.14159265358979323846;

// A one-pole DC blocker: low enough to leave a long half-cycle almost flat,
// high enough to forget an offset within a few milliseconds.
constexpr double DcCutoffHz = 30;
// The signal's fundamentals are 667 and 1333 Hz; above this is mostly hiss.
constexpr double LowpassHz = 2500;
constexpr double LowpassMaxFraction = 0.4;  // of the sample rate, for low rates
constexpr double ButterworthQ = 0.70710678;
// The low-passed signal crosses zero this many cutoff periods after the change
// of level it times (measured: it gives units their largest values).
constexpr double LowpassDelay = 0.22;
constexpr double EnvelopeSeconds = 0.02;
// A change of level counts once the signal has swung this far past zero,
// relative to its recent peak, so noise around a crossing makes no extra edge.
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

Biquad MakeLowpass(double rate, double cutoff)
{
    // The RBJ cookbook's low-pass.
    const double w0 = 2 * Pi * cutoff / rate;
    const double alpha = std::sin(w0) / (2 * ButterworthQ);
    const double c = std::cos(w0);
    const double a0 = 1 + alpha;
    Biquad f{};
    f.B0 = static_cast<float>((1 - c) / 2 / a0);
    f.B1 = static_cast<float>((1 - c) / a0);
    f.B2 = f.B0;
    f.A1 = static_cast<float>(-2 * c / a0);
    f.A2 = static_cast<float>((1 - alpha) / a0);
    return f;
}

inline float RunBiquad(Biquad& f, float x)
{
    const float y = f.B0 * x + f.Z1;
    f.Z1 = f.B1 * x - f.A1 * y + f.Z2;
    f.Z2 = f.B2 * x - f.A2 * y;
    return y;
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
    e.GridPoint = e.UnitStart = at;
}

void Track(EdgeFinder& e, double at)
{
    const double offset = at - e.GridPoint;
    const double units = std::nearbyint(offset / e.Unit);
    const double error = offset - units * e.Unit;
    if (std::fabs(error) > MaxPhaseError * e.Unit)
        return;
    e.GridPoint += units * e.Unit + PhaseGain * error;
    if (!e.HoldSpeed)
        e.Unit = std::clamp(e.Unit + SpeedGain * error, e.LockedUnit * (1 - MaxDrift), e.LockedUnit * (1 + MaxDrift));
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
    to = std::min(to, seen);
    if (to <= from)
        return 0;
    const auto first = static_cast<std::int64_t>(std::floor(from + 0.5));
    const auto last = static_cast<std::int64_t>(std::floor(to + 0.5));
    const auto at = [&](std::int64_t i) { return e.Signal[static_cast<std::uint64_t>(i) % SignalHistory]; };
    if (first == last)
        return at(first);
    double sum = at(first) * (first + 0.5 - from) + at(last) * (to - (last - 0.5));
    for (std::int64_t i = first + 1; i < last; ++i)
        sum += at(i);
    return static_cast<float>(sum / (to - from));
}

// Hands the framer every unit whose end lies this far before `until`.
void EmitUnits(Decoder& d, double until)
{
    EdgeFinder& e = d.Edges;
    while (e.Locked) {
        const double units = std::nearbyint((e.UnitStart + e.Unit - e.GridPoint) / e.Unit);
        const double end = e.GridPoint + units * e.Unit;
        if (end + ReadDelayUnits * e.Unit > until)
            return;
        const double start = e.UnitStart;
        e.UnitStart = end;
        TakeUnit(d, Integrate(e, start - e.FilterDelay, end - e.FilterDelay), start, end);
    }
}

}  // namespace

void StartEdges(EdgeFinder& e, double rate)
{
    e = EdgeFinder{};
    e.NominalUnit = rate * UnitMicroseconds / 1e6;
    e.DcCoefficient = static_cast<float>(std::exp(-2 * Pi * DcCutoffHz / rate));
    const double cutoff = std::min(LowpassHz, LowpassMaxFraction * rate);
    e.Lowpass = MakeLowpass(rate, cutoff);
    e.FilterDelay = LowpassDelay / cutoff * rate;
    e.EnvelopeDecay = static_cast<float>(std::exp(-1 / (EnvelopeSeconds * rate)));
    e.Level = -1;
}

void UnlockGrid(EdgeFinder& e)
{
    e.Locked = false;
    e.HalfCount = 0;
}

void FeedEdges(Decoder& d, const float* samples, std::size_t count, std::size_t stride)
{
    EdgeFinder& e = d.Edges;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i * stride];
        const float dc = x - e.DcIn + e.DcCoefficient * e.DcOut;
        e.DcIn = x;
        e.DcOut = dc;
        const float y = RunBiquad(e.Lowpass, dc);
        const std::uint64_t n = e.SampleIndex;
        e.Signal[n % SignalHistory] = dc;
        e.Envelope = std::max(std::fabs(y), e.Envelope * e.EnvelopeDecay);
        const float threshold = std::max(Hysteresis * e.Envelope, SilenceFloor);

        const float p = e.Previous;
        if (p <= 0 && y > 0)
            e.LastRise = static_cast<double>(n) - 1 + p / (p - y);
        else if (p >= 0 && y < 0)
            e.LastFall = static_cast<double>(n) - 1 + p / (p - y);
        e.Previous = y;
        if (e.Level < 0 && y > threshold) {
            e.Level = 1;
            TakeEdge(e, e.LastRise);
        } else if (e.Level > 0 && y < -threshold) {
            e.Level = -1;
            TakeEdge(e, e.LastFall);
        }

        e.SampleIndex = n + 1;
        if (e.Locked && static_cast<double>(n) >= e.UnitStart + e.Unit)
            EmitUnits(d, static_cast<double>(n));
    }
}

void FlushEdges(Decoder& d)
{
    // The recording may stop right at a unit's end, before the filter has caught up with it.
    EdgeFinder& e = d.Edges;
    EmitUnits(d, static_cast<double>(e.SampleIndex) + (1 - LastUnitShare + ReadDelayUnits) * e.Unit);
}
