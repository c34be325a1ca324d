// SPDX-License-Identifier: MIT
// The grid of units the signal's level changes lie on: locked by a run of
// equal half-cycles, a pilot tone, then kept in step by the units themselves:
// where a unit's level differs from the one before, the signal's mean across
// their boundary tells how far off the grid the change really was. That costs
// a few sums a unit, not a test a sample. A unit's value is the mean of the
// signal over it, the filter for a square wave in white noise. Steps in the
// speed (a capstan's slip) and jumps in the timing (a splice, samples lost or
// played twice) are followed here; where the signal is lost, the phase and
// speed are looked for again (lost_grid.cpp). The loop over units, EmitUnits
// to Integral, stays in this one file and internal.h, so that the compiler
// inlines it whole.
#include <algorithm>
#include <cmath>
#include <limits>

#include "decode/internal.h"

namespace {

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
// While the signal is lost, the phase and the speed are looked for again
// every few units (SearchPhase).
constexpr unsigned SearchEvery = 8;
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
// Of a unit every unit: less is the loop's own to follow, as the late and
// early changes a deck's ringing gives some patterns; a capstan slips 5 % and more.
constexpr double SlipLeast = 0.035;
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
// The local zero follows the units' mean over some eight of them.
constexpr float ZeroFollow = 1.0f / 8;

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

}  // namespace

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

namespace {

// Whether the last frame read was at the tape's level, not where it comes
// back from a dip.
inline bool Steady(const Decoder& d)
{
    return d.Framer.LastLevel >= SteadyLevel * d.Framer.Amplitude;
}

// Noise and a neighbour's echo put changes off the grid either way, a splice
// by one amount; where the speed stepped (a capstan slipped), each change in
// a row lies further off on one side than the last, by the step's share of a
// unit every unit, and the loop at its usual gains would lose the grid within
// a few units. Such a run sets the unit length by its growth and the phase by
// its last change at once.
void FollowSlip(Decoder& d, double late, double at, double bar, bool whole)
{
    EdgeFinder& e = d.Edges;
    // While the signal is lost, or the grid pulled in after it came back, the
    // speed is not chased after noise.
    // Nor while the level comes back from a dip, as the changes wander off
    // the grid there.
    const int side = e.HoldSpeed || e.PullIn || !Steady(d) || late * late <= bar ? 0 : late > 0 ? 1 : -1;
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
        // off the grid as it rises.
        const bool sudden = whole && Steady(d) && 4 * e.OnGridLate * e.OnGridLate <= bar;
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
// A change's direction as a sign, looked up: a branch on it, up and down by
// turns, would often be missed.
constexpr double Towards[2] = {-1, 1};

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
        FollowSlip(d, off.Late, off.At, off.Bar, off.Whole);
}

// Plain: inside the bytes, with the grid followed as usual and no trace, as
// in nearly all of a tape's body; the steps for the rest then fall away, and
// a change off the grid is left aside in `off`, for the caller to follow
// once the unit is handed on: then the loop over units calls nothing. The
// grid `e` is the edge finder, or where Plain, the loop's copy of it.
template <bool Plain, typename Grid>
float Steer(Decoder& d, Grid& e, float raw, OffGrid& off)
{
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
    // Only bytes are read on a grid that must follow a slip; before them the
    // grid locks afresh on each pilot.
    const bool bytes = Plain || d.Framer.Now == Section::Header || d.Framer.Now == Section::Body;
    double late = 0, steer = 0;
    bool counts = false;
    if (changed) {
        const double off = around - before * lastRaw - half * raw;
        const double toward = off * Towards[difference > 0];
        late = toward * e.InverseSwing;
        steer = toward * e.InverseLocalSwing;
        counts = swing >= MinSwing * e.LocalSwing && std::fabs(steer) <= MaxPhaseError * e.Unit;
        if (counts && swing >= MinSwing * e.Swing)
            e.Swing += (swing - e.Swing) * SwingFollow;
        // Inside bytes every change of sign is one of level, so the swing
        // around follows each; elsewhere, or while the signal is lost, only
        // up, as noise there would take it down to its own.
        const bool reading = Plain || ((bytes || d.Framer.Now == Section::Pilot) && !e.HoldSpeed && !e.PullIn);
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
    // Whether a unit beside the change is at the tape's own level: only a
    // change off the grid asks.
    const auto whole = [&] { return std::max(std::fabs(last), std::fabs(value)) * 2 >= SlipLevel * e.Swing; };
    if constexpr (Plain) {
        if (swing < SlipSwing * e.Swing)
            return value;
        // On the grid, and no run followed: FollowJump's first step, here,
        // on the edge finder itself, as the loop only writes it.
        if (square <= bar && e.SlipRun == 0) {
            d.Edges.JumpRun = 0;
            d.Edges.OnGridAt = boundary;
            d.Edges.OnGridLate = late;
        } else
            off = OffGrid{true, late, boundary, bar, whole()};
    } else {
        if (bytes && !e.HoldSpeed && !e.PullIn && swing >= SlipSwing * e.Swing)
            FollowJump(d, late, boundary, bar, whole());
        if (bytes && (square > bar || e.SlipRun != 0) && swing >= SlipSwing * e.Swing)
            FollowSlip(d, late, boundary, bar, whole());
        // A change of level ends the half-cycle the units before it made up; it
        // lies where it was measured, or on the grid.
        if (d.Trace.Sink != nullptr) {
            const double at = boundary + e.PendingLate;
            MeasureHalf(d, e.HalfStart, at - e.HalfStart, last > 0);
            e.HalfStart = at;
        }
    }
    return value;
}

// The unit that ends at the grid point, [start, end), read and the grid
// steered by it; `available` is where the samples taken so far end.
template <bool Plain, typename Grid>
float NextUnit(Decoder& d, Grid& e, double available, double& start, double& end, OffGrid& off)
{
    start = e.UnitStart;
    end = e.GridPoint;
    // Plain units all end before `available`, so they are whole.
    const bool whole = Plain || end <= available;
    // A unit starts where the last one ended, so its integral there is known.
    const double from = e.IntegralAtStart;
    double to;
    if constexpr (Plain)
        to = Integral<Plain>(e, end);
    else
        // Cut short where the recording ends: the mean of the samples it has,
        // whose integral is the sum of all so far.
        to = whole ? Integral<Plain>(e, end) : e.Running;
    e.IntegralAtStart = to;
    const auto raw = static_cast<float>(whole ? (to - from) * e.InverseUnit : (to - from) / std::max(available - start, 1.0));
    e.GridPoint = end + e.Unit;
    const float value = Steer<Plain>(d, e, raw, off);
    e.UnitStart = end;
    if constexpr (!Plain) {
        if (e.PullIn && ++e.PullInUnits % SearchEvery == 0)
            SearchPhase(e);
    }
    return value;
}

// What the loop over a byte's units reads and changes of the grid, taken out
// of the edge finder while it runs: the compiler then keeps it in registers,
// where it would store and load each of it every unit, as the units' own
// stores might land anywhere in the decoder.
struct PlainGrid {
    const double* Cumulative;
    const float* Signal;
    bool HoldSpeed, PullIn;
    double Unit, InverseUnit, LeastUnit, MostUnit;
    double GridPoint, UnitStart;
    double IntegralAtStart, IntegralAtMiddle, MiddleAt;
    float LastValue, LastRaw, UnitZero;
    float Swing, InverseSwing, LocalSwing, InverseLocalSwing;
    double PendingLate, LateVariance;
    int SlipRun;
};

// Every field of PlainGrid but the signal's, from one to the other, either way.
template <typename To, typename From>
void CopyGrid(To& to, const From& from)
{
    to.HoldSpeed = from.HoldSpeed;
    to.PullIn = from.PullIn;
    to.Unit = from.Unit;
    to.InverseUnit = from.InverseUnit;
    to.LeastUnit = from.LeastUnit;
    to.MostUnit = from.MostUnit;
    to.GridPoint = from.GridPoint;
    to.UnitStart = from.UnitStart;
    to.IntegralAtStart = from.IntegralAtStart;
    to.IntegralAtMiddle = from.IntegralAtMiddle;
    to.MiddleAt = from.MiddleAt;
    to.LastValue = from.LastValue;
    to.LastRaw = from.LastRaw;
    to.UnitZero = from.UnitZero;
    to.Swing = from.Swing;
    to.InverseSwing = from.InverseSwing;
    to.LocalSwing = from.LocalSwing;
    to.InverseLocalSwing = from.InverseLocalSwing;
    to.PendingLate = from.PendingLate;
    to.LateVariance = from.LateVariance;
    to.SlipRun = from.SlipRun;
}

}  // namespace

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
        // nothing they do changes that. The last is read as they are and then
        // handed on, once the grid has followed what it found. At the
        // recording's end a unit may be cut short. A unit ends at least most of a unit after it starts
        // (a change moves the grid by a fraction of one), so where the grid
        // lies after the recording's start, its units do. The usual swing,
        // once found, only ever moves a little towards a swing at least half
        // its size, so it is never found again.
        if (f.Now == Section::Body && !e.HoldSpeed && !e.PullIn && d.Trace.Sink == nullptr &&
            f.UnitCount < f.NextFrame + UnitsPerByte && until <= available && e.UnitStart >= 0 &&
            e.GridPoint >= 0 && e.Swing > 0) {
            OffGrid off{};
            PlainGrid g;
            g.Cumulative = e.Cumulative;
            g.Signal = e.Signal;
            CopyGrid(g, e);
            const std::uint64_t last = f.NextFrame + UnitsPerByte - 1;
            bool ends = false;
            float value = 0;
            while (g.GridPoint <= until && !off.Found) {
                value = NextUnit<true>(d, g, available, start, end, off);
                if (f.UnitCount == last) {
                    ends = true;
                    break;
                }
                f.Units[f.UnitCount++ % UnitHistory] = UnitValue{value, start, end};
            }
            CopyGrid(e, g);
            if (off.Found)
                FollowOffGrid(d, off);
            if (ends)
                GiveUnit(d, value, start, end);
            continue;
        }
        OffGrid unused{};
        const float value = NextUnit<false>(d, e, available, start, end, unused);
        GiveUnit(d, value, start, end);
    }
}

void UnlockGrid(EdgeFinder& e)
{
    e.Locked = false;
    e.HalfCount = 0;
}

void SetGridMode(EdgeFinder& e, GridMode mode)
{
    e.HoldSpeed = mode == GridMode::Search;
    e.PullIn = mode != GridMode::Follow;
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
