// SPDX-License-Identifier: MIT
// The byte grid after the header: where the signal was lost, where it came
// back and whether it came back on the grid, where the grid's timing broke,
// and where a loss ends a tape or another recording begins over it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "decode/framer.h"

namespace {

// A pilot that begins within this many units after a tape's last byte is
// another recording begun over it, not the next tape after a pause.
constexpr unsigned NewRecordingUnits = 2 * UnitsPerByte;

// Changes of level in a loss, beyond which it was noise or a signal too
// damaged to read, never the quiet after a tape's end.
constexpr unsigned LossChangesLimit = 2 * UnitsPerByte;

// A lost signal is looked for this long, in the recording's time; a body byte
// found again is placed by the time elapsed since the last clean one.
constexpr double LongestLossSeconds = 1.0;

// Where the signal was gone, the grid ran on by itself and looked for its
// phase again, and wow and flutter moved the changes meanwhile further than
// the speeds before and after tell: a frame found again lies on the grid
// within this many units.
constexpr double DropoutSlack = 1;
// The signal counts as gone where its power over the loss fell below this
// share of the last clean frame's: 6 dB down, as in a dropout or a dip.
constexpr double GoneShare = 0.25;

// How far off the byte grid a frame found again may lie beyond the grid's
// jitter and the change of speed seen across the loss: a share of the time
// lost, for the speed's drift.
constexpr double SpeedSlack = 0.002;

// A jump in the grid's timing that no jitter makes: this many units at
// least, and this many times the usual spread of the measure.
constexpr double LeastJump = 0.6;
constexpr double JumpDeviations = 6;
constexpr double TimingFollow = 1.0 / 64;
constexpr double JitterDeviations = 5;

// Where the timing broke (a splice, samples a sound card dropped or played
// twice), the bytes after it are the tape's, but how many were lost or added
// is not known: from the break on, every byte is damaged.
void BreakTiming(ByteFramer& f, std::uint32_t offset, double start)
{
    if (f.Timing.Broken && f.Timing.BreakOffset <= offset)
        return;
    f.Timing.Broken = true;
    f.Timing.BreakOffset = offset;
    f.Timing.BreakStart = start;
}

// The jump watch measures a jump against the frame this many before the
// newest three, once a frame after them is there.
constexpr unsigned Measured = TimedFrames - 4;

// Whether the clean frames just before a loss, which the watch has had no
// frame after to judge, already show a jump in the timing against the one
// it would measure them from.
bool UnjudgedJump(const ByteFramer& f, double unit)
{
    const FrameTiming* const t = f.Timing.Frames;
    if (f.Timing.Count < TimedFrames - Measured || t[TimedFrames - 1].Offset != f.LastGoodOffset)
        return false;
    const double limit = std::max(LeastJump, JumpDeviations * std::sqrt(f.Timing.Variance));
    double jump = 0;
    for (unsigned k = Measured + 1; k < TimedFrames; ++k) {
        jump += (t[k].Length - t[Measured].Length) / unit;
        if (std::fabs(jump) > limit)
            return true;
    }
    return false;
}

}  // namespace

void FirstDoubted(const ByteFramer& f, unsigned frames, std::uint32_t& offset, double& start)
{
    offset = f.LastGoodOffset;
    start = UnitAt(f, f.LastGoodFirst).Start;
    // The clean frames timed, the last of them the last clean one.
    const FrameTiming* const t = f.Timing.Frames;
    if (t[TimedFrames - 1].Offset != offset)
        return;
    for (unsigned k = 1; k < frames && k < f.Timing.Count && t[TimedFrames - 1 - k].Offset + 1 == offset; ++k) {
        offset = t[TimedFrames - 1 - k].Offset;
        start = t[TimedFrames - 1 - k].Start;
    }
}

namespace {

// The mean square of the working signal over [start, end), where its
// samples are still kept; -1 where they are not.
double PowerOver(const EdgeFinder& e, double start, double end)
{
    double spread = 0;
    if (!SignalSpread(e, start, end, spread))
        return -1;
    const double mean = SignalMean(e, start, end);
    return spread / (end - start) + mean * mean;
}

// Whether the signal was gone for half a byte and more in the loss up to
// `until`, its power far below the last clean frame's, as in a dropout or a
// dip, rather than staying while the grid lost its changes, as at a break;
// so it counts where the samples are no longer kept.
bool SignalGone(const Decoder& d, double until)
{
    const ByteFramer& f = d.Framer;
    if (until - f.SectionStart < UnitsPerByte / 2 * d.Edges.Unit)
        return false;
    const double lost = PowerOver(d.Edges, f.SectionStart, until);
    const double clean = PowerOver(d.Edges, UnitAt(f, f.LastGoodFirst).Start, f.LastGoodEnd);
    return lost < 0 || clean < 0 || lost < GoneShare * clean;
}

// The timing broke in the loss: the frames before it may have straddled the
// break and read clean; where the frames just before show a jump the watch
// had no frames after to see, the break lies there; and where a loss just
// before ended on the grid but few frames bore it out, its frames may have
// been a misreading of this one. `lost`, where known, is how many frames the
// one found again lies after the last clean one.
void BreakAtLoss(const Decoder& d, ByteFramer& f, double lost = 0)
{
    if (UnjudgedJump(f, d.Edges.Unit))
        BreakTiming(f, f.Timing.Frames[0].Offset, f.Timing.Frames[0].Start);
    if (ResyncUnconfirmed(f))
        BreakTiming(f, f.Timing.ResyncFrom, f.Timing.ResyncStart);
    else {
        const long shift = std::lround(lost * UnitsPerByte) % static_cast<long>(UnitsPerByte);
        const bool slots = shift != 0 && shift % static_cast<long>(UnitsPerBit) == 0;
        std::uint32_t offset = 0;
        double start = 0;
        FirstDoubted(f, slots ? FramesDoubted : 1, offset, start);
        BreakTiming(f, std::max(BodyImageOffset, offset), start);
    }
}

// Where another recording's pilot began, followed back from its run through
// the tape's last bytes: a byte's start or a 0 bit holds its level twice
// within a few units, while the grid's slipping onto the new recording's
// changes breaks the alternation once.
std::uint64_t PilotBegan(const ByteFramer& f)
{
    constexpr unsigned MissSpacing = 8;
    const std::uint64_t earliest = std::max(f.SessionStart, f.LastGoodFirst - std::min<std::uint64_t>(f.LastGoodFirst, UnitsPerByte));
    const float strong = StrongUnit * f.Amplitude;
    std::uint64_t s = f.RunStart;
    std::uint64_t miss = 0;
    bool missed = false;
    while (s > earliest + 1 && f.UnitCount - s < UnitHistory) {
        if (UnitAt(f, s - 1).Value * UnitAt(f, s).Value > 0 || std::fabs(UnitAt(f, s - 1).Value) < strong) {
            if (missed && miss < s + MissSpacing)
                break;
            missed = true;
            miss = s;
        }
        --s;
    }
    return s;
}

// Where the signal came back on the grid, the frames on it before the one
// found again, back to the last clean one, may hold bytes too: a dip deep
// enough to lose the grid's track of the bytes may leave them readable. Those
// that read clean, one after another back from `first`, nearest first; none
// unless the units between the last clean frame and this one are a whole
// number of bytes, those missing and one, as where the grid ran through the
// loss unbroken (a splice a little off a whole number of bytes, in a worn
// deck's jitter, may pass for on the grid by the time elapsed, never by the
// units).
std::vector<Frame> CleanBefore(const Decoder& d, std::uint64_t first, std::uint32_t missing)
{
    const ByteFramer& f = d.Framer;
    std::vector<Frame> clean;
    const double since = static_cast<double>(first) - static_cast<double>(f.LastGoodFirst);
    if (std::fabs(since - (missing + 1.0) * UnitsPerByte) > f.Loss.Slack)
        return clean;
    while (clean.size() < missing) {
        const std::uint64_t units = (clean.size() + 1) * std::uint64_t{UnitsPerByte};
        if (first < units || first - units + f.Loss.Slack < f.LastGoodFirst + UnitsPerByte ||
            f.UnitCount - (first - units) >= UnitHistory)
            break;
        const Frame frame = ReadFrame(d, first - units);
        if (!frame.Good)
            break;
        clean.push_back(frame);
    }
    return clean;
}

// The frames between the last clean frame and the clean ones after the loss:
// `before` those read back from `first`, then `one` and `two` from it.
StepSpan SpanBefore(const Decoder& d, std::uint64_t first, const std::vector<Frame>& before, const Frame& one, const Frame& two)
{
    const ByteFramer& f = d.Framer;
    StepSpan span{};
    for (unsigned k = 0; k < StepFramesAfter; ++k) {
        const std::size_t back = before.size();
        span.Next[k] = k < back ? before[back - 1 - k].Value : k == back ? one.Value : two.Value;
    }
    span.Begin = FrameEnd(f, f.LastGoodFirst);
    span.End = before.empty() ? UnitAt(f, first).Start : before.back().Start;
    // The first half of the last clean frame, as a step may lie in the second.
    constexpr unsigned Half = UnitsPerByte / 2;
    span.Before = (UnitAt(f, f.LastGoodFirst + Half).Start - UnitAt(f, f.LastGoodFirst).Start) / Half;
    span.After = (FrameEnd(f, first + UnitsPerByte) - UnitAt(f, first).Start) / (2 * UnitsPerByte);
    span.Last = f.Tape.Image[f.LastGoodOffset];
    if (span.Begin < static_cast<double>(d.Edges.SampleIndex) - SignalHistory + 1)
        return span;
    // The units between were read against a local zero: its mean holds for the span.
    const std::uint64_t from = f.LastGoodFirst + UnitsPerByte;
    double zero = 0;
    for (std::uint64_t u = from; u < first; ++u) {
        const UnitValue& unit = UnitAt(f, u);
        zero += SignalMean(d.Edges, unit.Start, unit.End) - unit.Value;
    }
    span.Zero = first > from ? static_cast<float>(zero / static_cast<double>(first - from)) : 0.0f;
    return span;
}

// The loss ends at the frames `one` and `two` from `first`, but where those
// on the grid read otherwise across a step in the speed: the next may not.
void Resynchronize(Decoder& d, std::uint64_t first, const Frame& one, const Frame& two, double lost, bool onGrid)
{
    ByteFramer& f = d.Framer;
    const double start = UnitAt(f, first).Start;
    const double offset = f.LastGoodOffset + 1 + lost;
    if (offset >= ImageLimit) {
        CloseLoss(d, start, nullptr);
        EnterSearch(d);
        return;
    }
    // Nothing told where the body began: its bytes are the tape's, placed
    // where the pilot's end or length puts them, and every one is listed.
    if (f.Loss.Unplaced) {
        BreakTiming(f, BodyImageOffset, f.SectionStart);
        onGrid = false;
    }
    const auto at = static_cast<std::uint32_t>(offset);
    const std::uint32_t missing = at - f.LastGoodOffset - 1;
    std::vector<Frame> before = onGrid ? CleanBefore(d, first, missing) : std::vector<Frame>{};
    StepRead step = StepRead::Borne;
    if (onGrid && before.size() < missing) {
        step = ReadAcrossStep(d, SpanBefore(d, first, before, one, two), before, missing);
        // A frame read back from the history may be one that reads otherwise,
        // and would again at every later frame: all are read across the step.
        if (step == StepRead::Misread && !before.empty()) {
            before.clear();
            step = ReadAcrossStep(d, SpanBefore(d, first, before, one, two), before, missing);
        }
    }
    if (step == StepRead::Misread)
        return;
    // The time fits the count anywhere within the step's spread, where it
    // fits a break a little off a whole byte too: where the loss began off
    // the grid, only the frames read clean across the step bear the count
    // out. A dropout's frames, or a click's, hold none to read.
    if (step == StepRead::Unborne && Misframed(f.Loss.Trouble))
        BreakAtLoss(d, f);
    const auto back = static_cast<std::uint32_t>(before.size());
    // Every frame the loss took read again on the grid, and the clean one
    // before it where a step lay inside it: the timing held through it, and
    // the bytes before stand.
    if (onGrid && missing > 0 && back == missing && step == StepRead::Borne)
        f.Timing.Doubted.Pending = false;
    DamageDoubted(f);
    f.Timing.Unconfirmed = true;
    f.Timing.ResyncOffset = at - back;
    f.Timing.ResyncFrom = std::max(BodyImageOffset, f.LastGoodOffset);
    f.Timing.ResyncStart = UnitAt(f, f.LastGoodFirst).Start;
    f.Timing.ResyncAt = back > 0 ? before.back().Start : start;
    if (at - back > f.LastGoodOffset + 1)
        AddDamage(f.Tape, f.LastGoodOffset + 1, at - back - 1, f.SectionStart, f.Timing.ResyncAt, f.Loss.Trouble);
    // A frame read again across a step has units of its own, not the
    // history's: the index only stands in until the frame found is taken.
    for (std::uint32_t k = back; k > 0; --k)
        TakeBodyByte(d, first - k * std::uint64_t{UnitsPerByte}, before[k - 1], at - k);
    TakeBodyByte(d, first, one, at);
    f.Now = Section::Body;
    SetGridMode(d.Edges, GridMode::Follow);
    TakeFrame(d, two);
    while (f.Now == Section::Body && f.NextFrame + UnitsPerByte <= f.UnitCount)
        TakeFrame(d, ReadFrame(d, f.NextFrame));
}

}  // namespace

double StepLag(double before, double after)
{
    // The units over which the grid's unit length catches up a step.
    constexpr double CatchUnits = UnitsPerByte / 2;
    constexpr double MostLag = 0.5;
    // Wow changes the speed across a loss by less than this, and the grid
    // follows it without lagging.
    constexpr double Wow = 0.01;
    return std::clamp((std::fabs(after / before - 1) - Wow) * CatchUnits, 0.0, MostLag);
}

// The frames lasted as long as those before, or those after, or the one and
// then the other where the speed stepped between: the time elapsed fits a
// count of them within the slack. Only one count may fit: where the speed
// stepped in a long loss, more do, and which is unknown.
bool CountFrames(double elapsed, double before, double after, double slack, double& count, double& reach)
{
    const double one = elapsed / before * UnitsPerByte, other = elapsed / after * UnitsPerByte;
    const double fewest = std::min(one, other), most = std::max(one, other);
    const double least = std::ceil((fewest - slack) / UnitsPerByte);
    count = std::floor((most + slack) / UnitsPerByte);
    reach = (most - fewest) / 2 + slack;
    return least == count && count >= 0;
}

// A clean frame's length against those around it, two frames later: the grid
// that followed a jump in the signal's timing within a frame or two shows it
// as those frames lasting longer or shorter, while the frames before and
// after keep one length; a change of speed leaves the later frames at the new
// length instead.
void WatchTiming(ByteFramer& f, std::uint32_t offset, double start, double length, double unit)
{
    FrameTiming* const t = f.Timing.Frames;
    if (offset != t[TimedFrames - 1].Offset + 1 || f.Timing.Count == 0)
        f.Timing.Count = 0;
    std::copy(t + 1, t + TimedFrames, t);
    t[TimedFrames - 1] = FrameTiming{offset, start, length};
    if (++f.Timing.Count < TimedFrames)
        return;
    const double before = t[Measured].Length, after = t[Measured + 3].Length;
    const double jump = (t[Measured + 1].Length + t[Measured + 2].Length - before - after) / unit;
    const double spread = std::fabs(after - before) / unit;
    // A jump is measured against the grid's own jitter, learnt from frames
    // that have none.
    const double limit = std::max(LeastJump, JumpDeviations * std::sqrt(f.Timing.Variance));
    // The grid takes a jump up over a few frames: the break may lie in the
    // frames before those that show it.
    if (std::fabs(jump) > limit && spread < limit)
        BreakTiming(f, t[0].Offset, t[0].Start);
    else
        f.Timing.Variance += (jump * jump - f.Timing.Variance) * TimingFollow;
}

void EnterLost(Decoder& d, const char* trouble, bool byte)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Lost;
    f.Loss = LossState{};
    f.Loss.Trouble = trouble;
    f.Loss.AtStart = byte;
    f.Loss.Bytes = byte;
    f.Loss.First = f.UnitCount;
    f.Loss.Frame = f.NextFrame + UnitsPerByte;
    f.SectionStart = UnitAt(f, f.NextFrame).Start;
    f.RunLength = 0;
    SetGridMode(d.Edges, GridMode::Search);
    UndoRecentSlip(d.Edges, UnitAt(f, f.LastGoodFirst).Start);
}

// The loss is given up at `at`: the tape ended there if its signal had simply
// stopped after its last byte; otherwise its body's length after the loss is
// unknown, and the tape is damaged up to its end.
void CloseLoss(Decoder& d, double at, const char* reason)
{
    ByteFramer& f = d.Framer;
    const std::uint32_t offset = f.LastGoodOffset + 1;
    SetGridMode(d.Edges, GridMode::Follow);
    const bool noisy = f.Loss.Changes >= LossChangesLimit;
    // A tape may end after its short pilot, with no body; where that pilot
    // was cut short, its signal was lost instead.
    const bool pilotCut = f.LastGoodOffset < BodyImageOffset && !SecondPilotWhole(f);
    const bool quiet = f.Loss.Bytes == 0 && !noisy && !pilotCut && reason == nullptr;
    if (quiet || offset >= ImageLimit) {
        EndTape(d, quiet);
        return;
    }
    // Where the signal stopped, the frames that still held a byte are the
    // tape's last; in noise, only the one it was lost in is known to be.
    const unsigned bytes = std::min<unsigned>(noisy ? f.Loss.AtStart : f.Loss.Bytes, ImageLimit - offset);
    if (bytes > 0) {
        BytesUnknown(f.Tape, offset, offset + bytes);
        f.LastGoodEnd = f.SectionStart + bytes * f.FrameSamples;
    }
    const char* why = reason != nullptr ? reason : f.Loss.AtStart ? f.Loss.Trouble : SignalLost;
    // The span reaches past the image's end: what followed is not known.
    AddDamage(f.Tape, offset, std::min<std::uint32_t>(ImageLimit - 1, static_cast<std::uint32_t>(f.Tape.Image.size())),
              f.SectionStart, std::max(at, f.SectionStart), why);
    EndTape(d);
}

void InLost(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    TrackRun(f, u);
    // Where the signal is gone for half a byte and more, the loss was a dropout,
    // whatever the frame it began in looked like. While it is gone the grid keeps
    // the speed it had; once anything is back, it follows the speed again.
    constexpr unsigned Window = UnitsPerByte / 2;
    const float value = UnitAt(f, u).Value;
    f.Loss.Power += static_cast<double>(value) * value;
    if (u >= f.Loss.First + Window) {
        const float old = UnitAt(f, u - Window).Value;
        f.Loss.Power -= static_cast<double>(old) * old;
        if (f.Loss.Power < Window * (FaintFrame * f.Amplitude) * (FaintFrame * f.Amplitude))
            f.Loss.Trouble = Dropout;
    }
    const float strong = StrongUnit * f.Amplitude;
    SetGridMode(d.Edges, std::fabs(value) < strong ? GridMode::Search : GridMode::PullIn);
    // Changes of level outside a pilot's run: signal or noise where the tape's bytes were.
    if (u > f.Loss.First && f.RunLength < PilotGoingUnits && value * UnitAt(f, u - 1).Value < 0 &&
        std::fabs(value) >= strong && std::fabs(UnitAt(f, u - 1).Value) >= strong)
        ++f.Loss.Changes;
    if (f.RunLength >= PilotMinUnits && f.LastGoodOffset < BodyImageOffset && SecondPilotWhole(f) &&
        f.RunStart > f.PilotEnd + NewRecordingUnits && !f.Loss.AtStart && f.Loss.Changes < LossChangesLimit) {
        // The short pilot ran its length and stopped, and a pilot begins after
        // a pause: a body never begins after one, so this tape's is empty and
        // the pilot is the next tape's.
        SetGridMode(d.Edges, GridMode::Follow);
        f.LastGoodEnd = UnitAt(f, f.PilotEnd).End;
        EndTape(d);
        f.Now = Section::Pilot;
        f.PilotEnd = u;
        f.PilotStart = UnitAt(f, f.RunStart).Start;
        LearnNoiseAfresh(f);
        return;
    }
    if (f.RunLength >= PilotMinUnits && f.LastGoodOffset < BodyImageOffset) {
        // No body byte yet: the short pilot goes on after a dropout.
        SetGridMode(d.Edges, GridMode::Follow);
        f.Now = Section::Pilot;
        f.PilotEnd = u;
        return;
    }
    if (f.RunLength >= PilotMinUnits) {
        // The next tape's pilot. Where it runs on from the last byte, that
        // byte may be the new recording's start, and what followed it is lost.
        // The grid ran on by itself while the signal was gone, and may sit
        // half a unit off this pilot's changes, where it cannot tell which way
        // to move: it locks afresh on the pilot.
        f.Loss.Changes -= std::min<unsigned>(f.Loss.Changes, static_cast<unsigned>(f.RunLength));
        const double runStart = UnitAt(f, f.RunStart).Start;
        const std::uint64_t began = PilotBegan(f);
        const std::uint64_t cut = f.LastGoodFirst + (f.Loss.AtStart ? 2 : 1) * UnitsPerByte;
        // Within a few units of its start the grid may sit half a unit off the
        // new changes and read them weak: a pilot that begins so soon after the
        // last byte runs on from it.
        if (began <= cut + NewRecordingUnits && f.LastGoodOffset >= BodyImageOffset) {
            // It runs on from the tape's last bytes: every byte it overlaps may
            // be the new recording's, and so may the one before, should the
            // grid have slipped onto the new changes inside it; what followed
            // the old recording is lost.
            const std::uint32_t last = f.LastGoodOffset + f.Loss.AtStart;
            const std::uint64_t back = (began < f.LastGoodFirst ? (f.LastGoodFirst - began) / UnitsPerByte + 1 : 0) + 1;
            const auto first = static_cast<std::uint32_t>(
                std::max<std::int64_t>(BodyImageOffset, static_cast<std::int64_t>(f.LastGoodOffset) - static_cast<std::int64_t>(back)));
            BytesUnknown(f.Tape, first, last + 1);
            f.LastGoodEnd = std::max(f.LastGoodEnd, runStart);
            AddDamage(f.Tape, first, last + 1, UnitAt(f, std::max(began, f.SessionStart)).Start, runStart, NewRecording);
            SetGridMode(d.Edges, GridMode::Follow);
            EndTape(d);
        } else
            CloseLoss(d, runStart, f.Loss.AtStart && f.Loss.Changes < LossChangesLimit ? NewRecording : nullptr);
        EnterSearch(d);
        return;
    }
    // The frames on the grid that still hold a byte, one after another from
    // the one the signal was lost in.
    if (u + 1 == f.Loss.Frame + UnitsPerByte) {
        if (f.Loss.Bytes * UnitsPerByte + f.NextFrame == f.Loss.Frame && ReadFrame(d, f.Loss.Frame).Signal)
            ++f.Loss.Bytes;
        f.Loss.Frame += UnitsPerByte;
    }
    if (UnitAt(f, u).End - f.SectionStart > LongestLossSeconds * d.Rate) {
        CloseLoss(d, UnitAt(f, u).End, nullptr);
        EnterSearch(d);
        return;
    }
    // Two clean frames in a row, where a byte may be: the signal is back. The
    // frames lost are counted by the time elapsed at the speed on both sides.
    // Three clean frames off the byte grid mean the timing broke while the
    // signal was lost: they are bytes of the tape, at offsets not known.
    constexpr unsigned Span = 3 * UnitsPerByte;
    if (u + 1 < Span || u + 1 - Span + UnitsPerBit < f.NextFrame)
        return;
    const std::uint64_t first = u + 1 - Span;
    if (!StartsAByte(f, first))
        return;
    // The grid may still be pulling in on the changes through the first frame
    // found: the frames are placed by the second, back from it by the length
    // of the second and the third, where it follows them again.
    const double second = UnitAt(f, first + UnitsPerByte).Start;
    const double now = (FrameEnd(f, first + 2 * UnitsPerByte) - second) / 2;
    const double start = second - now;
    const double frameSamples = (f.FrameSamples + now) / 2;
    // A frame that begins before the last clean one ended by more than the
    // jitter overlaps it: samples were dropped or played twice.
    const double lost = (start - f.LastGoodEnd) / frameSamples;
    // The jitter is that of the grid where the signal is noisy: a frame's
    // place errs by about half the spread of the jump measure, four lengths.
    const double least = SignalGone(d, UnitAt(f, first).Start) ? DropoutSlack : FoundAgainSlack;
    const double jitter = std::max(least, JitterDeviations * std::sqrt(f.Timing.Variance) / 2);
    // The frames lost are counted at the speeds before and after the loss,
    // within the jitter and a little more for the speed's drift.
    const double slack = jitter + StepLag(f.FrameSamples, now) + f.Loss.Slack + std::fabs(lost) * SpeedSlack * UnitsPerByte;
    double count = 0, reach = 0;
    const bool onGrid = CountFrames(start - f.LastGoodEnd, f.FrameSamples, now, slack, count, reach);
    // Frames a few slots off the grid may read clean where the grid's own do
    // too, a little later: those are given their turn first, once.
    if (!onGrid && std::nearbyint(lost) > lost && std::nearbyint(lost) >= 0) {
        if (f.Loss.GridTurn == 0)
            f.Loss.GridTurn = first + static_cast<std::uint64_t>(std::lround((std::nearbyint(lost) - lost) * UnitsPerByte));
        if (first < f.Loss.GridTurn)
            return;
    }
    const Frame one = ReadFrame(d, first);
    if (!one.Good)
        return;
    const Frame two = ReadFrame(d, first + UnitsPerByte);
    // Where the grid cannot tell a frame from one begun a slot off, as after a
    // long loss or a break, a third clean frame must agree.
    if (!two.Good || ((!onGrid || reach >= UnitsPerBit) && !ReadFrame(d, first + 2 * UnitsPerByte).Good))
        return;
    if (!onGrid)
        BreakAtLoss(d, f, lost);
    Resynchronize(d, first, one, two, std::max(0.0, onGrid ? count : std::nearbyint(lost)), onGrid);
}
