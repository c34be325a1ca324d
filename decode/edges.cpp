// SPDX-License-Identifier: MIT
// Finding the grid of units the signal's level changes lie on. The work is done
// at a rate near 11 kHz, whatever the recording's: four samples a unit keep
// nearly all the signal a unit holds, and noise moves the grid less than at 8. A unit's value is the mean of the signal over
// it, the filter for a square wave in white noise.
//
// Until the grid is locked, level changes are found one by one on a low-passed
// copy, by a trigger with hysteresis that times each at its zero crossing; a
// run of equal half-cycles, a pilot tone, locks it. Once locked, the grid is
// kept in step by the units themselves: where a unit's level differs from the
// one before, the signal's mean across their boundary tells how far off the
// grid the change really was. That costs a few sums a unit, not a test a sample.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr float GapFloor = Hysteresis / 2;  // of the tape's level
// Most of a block's samples lie on the square wave's plateaus, or in noise
// within the spread of their sizes above them; a click stands this many times
// that far off its neighbours' line, well past what a deck's ringing or noise
// at the lowest signal-to-noise ratio that reads make of an edge.
constexpr float PlateauSpread = 1.65f;  // deviations above the mean size: some 95 % of samples in noise
constexpr float ClickRatio = 2.2f;
constexpr float SpreadRatio = 6;  // mean distances from the neighbours' line, inside a level
constexpr float ClickFloor = 1.3f;  // of the tape's level

// A pilot's units may be this much longer or shorter than nominal: played 12 %
// slow or fast, with room to spare.
constexpr double LongestUnit = 1.35;
constexpr double ShortestUnit = 0.74;
// Of the halves that acquire a lock, this many must lie within this fraction
// of their median: a few may be noise.
constexpr unsigned AcquireAgreeing = AcquireHalves - 4;
constexpr double AcquireSpread = 0.3;

// The grid follows every change of level: the phase by a fraction of its
// error, the unit length by a smaller one (a damped loop some 25 Hz wide,
// quick enough for flutter).
constexpr double PhaseGain = 0.08;
constexpr double SpeedGain = 0.003;
// While the framer looks for the signal again, the phase is pulled in harder:
// after a dropout the grid may be anywhere within a unit.
constexpr double PullInGain = 0.3;
constexpr double MaxPhaseError = 0.4;  // of a unit: a change further off the grid is noise
// Half a unit off the signal's changes, the grid reads none of them: while
// the signal is lost, the phase is looked for again every few units among
// places within half a unit either way, by how much of the signal the last
// units' means keep, and taken where they keep clearly more.
constexpr unsigned SearchEvery = 8;
constexpr unsigned SearchUnits = 24;
constexpr int SearchSteps = 4;  // places each way: eighths of a unit
constexpr double SearchGain = 1.5;
// How far the unit length may wander from its lock: as far as a pilot may be
// off its speed, for a capstan that slips to that speed within the tape.
constexpr double MaxDrift = 0.13;
// Two changes in a row that lie ever further off the grid on one side, by
// more than its jitter explains, are a step in the speed (a capstan slipped);
// the loop would lose the grid within a few units, so it takes the step at once.
constexpr double SlipError = 0.1;  // of a unit, at least: a change this far off starts a run
constexpr double SlipDeviations = 5;  // and this many times the grid's jitter
constexpr int SlipRun = 2;
// A change far off the grid straddles a unit, which shrinks its swing.
constexpr float SlipSwing = 0.3f;
// A dip's changes wander off the grid as its level falls: a run begins only
// at a change with a unit beside it at the tape's own level.
constexpr float SlipLevel = 0.9f;
constexpr double SlipUndoUnits = 100;  // a step the other way within this many units undoes the last
constexpr double JitterFollow = 1.0 / 64;
constexpr double SlipLeast = 0.02;  // of a unit every unit: less is the loop's own to follow
constexpr double SlipPhaseGain = 0.8;
// Changes in a row that lie off the grid on one side by one amount, where
// the speed kept, are a jump in the signal's timing: a splice, samples a
// sound card dropped or played twice. The grid takes the new phase at once,
// and the span from the last change on the grid to the first off it is where
// the timing broke: no byte read across it is clean.
constexpr int JumpChanges = 3;
constexpr float SteadyLevel = 0.8f;  // of the tape's level
constexpr double JumpBars = 2;
// A change of level steers the grid when the two units swing at least this
// share of the swing around it, and tells how late it is against that swing:
// in a worn spot's dip the level falls in a few changes to a tenth of the
// tape's, and the grid must still follow the changes there.
constexpr float MinSwing = 0.5f;
constexpr float SwingFollow = 1.0f / 32;
constexpr float LocalSwingFollow = 1.0f / 4;
constexpr float LeastLocalSwing = 0.05f;  // of the usual: below, the hiss
// A block's mean that moves by this share of the usual swing moves zero
// gradually.
constexpr float ZeroMoves = 0.25f;
// The local zero follows the units' mean over some eight of them.
constexpr float ZeroFollow = 1.0f / 8;
// At the end of the recording a last unit counts when this much of it is there.
constexpr double LastUnitShare = 0.55;

// The integral of the signal from its start to t, each sample standing for
// the span of half a sample either side of it.
// Started: t is known not to lie before the recording began.
template <bool Started = false>
inline double Integral(const EdgeFinder& e, double t)
{
    // Nothing is asked of the time before the recording began.
    if (!Started)
        t = std::max(t, 0.0);
    const auto k = static_cast<std::int64_t>(t + 0.5);
    const auto at = static_cast<std::uint64_t>(k) % SignalHistory;
    return e.Cumulative[at] + (t + 0.5 - static_cast<double>(k)) * e.Signal[at];
}

void Lock(EdgeFinder& e, double unit, double at)
{
    e.Locked = true;
    e.HoldSpeed = false;
    e.Unit = unit;
    e.LeastUnit = unit * (1 - MaxDrift);
    e.MostUnit = unit * (1 + MaxDrift);
    e.InverseUnit = 1 / unit;
    e.UnitStart = e.HalfStart = at;
    e.IntegralAtStart = e.IntegralAtMiddle = Integral(e, at);
    e.MiddleAt = at;
    e.GridPoint = at + unit;
    e.LastValue = e.LastRaw = e.UnitZero = 0;
    e.Swing = e.LocalSwing = 0;
    e.PendingLate = 0;
    e.SlipRun = 0;
    e.SlipLate = e.SlipFirst = e.SlipAt = 0;
    e.SlipGrowth = e.SlipTaken = e.SlipBase = 0;
    e.LateVariance = 0;
    e.JumpRun = 0;
    e.JumpFirst = e.JumpAt = e.JumpSum = 0;
    e.OnGridAt = at;
    e.OnGridLate = 0;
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
    if (agreeing >= AcquireAgreeing)
        Lock(e, sum / agreeing, at);
}

// Noise and a neighbour's echo put changes off the grid either way, a splice
// by one amount; where the speed stepped (a capstan slipped), each change in
// a row lies further off on one side than the last, by the step's share of a
// unit every unit, and the loop at its usual gains would lose the grid within
// a few units. Such a run sets the unit length by its growth and the phase by
// its last change at once.
void FollowSlip(EdgeFinder& e, double late, double at, double bar, bool whole)
{
    // While the signal is lost, or the grid pulled in after it came back, the
    // speed is not chased after noise.
    const int side = e.HoldSpeed || e.PullIn || late * late <= bar ? 0 : late > 0 ? 1 : -1;
    const bool grows = side != 0 && e.SlipRun * side > 0 && late * side > e.SlipLate * side;
    if (!grows) {
        e.SlipRun = whole ? side : 0;
        e.SlipFirst = e.SlipLate = late;
        e.SlipAt = at;
        return;
    }
    e.SlipRun += side;
    e.SlipLate = late;
    if (e.SlipRun * side < SlipRun)
        return;
    e.SlipRun = 0;
    const double units = (at - e.SlipAt) * e.InverseUnit;
    const double growth = (late - e.SlipFirst) / units;
    // A step further than the unit may drift is no capstan's.
    if (std::fabs(growth) < SlipLeast * e.Unit || std::fabs(growth) > MaxDrift * e.Unit)
        return;
    // A step the other way soon after the last was none: the last is undone.
    const bool back = growth * e.SlipGrowth < 0 && at - e.SlipTaken < SlipUndoUnits * e.Unit;
    // Nor is a step one whose first change lay further off than the step could
    // have taken it since the last change on the grid: the timing jumped there.
    const double since = (e.SlipAt - e.OnGridAt) * e.InverseUnit;
    if (!back && std::fabs(e.SlipFirst) > std::fabs(growth) * since + std::sqrt(bar))
        return;
    const double before = e.Unit;
    if (e.SlipBase == 0 || at - e.SlipTaken >= SlipUndoUnits * e.Unit)
        e.SlipBase = before;
    e.Unit = std::min(std::max(e.Unit + (back ? -e.SlipGrowth : growth), e.LeastUnit), e.MostUnit);
    e.SlipGrowth = back ? 0 : e.Unit - before;
    e.SlipTaken = at;
    e.InverseUnit = 1 / e.Unit;
    e.GridPoint += SlipPhaseGain * late;
    e.PendingLate = 0;
}

// A change off the grid by more than its jitter either starts a run of
// changes off by one amount, or is one more of it; one on the grid ends it.
// A jump comes all at once: the change before it lay well on the grid, and
// the run lies off by twice the grid's bar at least, where the grid drifting
// with flutter or a dip's level wanders off a little more each change.
void FollowJump(Decoder& d, double late, double at, double bar, bool whole)
{
    EdgeFinder& e = d.Edges;
    const double square = late * late;
    if (square <= bar) {
        e.JumpRun = 0;
        e.OnGridAt = at;
        e.OnGridLate = late;
        return;
    }
    const int side = late > 0 ? 1 : -1;
    if (e.JumpRun * side > 0 && (late - e.JumpFirst) * (late - e.JumpFirst) <= bar) {
        e.JumpRun += side;
        e.JumpSum += late;
    } else {
        // Nor while the level comes back from a dip, which moves the changes
        // off the grid as it rises: the last frame read was at the tape's level.
        const bool steady = d.Framer.LastLevel >= SteadyLevel * d.Framer.Amplitude;
        const bool sudden = whole && steady && 4 * e.OnGridLate * e.OnGridLate <= bar;
        e.JumpRun = sudden ? side : 0;
        // Only the first change off the grid may begin a jump.
        e.OnGridLate = std::numeric_limits<double>::infinity();
        e.JumpFirst = e.JumpSum = late;
        e.JumpAt = at;
    }
    const double jump = e.JumpSum / JumpChanges;
    if (e.JumpRun * side < JumpChanges || jump * jump < JumpBars * JumpBars * bar)
        return;
    std::deque<BadSpan>& jumps = d.Framer.Jumps;
    if (!jumps.empty() && jumps.back().End >= e.OnGridAt)
        jumps.back().End = e.JumpAt;
    else
        jumps.push_back(BadSpan{e.OnGridAt, e.JumpAt});
    e.GridPoint += jump;
    e.PendingLate = 0;
    e.JumpRun = 0;
    e.SlipRun = 0;
    e.OnGridAt = at;
    e.OnGridLate = 0;
}

// Where the level changed between the last unit and this one, the signal's
// sum over half a unit either side of their boundary is h (a + b) + d (a - b)
// for units at the mean levels a and b and a change d samples late.
// Steers the grid by the unit just read, whose mean is `raw`, and returns its
// level against the local zero: a block's mean is off where a flat gap and a
// signal share the block, and a level is then told by the units around it.
// x where up, or else -x: the sign bit flipped, as a branch on a change's
// direction, up and down by turns, would often be missed.
inline float Towards(bool up, float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= static_cast<std::uint32_t>(!up) << 31;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// A change of level off the grid by more than its jitter, or one while a
// run of such is followed, with what FollowJump and FollowSlip weigh it by.
struct OffGrid {
    bool Found;
    double Late, At, Bar;
    bool Whole;
};

// What a change found off the grid does, where Steer left it aside.
void FollowOffGrid(Decoder& d, const OffGrid& off)
{
    FollowJump(d, off.Late, off.At, off.Bar, off.Whole);
    if (off.Late * off.Late > off.Bar || d.Edges.SlipRun != 0)
        FollowSlip(d.Edges, off.Late, off.At, off.Bar, off.Whole);
}

// Plain: inside the bytes, with the grid followed as usual and no trace, as
// in nearly all of a tape's body; the steps for the rest then fall away, and
// a change off the grid is left aside in `off`, for the caller to follow
// once the unit is handed on: then the loop over units calls nothing.
template <bool Plain>
float Steer(Decoder& d, float raw, OffGrid& off)
{
    EdgeFinder& e = d.Edges;
    const float value = raw - e.UnitZero;
    e.UnitZero += (raw - e.UnitZero) * ZeroFollow;
    // The first unit after a lock has a last value of 0, so no change before it.
    const float last = e.LastValue;
    const float lastRaw = e.LastRaw;
    e.LastValue = value;
    e.LastRaw = raw;
    const float difference = lastRaw - raw;
    const float swing = std::fabs(difference);
    const bool changed = last * value < 0;
    if (!Plain && e.Swing == 0 && changed) {
        e.Swing = e.LocalSwing = swing;
        e.InverseSwing = e.InverseLocalSwing = 1 / swing;
    }
    // The usual swing stands for this one's, which spares a division.
    // Half a unit either side: the last unit's middle was this one's start
    // less half a unit, but for the little the grid moved meanwhile.
    const double half = e.Unit / 2;
    const double boundary = e.UnitStart;
    const double middle = Integral<Plain>(e, boundary + half);
    const double around = middle - e.IntegralAtMiddle;
    // The span before the boundary is half a unit but where the grid was moved
    // by much, as while it follows a slip.
    const double before = boundary - e.MiddleAt;
    e.IntegralAtMiddle = middle;
    e.MiddleAt = boundary + half;
    // Only a change of level tells where the grid lies; which units change is
    // random, but the branch on it is one, and what it spares is much.
    // The grid is steered by how late the change is against the swing
    // around it; a jump and a slip are told by how late against the usual,
    // as a break's own weak changes would move the swing around at once.
    double late = 0, steer = 0;
    bool counts = false;
    if (changed) {
        const double off = around - before * lastRaw - half * raw;
        late = off * Towards(difference > 0, e.InverseSwing);
        steer = off * Towards(difference > 0, e.InverseLocalSwing);
        counts = swing >= MinSwing * e.LocalSwing && std::fabs(steer) <= MaxPhaseError * e.Unit;
        if (counts && swing >= MinSwing * e.Swing)
            e.Swing += (swing - e.Swing) * SwingFollow;
        // Inside bytes every change of sign is one of level, so the swing
        // around follows each; elsewhere, or while the signal is lost, only
        // up, as noise there would take it down to its own.
        const bool reading = Plain || ((d.Framer.Now == Section::Header || d.Framer.Now == Section::Body ||
                                        d.Framer.Now == Section::Pilot) && !e.HoldSpeed && !e.PullIn);
        if ((reading || swing > e.LocalSwing) && swing >= LeastLocalSwing * e.Swing) {
            e.LocalSwing = std::min(e.LocalSwing + (swing - e.LocalSwing) * LocalSwingFollow, e.Swing);
            e.InverseLocalSwing = 1 / e.LocalSwing;
        }
    }
    e.InverseSwing *= 2 - e.Swing * e.InverseSwing;
    // The grid is moved by the change found a unit earlier: the next unit's
    // sums then need not wait for this one's, and the loop hardly notices.
    e.GridPoint += (!Plain && e.PullIn ? PullInGain : PhaseGain) * e.PendingLate;
    // std::clamp as two instructions.
    e.Unit = std::min(std::max(e.Unit + (!Plain && e.HoldSpeed ? 0 : SpeedGain) * e.PendingLate, e.LeastUnit), e.MostUnit);
    // A Newton step: the unit changes too little at a time to need a division.
    e.InverseUnit *= 2 - e.Unit * e.InverseUnit;
    e.PendingLate = counts ? steer : 0;
    if (!changed)
        return value;
    // Squares spare a root: the slip's bar, and the grid's jitter, learnt from
    // changes clipped at twice the deviation the bar stands for, so that a
    // slip's own changes hardly raise it.
    const double least = SlipError * e.Unit;
    const double bar = std::max(least * least, SlipDeviations * SlipDeviations * e.LateVariance);
    const double square = late * late;
    if (counts)
        e.LateVariance += (std::min(square, bar * (4 / (SlipDeviations * SlipDeviations))) - e.LateVariance) * JitterFollow;
    // Only bytes are read on a grid that must follow a slip; before them the
    // grid locks afresh on each pilot.
    const bool bytes = Plain || d.Framer.Now == Section::Header || d.Framer.Now == Section::Body;
    // Whether a unit beside the change is at the tape's own level: only a
    // change off the grid asks.
    const auto whole = [&] { return std::max(std::fabs(last), std::fabs(value)) * 2 >= SlipLevel * e.Swing; };
    if (Plain) {
        if (swing < SlipSwing * e.Swing)
            return value;
        // On the grid, and no run followed: FollowJump's first step, here.
        if (square <= bar && e.SlipRun == 0) {
            e.JumpRun = 0;
            e.OnGridAt = boundary;
            e.OnGridLate = late;
        } else
            off = OffGrid{true, late, boundary, bar, whole()};
        return value;
    }
    if (bytes && !e.HoldSpeed && !e.PullIn && swing >= SlipSwing * e.Swing)
        FollowJump(d, late, boundary, bar, whole());
    if (bytes && (square > bar || e.SlipRun != 0) && swing >= SlipSwing * e.Swing)
        FollowSlip(e, late, boundary, bar, whole());
    // A change of level ends the half-cycle the units before it made up; it
    // lies where it was measured, or on the grid.
    if (!Plain && d.Trace.Sink != nullptr) {
        const double at = boundary + e.PendingLate;
        MeasureHalf(d, e.HalfStart, at - e.HalfStart, last > 0);
        e.HalfStart = at;
    }
    return value;
}

void SearchPhase(EdgeFinder& e)
{
    const double last = e.UnitStart - e.Unit;
    const double first = last - SearchUnits * e.Unit - e.Unit;
    if (first < static_cast<double>(e.SampleIndex) - SignalHistory + 1 || first < 0)
        return;
    double here = 0, best = 0, shift = 0;
    for (int k = -SearchSteps; k <= SearchSteps; ++k) {
        const double by = k * e.Unit / (2 * SearchSteps);
        double energy = 0, before = Integral(e, last - SearchUnits * e.Unit + by);
        for (unsigned u = SearchUnits; u-- > 0;) {
            const double after = Integral(e, last - u * e.Unit + by);
            energy += (after - before) * (after - before);
            before = after;
        }
        here = k == 0 ? energy : here;
        if (energy > best) {
            best = energy;
            shift = by;
        }
    }
    if (best > SearchGain * here) {
        e.GridPoint += shift;
        e.PendingLate = 0;
    }
}

// The unit that ends at the grid point, [start, end), read and the grid
// steered by it; `available` is where the samples taken so far end.
template <bool Plain>
float NextUnit(Decoder& d, double available, double& start, double& end, OffGrid& off)
{
    EdgeFinder& e = d.Edges;
    start = e.UnitStart;
    end = e.GridPoint;
    // Plain units all end before `available`, so they are whole.
    const bool whole = Plain || end <= available;
    // A unit starts where the last one ended, so its integral there is known.
    const double from = e.IntegralAtStart;
    const double to = Integral<Plain>(e, Plain ? end : std::min(end, available));
    e.IntegralAtStart = to;
    const auto raw = static_cast<float>(whole ? (to - from) * e.InverseUnit : (to - from) / (end - start));
    e.GridPoint = end + e.Unit;
    const float value = Steer<Plain>(d, raw, off);
    e.UnitStart = end;
    if (!Plain && e.PullIn && ++e.PullInUnits % SearchEvery == 0)
        SearchPhase(e);
    return value;
}

// Hands the framer every unit that ends before `until`, steering the grid by each.
void EmitUnits(Decoder& d, double until)
{
    EdgeFinder& e = d.Edges;
    ByteFramer& f = d.Framer;
    const double available = static_cast<double>(e.SampleIndex) - 0.5;
    while (e.Locked && e.GridPoint <= until) {
        double start, end;
        // Inside a body byte, with the grid followed as usual, the units
        // before the frame's last only wait for it, as GiveUnit keeps them;
        // nothing they do changes that. At the recording's end the last may
        // be cut short. A unit ends at least most of a unit after it starts
        // (a change moves the grid by a fraction of one), so where the grid
        // lies after the recording's start, its units do. The usual swing,
        // once found, only ever moves a little towards a swing at least half
        // its size, so it is never found again.
        if (f.Now == Section::Body && !e.HoldSpeed && !e.PullIn && d.Trace.Sink == nullptr &&
            f.UnitCount + 1 < f.NextFrame + UnitsPerByte && until <= available && e.UnitStart >= 0 &&
            e.GridPoint >= 0 && e.Swing > 0) {
            OffGrid off{};
            for (std::uint64_t waiting = f.NextFrame + UnitsPerByte - 1 - f.UnitCount;
                 waiting > 0 && e.GridPoint <= until && !off.Found; --waiting) {
                const float value = NextUnit<true>(d, available, start, end, off);
                f.Units[f.UnitCount++ % UnitHistory] = UnitValue{value, start, end};
            }
            if (off.Found)
                FollowOffGrid(d, off);
            continue;
        }
        OffGrid unused{};
        const float value = NextUnit<false>(d, available, start, end, unused);
        GiveUnit(d, value, start, end);
    }
}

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

// The mean of each k input samples. The usual factors and strides get loops
// of their own, which the compiler unrolls and vectorizes.
// Sums of samples: exact integers for 16-bit ones, floats for the rest.
template <typename Sample>
using SumOf = std::conditional_t<std::is_integral_v<Sample>, std::int32_t, float>;

// A float sample that is not a number, infinite or far out of range makes its
// working sample not a number, which the decoder takes as lost signal.
inline std::int32_t Sane(std::int16_t sample)
{
    return sample;
}

inline float Sane(float sample)
{
    return std::fabs(sample) <= LargestSample ? sample : std::numeric_limits<float>::quiet_NaN();
}

template <unsigned K, std::size_t Stride, typename Sample>
void DecimateBy(const Sample* in, float* out, std::size_t count, float scale)
{
    for (std::size_t j = 0; j < count; ++j) {
        SumOf<Sample> sum = 0;
        for (unsigned t = 0; t < K; ++t)
            sum += Sane(in[(j * K + t) * Stride]);
        out[j] = static_cast<float>(sum) * scale;
    }
}

template <std::size_t Stride, typename Sample>
bool DecimateWithStride(const Sample* in, float* out, std::size_t count, unsigned k, float scale)
{
    switch (k) {
    case 1:
        DecimateBy<1, Stride>(in, out, count, scale);
        return true;
    case 2:
        DecimateBy<2, Stride>(in, out, count, scale);
        return true;
    case 4:
        DecimateBy<4, Stride>(in, out, count, scale);
        return true;
    case 5:
        DecimateBy<5, Stride>(in, out, count, scale);
        return true;
    case 6:
        DecimateBy<6, Stride>(in, out, count, scale);
        return true;
    }
    return false;
}

// One channel of 16-bit samples, two or four to a working sample, as 22.05,
// 44.1 and 48 kHz recordings give: SSE2 sums eight neighbouring pairs in one
// instruction. The sums are whole numbers well within a float's 24 bits, so
// they come out exactly as they add up one by one. False where it does not apply.
bool DecimatePairs([[maybe_unused]] const std::int16_t* in, [[maybe_unused]] float* out, [[maybe_unused]] std::size_t count,
                   [[maybe_unused]] unsigned k, [[maybe_unused]] std::size_t stride, [[maybe_unused]] float scale)
{
#if defined(__SSE2__)
    if (stride != 1 || (k != 2 && k != 4))
        return false;
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 scales = _mm_set1_ps(scale);
    constexpr std::size_t Out = 4;  // working samples a step
    std::size_t j = 0;
    for (; j + Out <= count; j += Out) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * k));
        __m128i sums = _mm_madd_epi16(first, ones);
        if (k == 4) {
            const __m128i second = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * k + 8)), ones);
            // The even pairs and the odd ones of the sixteen samples, side by side.
            const __m128 a = _mm_castsi128_ps(sums), b = _mm_castsi128_ps(second);
            sums = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                 _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
        _mm_storeu_ps(out + j, _mm_mul_ps(_mm_cvtepi32_ps(sums), scales));
    }
    for (; j < count; ++j) {
        std::int32_t sum = 0;
        for (unsigned t = 0; t < k; ++t)
            sum += in[j * k + t];
        out[j] = static_cast<float>(sum) * scale;
    }
    return true;
#else
    return false;
#endif
}

bool DecimatePairs(const float*, float*, std::size_t, unsigned, std::size_t, float)
{
    return false;
}

// The mean of each k input samples, times scale. The usual factors and
// strides get loops of their own, which the compiler unrolls.
template <typename Sample>
void Decimate(const Sample* in, float* out, std::size_t count, unsigned k, std::size_t stride, float scale)
{
    if (DecimatePairs(in, out, count, k, stride, scale))
        return;
    if (stride == 1 ? DecimateWithStride<1>(in, out, count, k, scale)
                    : stride == 2 && DecimateWithStride<2>(in, out, count, k, scale))
        return;
    for (std::size_t j = 0; j < count; ++j) {
        SumOf<Sample> sum = 0;
        for (unsigned t = 0; t < k; ++t)
            sum += Sane(in[(j * k + t) * stride]);
        out[j] = static_cast<float>(sum) * scale;
    }
}

// Sums and maxima are taken in lanes, which the compiler runs side by side.
constexpr unsigned Lanes = 8;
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

// A block of working samples: its DC taken away, then the grid followed, or
// level changes looked for while there is none.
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

// A click (a scratch, static, a glitch of the sound card) is a sample or two
// far off the line its neighbours give, further than any change of level the
// tape's square wave makes between two samples, which is at most its level:
// such samples are noted, so that no byte read across them counts as clean.
// The level is the block's, or the last block's, whichever is higher: a block where the signal comes back after a
// dropout holds little of it. Each sample is judged once the one after it is
// there, so the block's last waits for the next.
void FindClicks(Decoder& d, const float* w, unsigned count)
{
    EdgeFinder& e = d.Edges;
    if (count == 0)
        return;
    // The samples' mean size and its spread, in lanes that do not wait on
    // each other; then whether any of those with both neighbours in the block
    // lies further off their line than the square wave ever does, by the
    // furthest, which a maximum finds in any order.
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
    // The samples inside a level, with both neighbours at it, lie off their
    // line by the noise alone.
    Quad offs = {}, spreads = {};
    QuadBits insides = {};
    unsigned k = 1;
    for (; k + QuadLanes < count; k += QuadLanes) {
        const Quad before = LoadQuad(w + k - 1), here = LoadQuad(w + k), after = LoadQuad(w + k + 1);
        const Quad off = Magnitude(here - (before + after) * 0.5f);
        offs = off > offs ? off : offs;
        const QuadBits inside = (before * here > 0.0f) & (here * after > 0.0f);
        spreads += (Quad)((QuadBits)off & inside);
        insides -= inside;
    }
    float furthest = 0, spread = 0;
    unsigned inside = 0;
    for (; k + 1 < count; ++k) {
        const float off = std::fabs(w[k] - (w[k - 1] + w[k + 1]) * 0.5f);
        furthest = std::max(furthest, off);
        const bool level = w[k - 1] * w[k] > 0 && w[k] * w[k + 1] > 0;
        spread += level ? off : 0.0f;
        inside += level;
    }
    for (unsigned lane = 0; lane < QuadLanes; ++lane) {
        furthest = std::max(furthest, offs[lane]);
        spread += spreads[lane];
        inside += static_cast<unsigned>(insides[lane]);
    }
    const float mean = sum / static_cast<float>(count);
    const float plateau = mean + PlateauSpread * std::sqrt(std::max(0.0f, square / static_cast<float>(count) - mean * mean));
    // The square wave's own samples lie off their neighbours' line by its
    // level at most; noise spreads them further, by about as much as the
    // mean distance of those inside a level. A click lies beyond both, and
    // never nearer than a share past the tape's level, which a block where
    // the signal comes back after silence holds too little of.
    const float bar = mean + SpreadRatio * spread / static_cast<float>(std::max(1u, inside));
    const float limit = std::max({std::min(bar, ClickRatio * plateau), std::min(e.Bar, ClickRatio * e.Plateau),
                                  ClickFloor * d.Framer.Amplitude});
    e.Plateau = plateau;
    e.Bar = bar;
    const float before = e.Kept[0], last = e.Kept[1];
    const bool started = e.SampleIndex >= 2;
    e.Kept[0] = count >= 2 ? w[count - 2] : last;
    e.Kept[1] = w[count - 1];
    const float edgeLast = std::fabs(last - (before + w[0]) / 2);
    const float edgeFirst = count >= 2 ? std::fabs(w[0] - (last + w[1]) / 2) : 0.0f;
    if (furthest <= limit && (!started || (edgeLast <= limit && edgeFirst <= limit)))
        return;
    std::deque<BadSpan>& spans = d.Framer.Clicks;
    const double first = static_cast<double>(e.SampleIndex);
    auto note = [&](double t) {
        if (!spans.empty() && spans.back().End >= t - 1)
            spans.back().End = t + 1;
        else
            spans.push_back(BadSpan{t, t + 1});
    };
    if (started && edgeLast > limit)
        note(first - 1);
    if (started && edgeFirst > limit)
        note(first);
    for (unsigned k = 1; k + 1 < count; ++k)
        if (std::fabs(w[k] - (w[k - 1] + w[k + 1]) / 2) > limit)
            note(first + k);
}

void ProcessBlock(Decoder& d, const float* given, unsigned count)
{
    EdgeFinder& e = d.Edges;
    // What lies further back than any unit still read is of no more use.
    std::deque<BadSpan>& spans = d.Framer.BadSamples;
    while (!spans.empty() && spans.front().End < static_cast<double>(e.SampleIndex) - SignalHistory)
        spans.pop_front();
    for (std::deque<BadSpan>* marks : {&d.Framer.Clicks, &d.Framer.Jumps})
        while (!marks->empty() && marks->front().End < static_cast<double>(e.SampleIndex) - SignalHistory)
            marks->pop_front();
    bool bad = false;
    float total = BlockSum(given, count, bad);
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
        const float step = (dc - e.Zero) / static_cast<float>(count);
        for (unsigned i = 0; i < count; ++i)
            w[i] = block[i] - (e.Zero + step * static_cast<float>(i + 1));
    } else {
        for (unsigned i = 0; i < count; ++i)
            w[i] = block[i] - dc;
    }
    e.Zero = dc;
    FindClicks(d, w, count);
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

float SignalMean(const EdgeFinder& e, double start, double end)
{
    return end > start ? static_cast<float>((Integral(e, end) - Integral(e, start)) / (end - start)) : 0.0f;
}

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

void UnlockGrid(EdgeFinder& e)
{
    e.Locked = false;
    e.HalfCount = 0;
}

void UndoRecentSlip(EdgeFinder& e, double since)
{
    if (e.SlipBase == 0 || e.SlipTaken < since)
        return;
    e.Unit = e.SlipBase;
    e.SlipBase = 0;
    e.InverseUnit = 1 / e.Unit;
    e.SlipGrowth = 0;
}

namespace {

// Averages count input samples into out, a working sample for every Factor
// of them; `unit` is what an input sample of 1 is worth. Returns how many
// working samples were written.
template <typename Sample>
std::size_t Average(Averager& a, const Sample* samples, std::size_t count, std::size_t stride, float unit, float* out)
{
    const unsigned k = a.Factor;
    const float scale = unit / static_cast<float>(k);
    std::size_t i = 0, written = 0;
    // Finish the working sample begun in the last call, then whole ones, then begin the next.
    if (a.Pending > 0) {
        for (; i < count && a.Pending < k; ++i, ++a.Pending)
            a.PendingSum += static_cast<float>(Sane(samples[i * stride]));
        if (a.Pending < k)
            return 0;
        out[written++] = a.PendingSum * scale;
        a.Pending = 0;
        a.PendingSum = 0;
    }
    const std::size_t whole = (count - i) / k;
    Decimate(samples + i * stride, out + written, whole, k, stride, scale);
    written += whole;
    for (i += whole * k; i < count; ++i, ++a.Pending)
        a.PendingSum += static_cast<float>(Sane(samples[i * stride]));
    return written;
}


}  // namespace

Averager StartAverager(double rate)
{
    return Averager{std::max(1u, static_cast<unsigned>(rate / WorkingRate + 0.01)), 0, 0};
}

std::size_t AverageDown(Averager& a, const float* samples, std::size_t count, std::size_t stride, float* out)
{
    return Average(a, samples, count, stride, 1.0f, out);
}

std::size_t AverageDown(Averager& a, const std::int16_t* samples, std::size_t count, std::size_t stride, float* out)
{
    return Average(a, samples, count, stride, 1.0f / 32768, out);
}

void FeedWorking(Decoder& d, const float* working, std::size_t count)
{
    EdgeFinder& e = d.Edges;
    for (std::size_t at = 0; at < count;) {
        // Whole blocks are taken where they are; only the ends are gathered.
        if (e.BlockFill == 0 && count - at >= EdgeBlock) {
            ProcessBlock(d, working + at, EdgeBlock);
            at += EdgeBlock;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(count - at, EdgeBlock - e.BlockFill);
        std::copy(working + at, working + at + n, e.Block + e.BlockFill);
        e.BlockFill += static_cast<unsigned>(n);
        at += n;
        if (e.BlockFill == EdgeBlock) {
            e.BlockFill = 0;
            ProcessBlock(d, e.Block, EdgeBlock);
        }
    }
}

void FlushEdges(Decoder& d)
{
    EdgeFinder& e = d.Edges;
    if (e.BlockFill > 0) {
        const unsigned count = e.BlockFill;
        e.BlockFill = 0;
        ProcessBlock(d, e.Block, count);
    }
    // The recording may stop inside a unit: the last one counts when most of it is there.
    EmitUnits(d, static_cast<double>(e.SampleIndex) + (1 - LastUnitShare) * e.Unit);
}
