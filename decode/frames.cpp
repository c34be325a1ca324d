// SPDX-License-Identifier: MIT
// Framing units into bytes: finding a pilot tone, the header block after it,
// the gap, the body, and where the signal was lost and found. Every byte is
// placed by the recording's timing: the header block by the pilot's end or
// the gap after it, the body's bytes by the grid the clean bytes around them
// fix, never wherever a frame happens to fit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "decode/internal.h"

namespace {

// A byte's 44 units are eleven slots of four: the start, eight bits and two
// slots of stop. A slot is L L H H for a 0 and L H L H for a 1, so its second
// and third units alone tell which.
constexpr unsigned SlotsPerByte = UnitsPerByte / UnitsPerBit;
constexpr unsigned StartSlot = 0;
constexpr unsigned FirstStopSlot = 1 + BitsPerByte;

// A pilot is found by a run this long: far shorter than either pilot.
constexpr unsigned PilotMinUnits = 256;
// Noise may flip a unit of a pilot: the run goes on over one such glitch in
// this many units. A byte's start breaks it twice within four.
constexpr unsigned GlitchSpacing = 32;
// A run this long means the pilot goes on: no alternating run in a body, which
// ends at the next start, is as long (0xFF bytes give 42 units at most).
constexpr unsigned PilotGoingUnits = 48;
// A pilot longer than twice the second one can only be a first pilot.
constexpr unsigned LongestSecondPilotUnits = 2 * SecondPilotCycles * UnitsPerShortCycle;
// The units of the short pilot that its run on the grid is seen to have: the
// gap takes its first half, and the grid locks some 32 halves into it.
constexpr unsigned SecondPilotUnits = SecondPilotCycles * UnitsPerShortCycle;
constexpr unsigned SecondPilotMissing = 32;
// A short pilot that the recording ends in is whole when it reaches this near
// its length: a little more than the lock's own spread from tape to tape.
constexpr unsigned PilotEndSlack = 2 * UnitsPerBit;
// The gap's units, as seen from the header block's end to that first run.
constexpr double GapUnitsSeen = GapPairs * UnitsPerShortCycle + SecondPilotMissing;
// A pilot's run stops two units into the start of the byte after it (its
// second low unit passes for a glitch), or a little earlier where noise
// flipped a unit: the start lies this near the run's end.
constexpr unsigned StartBeforeRunEnd = 6;
constexpr unsigned StartAfterRunEnd = 2;
// A pilot that begins within this many units after a tape's last byte is
// another recording begun over it, not the next tape after a pause.
constexpr unsigned NewRecordingUnits = 2 * UnitsPerByte;
constexpr unsigned HeaderBlockFrames = TypeByteRepeats + HeaderFieldSize;
// From the first pilot's start, midway between where it ends and where the
// second pilot does.
constexpr double FirstOrSecondPilotUnits =
    UnitsPerShortCycle * FirstPilotCycles + (UnitsBeforeBody - UnitsPerShortCycle * FirstPilotCycles) / 2.0;
// The header block has ended once this many frames have passed without signal:
// longer than a dropout inside the block may last, well within the gap.
constexpr unsigned GapSlots = HeaderBlockFrames;
// Copies of the type byte that must read clean, and agree, for it to be known.
constexpr unsigned TypeCopiesNeeded = 2;
static_assert(MaxHeaderSlots * UnitsPerByte + 2 * UnitsPerByte <= UnitHistory, "the header's units stay in the history");

// A frame is clean when its start and stop are right, its units follow the
// ideal signal of its bits closely (a correlation of 1 is exact), and its level
// is near the tape's.
constexpr float MinFit = 0.6f;
// A bit is trusted when the noise seen so far would flip it with odds below
// e^-10: its log-likelihood ratio, 2 mean |x| / variance for a slot's value x.
constexpr float MinConfidence = 10;
// The slots' statistics follow some two dozen frames.
constexpr float StartFollow = 1.0f / 24;
constexpr float StopFollow = StartFollow / (SlotsPerByte - FirstStopSlot);
// However quiet the noise, a slot that leans this little, against the usual,
// was not read where the signal was whole: as where it comes back after a dropout.
constexpr float MinShare = 0.15f;
// The weakest percent of the data slots of each bit is followed; a slot that
// leans less than this share of them is an outlier of both bits.
constexpr float WeakQuantile = 0.01f;
constexpr float WeakStep = 0.1f;
constexpr float OutlierShare = 0.5f;
constexpr unsigned OutlierReach = 3;  // slots either side
constexpr float LowestPercent = 2.33f;  // deviations below the mean

constexpr float PilotStatsFollow = 1.0f / 64;
constexpr char Dropout[] = "dropout";
constexpr char TimingBreak[] = "timing break";
constexpr char SignalLost[] = "signal lost";
constexpr char NewRecording[] = "another recording begins";
constexpr float FaintFrame = 0.25f;
constexpr float FaintestByte = 0.1f;  // of the tape's level: below, hiss
constexpr float LoudFrame = 4.0f;
constexpr float StrongUnit = 0.3f;  // of the tape's level: a weaker unit holds no level
constexpr float AmplitudeFollow = 1.0f / 32;
// A frame has signal where its level changes strongly this often: a byte
// changes level at least 24 times, the ringing after a tape's end once or twice.
constexpr unsigned SignalChanges = 6;
// Changes of level in a loss, beyond which it was noise or a signal too
// damaged to read, never the quiet after a tape's end.
constexpr unsigned LossChangesLimit = 2 * UnitsPerByte;

// After the header the gap and the second pilot come within this many times
// their nominal length, at the slowest speed.
constexpr double GapPatience = 2.5 * (GapPairs + SecondPilotCycles) * UnitsPerShortCycle;
// A lost signal is looked for this long, in the recording's time; a body byte
// found again is placed by the time elapsed since the last clean one.
constexpr double LongestLossSeconds = 1.0;
// How far off the byte grid a frame found again may lie beyond the grid's
// jitter and the change of speed seen across the loss: a share of the time
// lost, for the speed's drift.
constexpr double SpeedSlack = 0.002;
// Where the body's start is known only from the short pilot's length, the
// grid locked some units into the pilot: a frame found then may lie this far
// off, and three clean frames in a row, not two, say the signal is back.
constexpr double PilotSlack = 6;
// A frame found again after a loss lies on the grid when it is this near,
// in units, beside the speed's drift: the grid may still be pulling in on the
// signal's changes, up to half a unit either way, besides its own jitter.
// Further off, the timing broke while the signal was lost.
constexpr double BreakSlack = 1;
// A jump in the grid's timing that no jitter makes: this many units at
// least, and this many times the usual spread of the measure.
constexpr double LeastJump = 0.6;
constexpr double JumpDeviations = 6;
constexpr double TimingFollow = 1.0 / 64;
constexpr double JitterDeviations = 5;
// A label that lasts until the next one.
constexpr double Open = std::numeric_limits<double>::infinity();

// Every byte changes level at least every two units; three strong units at
// one level are no byte's, as where a splice or lost samples joined two
// places of the tape.
constexpr unsigned LongestHalfUnits = 2;
constexpr float HeldShare = 0.5f;  // of the bit's level: a unit that holds a level

const UnitValue& UnitAt(const ByteFramer& f, std::uint64_t i)
{
    return f.Units[i % UnitHistory];
}

float MedianOf(float* values, unsigned count)
{
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

// Whether a frame holds a half-cycle longer than any byte has. Each slot's
// bit gives its units' signs; the level of each bit is the median of its
// units', as a deck passes short and long cycles at different levels.
bool HoldsTooLong(const float* v, float shift, unsigned bits)
{
    float levels[2][UnitsPerByte];
    unsigned counts[2] = {};
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        const unsigned bit = bits >> (u / UnitsPerBit) & 1u;
        const unsigned k = u % UnitsPerBit;
        // L L H H for a 0, L H L H for a 1.
        const float sign = k == 0 ? -1.0f : k == UnitsPerBit - 1 ? 1.0f : (k == 1) == (bit == 1) ? 1.0f : -1.0f;
        levels[bit][counts[bit]++] = (v[u] - shift) * sign;
    }
    // Against the stronger bit's level: a deck that passes the short cycles
    // far weaker leaves the long ones' tails under them.
    const float least = std::max(MedianOf(levels[0], counts[0]), MedianOf(levels[1], counts[1]));
    if (least <= 0)
        return false;
    unsigned held = 0;
    float heldSign = 0;
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        const float x = v[u] - shift;
        const float s = std::fabs(x) >= HeldShare * least ? (x > 0 ? 1.0f : -1.0f) : 0.0f;
        held = s != 0 && s == heldSign ? held + 1 : s != 0;
        heldSign = s;
        if (held > LongestHalfUnits)
            return true;
    }
    return false;
}

Frame DecodeFrame(const ByteFramer& f, std::uint64_t first)
{
    float v[UnitsPerByte];
    float sum = 0, squares = 0;
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        v[u] = UnitAt(f, first + u).Value * static_cast<float>(f.Polarity);
        sum += v[u];
        squares += v[u] * v[u];
    }
    // Every slot of a byte is two units low and two high, so its mean is zero:
    // what the frame has besides is a shift of zero, as where a gap begins.
    // The slots' leanings and the fit take differences, which it leaves alone.
    const float shift = sum / UnitsPerByte;
    const double power = std::max(0.0f, squares - sum * shift);
    Frame frame{};
    unsigned slots = 0;
    double fit = 0;
    bool doubtful = false, outlying = false;
    const double rms = std::sqrt(power / UnitsPerByte);
    // Leanings are measured against the frame's own level, so that a worn
    // spot's dip and the level coming back leave the noise measured as it is.
    const float perLevel = rms > 0 ? static_cast<float>(1 / rms) : 0.0f;
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const float* slot = v + s * UnitsPerBit;
        const float x = (slot[1] - slot[2]) * perLevel;
        slots |= static_cast<unsigned>(x > 0) << s;
        fit += -slot[0] + std::fabs(slot[1] - slot[2]) + slot[3];
        frame.Slots[s] = x;
    }
    // A bit is trusted when the noise seen so far would flip it with odds below
    // e^-10, however low the level. Nor may a slot lean far less than the
    // slots of its own frame read as the same bit, as a deck may pass its
    // short cycles weaker than its long ones, and more so in a worn spot's
    // dip; nor a data bit far less than the weakest of its bit's usually do
    // against those around it: a click, or two recordings mixed, is neither.
    float mean[2] = {};
    unsigned count[2] = {};
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const unsigned bit = slots >> s & 1u;
        mean[bit] += std::fabs(frame.Slots[s]);
        ++count[bit];
    }
    for (unsigned bit = 0; bit < 2; ++bit)
        mean[bit] = count[bit] > 0 ? mean[bit] / static_cast<float>(count[bit]) : 0.0f;
    float least[2], weakest[2];
    for (unsigned bit = 0; bit < 2; ++bit) {
        least[bit] = f.SlotMean[bit] > 0 ? std::max(MinConfidence * f.SlotVariance[bit] / (2 * f.SlotMean[bit]), MinShare * f.SlotMean[bit])
                                         : INFINITY;
        weakest[bit] = f.SlotMean[bit] > 0 ? OutlierShare * f.WeakSlot[bit] / f.SlotMean[bit] : 0.0f;
    }
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const float x = std::fabs(frame.Slots[s]);
        const unsigned bit = slots >> s & 1u;
        doubtful = doubtful || x < least[bit];
        if (s == StartSlot || s >= FirstStopSlot)
            continue;
        // The slots of the same bit nearest it, as a dip's edge may lower the level within a frame.
        float around = 0;
        unsigned near = 0;
        for (unsigned o = s > OutlierReach ? s - OutlierReach : 0; o <= std::min(SlotsPerByte - 1, s + OutlierReach); ++o)
            if (o != s && (slots >> o & 1u) == bit) {
                around += std::fabs(frame.Slots[o]);
                ++near;
            }
        if (near > 0)
            outlying = outlying || x < weakest[bit] * around / static_cast<float>(near);
    }
    frame.Bits = slots;
    frame.Value = static_cast<std::uint8_t>(slots >> 1);
    frame.Level = static_cast<float>(rms);
    const bool framed = !(slots >> StartSlot & 1u) && (slots >> FirstStopSlot) == 3u;
    const double start = UnitAt(f, first).Start, end = UnitAt(f, first + UnitsPerByte - 1).End;
    auto touches = [&](const std::deque<BadSpan>& spans) {
        return !spans.empty() && std::any_of(spans.begin(), spans.end(), [&](const BadSpan& span) {
            return span.Start < end && span.End > start;
        });
    };
    const bool bad = touches(f.BadSamples);
    const bool click = touches(f.Clicks);
    const bool broken = framed && HoldsTooLong(v, shift, slots);
    // However low its level, a frame that reads clean is; one that does not
    // is a dropout where the level fell away, for the frame or a slot of it.
    float faintest = INFINITY;
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        float slotPower = 0;
        for (unsigned k = 0; k < UnitsPerBit; ++k)
            slotPower += (v[s * UnitsPerBit + k] - shift) * (v[s * UnitsPerBit + k] - shift);
        faintest = std::min(faintest, slotPower / UnitsPerBit);
    }
    const bool faded = rms < FaintFrame * f.Amplitude || faintest < (FaintFrame * f.Amplitude) * (FaintFrame * f.Amplitude);
    if (bad)
        frame.Trouble = "bad samples";
    else if (click)
        frame.Trouble = "click";
    else if (broken)
        frame.Trouble = faded ? Dropout : TimingBreak;
    else if (!framed)
        frame.Trouble = faded ? Dropout : "framing error";
    else if (rms > LoudFrame * f.Amplitude || fit < MinFit * std::sqrt(UnitsPerByte * power) || doubtful)
        frame.Trouble = faded ? Dropout : "noise";
    else if (outlying) {
        frame.Trouble = faded ? Dropout : "noise";
        frame.Outlying = true;
    }
    frame.Good = frame.Trouble == nullptr;
    // A clean frame has signal; any other where it changes level strongly, or
    // where it is framed and shaped as a byte, however faint: a worn spot's
    // deep dip still holds bytes.
    frame.Signal = frame.Good || (framed && fit >= MinFit * std::sqrt(UnitsPerByte * power) && rms >= FaintestByte * f.Amplitude);
    if (!frame.Signal) {
        const float strong = StrongUnit * f.Amplitude;
        unsigned changes = 0;
        for (unsigned u = 1; u < UnitsPerByte; ++u) {
            const float a = v[u - 1] - shift, b = v[u] - shift;
            changes += a * b < 0 && std::fabs(a) >= strong && std::fabs(b) >= strong;
        }
        frame.Signal = changes >= SignalChanges;
    }
    return frame;
}

// Whether a byte's start, a long half at the low level, begins here. Its
// second unit may have drooped towards zero where the signal was AC-coupled.
bool StartsAByte(const ByteFramer& f, std::uint64_t first)
{
    if (first + 1 >= f.UnitCount || first < f.SessionStart)
        return false;
    const float low = (UnitAt(f, first).Value + UnitAt(f, first + 1).Value) * static_cast<float>(f.Polarity);
    return low < -2 * StrongUnit * f.Amplitude;
}

// Whether a byte's whole start, two units low and two high, is there: the
// ringing after a tape's last byte has nothing like it, however short the
// rest of the frame is.
bool BeginsAByte(const ByteFramer& f, std::uint64_t first)
{
    if (!StartsAByte(f, first) || first + 3 >= f.UnitCount)
        return false;
    const float high = (UnitAt(f, first + 2).Value + UnitAt(f, first + 3).Value) * static_cast<float>(f.Polarity);
    return high > 2 * StrongUnit * f.Amplitude;
}

double FrameEnd(const ByteFramer& f, std::uint64_t first)
{
    return UnitAt(f, first + UnitsPerByte - 1).End;
}

void TrackRun(ByteFramer& f, std::uint64_t u)
{
    const float value = UnitAt(f, u).Value;
    if (u <= f.SessionStart) {
        f.RunLength = 0;
        return;
    }
    bool extends = value * UnitAt(f, u - 1).Value < 0;
    if (!extends) {
        // A flipped unit breaks two pairs in a row; that counts as one glitch.
        const bool secondOfGlitch = u == f.LastMiss + 1 && f.MissTolerated;
        extends = f.RunLength >= GlitchSpacing && (u >= f.LastMiss + GlitchSpacing || secondOfGlitch);
        f.MissTolerated = extends && !secondOfGlitch;
        f.LastMiss = u;
    }
    if (!extends) {
        f.RunLength = 0;
        f.RunPower = 0;
        return;
    }
    if (f.RunLength == 0) {
        f.RunStart = u - 1;
        f.RunLength = 1;
        f.RunPower = static_cast<double>(UnitAt(f, u - 1).Value) * UnitAt(f, u - 1).Value;
    }
    ++f.RunLength;
    f.RunPower += static_cast<double>(value) * value;
}

void Unlock(Decoder& d)
{
    UnlockGrid(d.Edges);
    d.Framer.SessionStart = d.Framer.UnitCount;
    d.Framer.RunLength = 0;
}

void CountSpeed(ByteFramer& f, std::uint64_t first)
{
    const double length = FrameEnd(f, first) - UnitAt(f, first).Start;
    f.SpeedSum += length;
    ++f.SpeedCount;
    f.FrameSamples += (length - f.FrameSamples) / 16;
}

void FollowSlots(ByteFramer& f, unsigned bit, float x, float share)
{
    f.SlotMean[bit] += (x - f.SlotMean[bit]) * share;
    f.SlotVariance[bit] += ((x - f.SlotMean[bit]) * (x - f.SlotMean[bit]) - f.SlotVariance[bit]) * share;
}

// The noise is learnt from the slots whose bit every frame has, the start's 0
// and the stop's 1s, by their leaning towards that bit: a reading's own
// leanings, folded to their size, would make noise look smaller than it is.
void FollowNoise(ByteFramer& f, const Frame& frame)
{
    FollowSlots(f, 0, -frame.Slots[StartSlot], StartFollow);
    for (unsigned s = FirstStopSlot; s < SlotsPerByte; ++s)
        FollowSlots(f, 1, frame.Slots[s], StopFollow);
}

// The weakest data slots are those of frames clean but for being outliers: a
// dip's weak frames would make any slot look usual, and a frame no outlier
// may teach would never let the weakest be learnt where they are weaker.
void FollowWeakest(ByteFramer& f, const Frame& frame)
{
    // A quantile followed by steps: down where a slot leans less, up a little where more.
    for (unsigned s = StartSlot + 1; s < FirstStopSlot; ++s) {
        float& weak = f.WeakSlot[frame.Bits >> s & 1u];
        weak += std::fabs(frame.Slots[s]) < weak ? -WeakStep * (1 - WeakQuantile) : WeakStep * WeakQuantile;
    }
}

void FollowLevel(ByteFramer& f, const Frame& frame)
{
    FollowNoise(f, frame);
    FollowWeakest(f, frame);
    f.Amplitude += (frame.Level - f.Amplitude) * AmplitudeFollow;
}

// Each pair of pilot units leans like a slot of a 1; the noise is learnt from
// them until frames come, starting from a guess on the safe side, and the long
// cycles are taken to lean alike until the header shows them. A square wave's
// slot leans twice its level.
void LearnNoiseAfresh(ByteFramer& f)
{
    constexpr float Ideal = 2;
    std::fill(std::begin(f.SlotMean), std::end(f.SlotMean), Ideal);
    std::fill(std::begin(f.SlotVariance), std::end(f.SlotVariance), Ideal * Ideal / 100);
    // Until the data shows its weakest slots, none is an outlier.
    std::fill(std::begin(f.WeakSlot), std::end(f.WeakSlot), 0.0f);
}

// The header block read is not to be trusted after all: its bytes are lost,
// from the type byte to `last`.
void LoseHeader(FoundTape& tape, std::uint32_t last, double start, double end, const char* reason)
{
    std::fill(tape.Image.begin() + TypeImageOffset, tape.Image.begin() + BodyImageOffset, 0);
    tape.Type = 0;
    tape.Damage.erase(std::remove_if(tape.Damage.begin(), tape.Damage.end(),
                                     [](const DamagedSpan& span) { return span.FirstOffset <= BodyImageOffset; }),
                      tape.Damage.end());
    AddDamage(tape, TypeImageOffset, last, start, end, reason);
}

void EnterPilot(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Pilot;
    f.PilotEnd = u;
    AddLabel(d, UnitAt(f, f.RunStart).Start, Open, TapePart::Pilot, -1);
    if (f.InTape) {
        if (!f.SecondPilotSeen) {
            f.SecondPilotSeen = true;
            f.SecondPilotRun = f.RunStart;
            // A header block placed by the gap alone must end a gap's length
            // before the short pilot, to the nearest frame, or its place is not known.
            const double gap = (UnitAt(f, f.RunStart).Start - f.HeaderEnd) / d.Edges.Unit;
            // Where it comes a gap's length after the block, its start was seen.
            f.SecondPilotTimed = std::fabs(gap - GapUnitsSeen) <= UnitsPerByte / 2.0;
            if (f.GapPlaced && !f.SecondPilotTimed)
                LoseHeader(f.Tape, BodyImageOffset - 1, f.Slots[0].Start, f.HeaderEnd, "framing error");
        }
        return;
    }
    LearnNoiseAfresh(f);
    f.PilotPower = static_cast<float>(f.RunPower / f.RunLength);
    f.PilotStart = UnitAt(f, f.RunStart).Start;
}

void EnterGap(Decoder& d, double at)
{
    d.Framer.GapSince = HalfRun{};
    d.Framer.Now = Section::Gap;
    d.Framer.SectionStart = at;
    AddLabel(d, at, Open, TapePart::Gap, -1);
    Unlock(d);
}

void EnterSearch(Decoder& d)
{
    if (d.Framer.UnitCount > 0)
        EndLabels(d, UnitAt(d.Framer, d.Framer.UnitCount - 1).End);
    d.Framer.Now = Section::Searching;
    Unlock(d);
}

// Where a byte's start lies at the end of a pilot's run, if one does: two
// units at one level after a unit at the other, and strong enough. The tape's
// polarity follows from it.
bool FindStartAtRunEnd(ByteFramer& f, std::uint64_t& start, bool& seen)
{
    seen = false;
    const std::uint64_t from = std::max(f.SessionStart + 1, f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd));
    for (std::uint64_t p = from; p <= f.PilotEnd + StartAfterRunEnd && p + 3 < f.UnitCount; ++p) {
        const float a = UnitAt(f, p - 1).Value, b = UnitAt(f, p).Value, c = UnitAt(f, p + 1).Value;
        if (a * b >= 0 || b * c <= 0)
            continue;
        // The first two units at one level after the alternation: a start, or
        // nothing that can be told; a later pair may be the start's second
        // half before a 0 bit, which would turn the tape over.
        const float d = UnitAt(f, p + 2).Value, e = UnitAt(f, p + 3).Value;
        if (std::fabs(b + c) <= 2 * StrongUnit * f.Amplitude || b * d >= 0 || b * e >= 0)
            return false;
        // Noise that takes a pilot's end can look like a start too: the byte
        // must read clean.
        const int polarity = f.Polarity;
        f.Polarity = b < 0 ? 1 : -1;
        start = p;
        seen = true;
        if (p + UnitsPerByte > f.UnitCount || !DecodeFrame(f, p).Good) {
            f.Polarity = polarity;
            return false;
        }
        return true;
    }
    return false;
}

// Whether the short pilot ran its full length, as far as its run on the grid shows.
bool SecondPilotWhole(const ByteFramer& f)
{
    return f.PilotEnd + SecondPilotMissing + PilotEndSlack >= f.SecondPilotRun + SecondPilotUnits;
}

void EndTapeAndSearch(Decoder& d)
{
    EndTape(d);
    EnterSearch(d);
}

// The header block. Its frames are kept as they come and placed once its end
// is seen: where the pilot ran up to a byte's start, the block begins there;
// otherwise its last frame is the last with signal before the gap, which
// begins with the level held low.

void TakeHeaderSlot(Decoder& d, std::uint64_t first, const Frame& frame, bool learn = true)
{
    ByteFramer& f = d.Framer;
    const unsigned index = static_cast<unsigned>((first - f.SlotOrigin) / UnitsPerByte);
    f.NextFrame = first + UnitsPerByte;
    if (index >= MaxHeaderSlots)
        return;
    HeaderSlot& slot = f.Slots[index];
    slot.Start = UnitAt(f, first).Start;
    slot.End = FrameEnd(f, first);
    slot.Trouble = frame.Trouble;
    slot.Value = frame.Value;
    f.SlotCount = std::max(f.SlotCount, index + 1);
    f.HeaderHeard = f.HeaderHeard || frame.Good;
    if (frame.Good && learn) {
        CountSpeed(f, first);
        FollowLevel(f, frame);
    }
    if (frame.Signal || frame.Good)
        f.LastSignalSlot = static_cast<int>(index);
}

// The ten copies of the type byte repeat every frame, so a frame begun some
// slots into one may read clean too; where the pilot's end did not fix the
// phase, the phase whose frames read clean the most is the block's.
void Rephase(Decoder& d)
{
    ByteFramer& f = d.Framer;
    const std::uint64_t earliest = std::max(f.SessionStart, f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd));
    auto cleanFrom = [&](std::uint64_t origin) {
        unsigned clean = 0;
        for (std::uint64_t at = origin; at + UnitsPerByte <= f.UnitCount && at < origin + MaxHeaderSlots * UnitsPerByte;
             at += UnitsPerByte)
            clean += StartsAByte(f, at) && DecodeFrame(f, at).Good;
        return clean;
    };
    std::uint64_t best = f.SlotOrigin;
    unsigned most = cleanFrom(best);
    bool tied = false;
    for (unsigned shift = 1; shift < UnitsPerByte; ++shift) {
        // Each other phase, from its first frame after the pilot.
        std::uint64_t origin = f.SlotOrigin + shift;
        while (origin >= earliest + UnitsPerByte && f.UnitCount - (origin - UnitsPerByte) < UnitHistory)
            origin -= UnitsPerByte;
        if (origin < earliest || f.UnitCount - origin >= UnitHistory)
            continue;
        const unsigned clean = cleanFrom(origin);
        tied = clean == most || (tied && clean < most);
        if (clean > most) {
            most = clean;
            best = origin;
        }
    }
    // Two phases that read as well leave the block's place unknown.
    if (tied) {
        f.PhaseKnown = false;
        return;
    }
    if (best == f.SlotOrigin)
        return;
    f.SlotOrigin = best;
    f.SlotCount = 0;
    f.LastSignalSlot = -1;
    for (std::uint64_t at = best; at + UnitsPerByte <= f.UnitCount && f.SlotCount < MaxHeaderSlots; at += UnitsPerByte)
        TakeHeaderSlot(d, at, DecodeFrame(f, at), false);
}

// Places the frames kept; `cut` when the recording ended before the block did.
void PlaceHeader(Decoder& d, bool cut)
{
    ByteFramer& f = d.Framer;
    if (f.PhaseKnown && !f.PilotAnchored)
        Rephase(d);
    FoundTape& tape = f.Tape;
    int origin = -1;  // the slot of the block's first frame, when known
    if (f.PhaseKnown && f.PilotAnchored)
        origin = 0;
    else if (f.PhaseKnown && !cut && f.LastSignalSlot + 1 >= static_cast<int>(HeaderBlockFrames) &&
             f.LastSignalSlot + 1 < static_cast<int>(f.SlotCount)) {
        // The gap must be seen to begin: the frame after the last with signal
        // starts at the low level, where a dropout would start near zero.
        const std::uint64_t after = f.SlotOrigin + static_cast<std::uint64_t>(f.LastSignalSlot + 1) * UnitsPerByte;
        // A byte's start holds the low level for two units only.
        const float polarity = static_cast<float>(f.Polarity), strong = StrongUnit * f.Amplitude;
        if (UnitAt(f, after).Value * polarity < -strong && UnitAt(f, after + 2).Value * polarity < strong &&
            UnitAt(f, after + 3).Value * polarity < strong) {
            origin = f.LastSignalSlot + 1 - static_cast<int>(HeaderBlockFrames);
            f.GapPlaced = true;
        }
    }
    // A clean frame past the block's end would mean the block is not where it was placed.
    for (int i = origin + static_cast<int>(HeaderBlockFrames); origin >= 0 && i < static_cast<int>(f.SlotCount); ++i)
        if (f.Slots[i].Trouble == nullptr)
            origin = -1;
    const double before = f.SlotCount > 0 ? f.Slots[0].Start : f.LastGoodEnd;
    const double after = f.SlotCount > 0 ? f.Slots[std::max(f.LastSignalSlot, 0)].End : f.LastGoodEnd;
    if (origin < 0) {
        // Nothing tells where the block lay.
        const char* why = cut ? "recording ends inside the header" : f.SlotCount > 0 && f.LastSignalSlot >= 0 ? "framing error" : Dropout;
        AddDamage(tape, TypeImageOffset, cut ? BodyImageOffset : BodyImageOffset - 1, before, after, why);
        f.HeaderEnd = after;
        f.LastGoodEnd = after;
        return;
    }
    auto slotAt = [&](unsigned k) -> const HeaderSlot* {
        const unsigned i = static_cast<unsigned>(origin) + k;
        return i < f.SlotCount ? &f.Slots[i] : nullptr;
    };
    // The type byte: every copy that read clean must agree, and two at least.
    unsigned clean = 0;
    bool agree = true;
    std::uint8_t type = 0;
    const char* lost = nullptr;
    for (unsigned k = 0; k < TypeByteRepeats; ++k) {
        const HeaderSlot* slot = slotAt(k);
        if (slot != nullptr && slot->Trouble == nullptr) {
            agree = agree && (clean == 0 || slot->Value == type);
            type = slot->Value;
            ++clean;
        } else if (lost == nullptr)
            lost = slot != nullptr ? slot->Trouble : "recording ends inside the header";
    }
    const HeaderSlot* firstCopy = slotAt(0);
    const HeaderSlot* lastCopy = slotAt(TypeByteRepeats - 1);
    const double typeStart = firstCopy != nullptr ? firstCopy->Start : before;
    const double typeEnd = lastCopy != nullptr ? lastCopy->End : after;
    if (!agree)
        AddDamage(tape, TypeImageOffset, TypeImageOffset, typeStart, typeEnd, "type bytes disagree");
    else if (clean < TypeCopiesNeeded)
        AddDamage(tape, TypeImageOffset, TypeImageOffset, typeStart, typeEnd, lost);
    else {
        tape.Type = type;
        tape.Image[TypeImageOffset] = type;
    }
    for (unsigned k = TypeByteRepeats; k < HeaderBlockFrames; ++k) {
        const HeaderSlot* slot = slotAt(k);
        const std::uint32_t offset = HeaderImageOffset + (k - TypeByteRepeats);
        if (slot == nullptr) {
            // The recording ended before this byte: the body never came either.
            AddDamage(tape, offset, BodyImageOffset, after, after, "recording ends inside the header");
            break;
        }
        if (slot->Trouble == nullptr)
            tape.Image[offset] = slot->Value;
        else
            AddDamage(tape, offset, offset, slot->Start, slot->End, slot->Trouble);
    }
    for (unsigned k = 0; k < HeaderBlockFrames; ++k)
        if (const HeaderSlot* slot = slotAt(k))
            AddLabel(d, slot->Start, slot->End, TapePart::Header,
                     k < TypeByteRepeats ? TypeImageOffset : HeaderImageOffset + (k - TypeByteRepeats));
    const HeaderSlot* last = slotAt(HeaderBlockFrames - 1);
    f.HeaderEnd = last != nullptr ? last->End : after;
    f.LastGoodEnd = f.HeaderEnd;
}

void EndHeader(Decoder& d)
{
    PlaceHeader(d, false);
    EnterGap(d, d.Framer.HeaderEnd);
}

// The grid's phase for the header block is known from first, a frame's start:
// the frames from the pilot's end on are read, and then those that follow.
void SetHeaderPhase(Decoder& d, std::uint64_t first)
{
    ByteFramer& f = d.Framer;
    f.PhaseKnown = true;
    const std::uint64_t earliest = f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd);
    std::uint64_t origin = first;
    while (origin >= earliest + UnitsPerByte && origin - UnitsPerByte >= f.SessionStart &&
           f.UnitCount - (origin - UnitsPerByte) < UnitHistory)
        origin -= UnitsPerByte;
    f.SlotOrigin = origin;
    f.NextFrame = origin;
    while (f.NextFrame + UnitsPerByte <= f.UnitCount && f.SlotCount < MaxHeaderSlots)
        TakeHeaderSlot(d, f.NextFrame, DecodeFrame(f, f.NextFrame));
}

// After a dropout at the pilot's end, the first two clean frames in a row give
// the grid's phase; noise in a dropout does not fake two.
bool FindHeaderPhase(Decoder& d, std::uint64_t first)
{
    ByteFramer& f = d.Framer;
    const int polarity = f.Polarity;
    f.Polarity = UnitAt(f, first).Value < 0 ? 1 : -1;
    if (StartsAByte(f, first) && DecodeFrame(f, first).Good && DecodeFrame(f, first + UnitsPerByte).Good) {
        SetHeaderPhase(d, first);
        return true;
    }
    f.Polarity = polarity;
    return false;
}

void StartHeader(Decoder& d)
{
    ByteFramer& f = d.Framer;
    // The weakest slots start where the pilot's noise puts them, the lowest
    // percent of a normal spread, until the bytes show their own.
    for (unsigned bit = 0; bit < 2; ++bit)
        f.WeakSlot[bit] = std::max(0.0f, f.SlotMean[bit] - LowestPercent * std::sqrt(f.SlotVariance[bit]));
    BeginTape(d, f.PilotStart);
    f.Now = Section::Header;
    f.SlotCount = 0;
    f.LastSignalSlot = -1;
    f.PhaseKnown = false;
    f.HeaderHeard = false;
    f.GapPlaced = false;
    f.SecondPilotSeen = false;
    f.SecondPilotTimed = false;
    f.LastGoodEnd = UnitAt(f, f.PilotEnd).End;
    std::uint64_t start = 0;
    bool seen = false;
    f.PilotAnchored = FindStartAtRunEnd(f, start, seen);
    if (f.PilotAnchored) {
        SetHeaderPhase(d, start);
        return;
    }
    constexpr unsigned Span = 2 * UnitsPerByte;
    for (std::uint64_t first = f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd);
         first + Span <= f.UnitCount; ++first)
        if (first >= f.SessionStart && FindHeaderPhase(d, first))
            return;
}

void InHeader(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    // No run in a header block alternates this long: the pilot went on after
    // a dropout or a glitch, and the block is still to come.
    TrackRun(f, u);
    if (f.RunLength >= PilotGoingUnits) {
        f.InTape = false;
        f.Now = Section::Pilot;
        f.PilotEnd = u;
        return;
    }
    if (!f.PhaseKnown) {
        constexpr unsigned Span = 2 * UnitsPerByte;
        if (u + 1 >= f.SessionStart + Span && FindHeaderPhase(d, u + 1 - Span))
            return;
        if (u > f.PilotEnd + MaxHeaderSlots * UnitsPerByte) {
            f.LastGoodEnd = UnitAt(f, u).End;
            EndHeader(d);
        }
        return;
    }
    if (u + 1 != f.NextFrame + UnitsPerByte)
        return;
    TakeHeaderSlot(d, f.NextFrame, DecodeFrame(f, f.NextFrame));
    // Placed by the pilot, the block ends with its last frame; otherwise once
    // the signal has stopped for longer than a dropout inside it lasts.
    if (f.PilotAnchored ? f.SlotCount == HeaderBlockFrames
                        : static_cast<int>(f.SlotCount) - 1 - f.LastSignalSlot >= static_cast<int>(GapSlots) ||
                              f.SlotCount == MaxHeaderSlots)
        EndHeader(d);
}

// Where the timing broke (a splice, samples a sound card dropped or played
// twice), the bytes after it are the tape's, but how many were lost or added
// is not known: from the break on, every byte is damaged.
void BreakTiming(ByteFramer& f, std::uint32_t offset, double start)
{
    if (f.Broken && f.BreakOffset <= offset)
        return;
    f.Broken = true;
    f.BreakOffset = offset;
    f.BreakStart = start;
}

// A clean frame's length against those around it, two frames later: the grid
// that followed a jump in the signal's timing within a frame or two shows it
// as those frames lasting longer or shorter, while the frames before and
// after keep one length; a change of speed leaves the later frames at the new
// length instead.
void WatchTiming(ByteFramer& f, std::uint32_t offset, double start, double length, double unit)
{
    FrameTiming* const t = f.Timings;
    if (offset != t[TimedFrames - 1].Offset + 1 || f.TimedCount == 0)
        f.TimedCount = 0;
    std::copy(t + 1, t + TimedFrames, t);
    t[TimedFrames - 1] = FrameTiming{offset, start, length};
    if (++f.TimedCount < TimedFrames)
        return;
    constexpr unsigned Measured = TimedFrames - 4;
    const double before = t[Measured].Length, after = t[Measured + 3].Length;
    const double jump = (t[Measured + 1].Length + t[Measured + 2].Length - before - after) / unit;
    const double spread = std::fabs(after - before) / unit;
    // A jump is measured against the grid's own jitter, learnt from frames
    // that have none.
    const double limit = std::max(LeastJump, JumpDeviations * std::sqrt(f.TimingVariance));
    // The grid takes a jump up over a few frames: the break may lie in the
    // frames before those that show it.
    if (std::fabs(jump) > limit && spread < limit)
        BreakTiming(f, t[0].Offset, t[0].Start);
    else
        f.TimingVariance += (jump * jump - f.TimingVariance) * TimingFollow;
}

void TakeBodyByte(Decoder& d, std::uint64_t first, const Frame& frame, std::uint32_t offset)
{
    ByteFramer& f = d.Framer;
    FoundTape& tape = f.Tape;
    WatchTiming(f, offset, UnitAt(f, first).Start, FrameEnd(f, first) - UnitAt(f, first).Start, d.Edges.Unit);
    tape.Image.resize(offset + 1);
    tape.Image[offset] = frame.Value;
    AddLabel(d, UnitAt(f, first).Start, FrameEnd(f, first), TapePart::Body, offset);
    CountSpeed(f, first);
    FollowLevel(f, frame);
    f.LastGoodOffset = offset;
    f.LastGoodFirst = first;
    f.LastGoodEnd = FrameEnd(f, first);
    f.NextFrame = first + UnitsPerByte;
    f.NextOffset = offset + 1;
}

void EnterLost(Decoder& d, const char* trouble, bool byte)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Lost;
    f.LossTrouble = trouble;
    f.LossAtStart = byte;
    f.SectionStart = UnitAt(f, f.NextFrame).Start;
    f.RunLength = 0;
    f.LossPower = 0;
    f.LossChanges = 0;
    f.LossFirst = f.UnitCount;
    f.LossSlack = 0;
    f.BodyUnplaced = false;
    f.LossBytes = byte;
    f.LossFrame = f.NextFrame + UnitsPerByte;
    d.Edges.HoldSpeed = true;
    d.Edges.PullIn = true;
}

// The frame at NextFrame, in the body.
void TakeFrame(Decoder& d, const Frame& frame)
{
    ByteFramer& f = d.Framer;
    // The noise is learnt from every frame read where a byte lies, not only
    // from those clean: where it grows, clean ones are the lucky few.
    if (!frame.Good && frame.Trouble != Dropout)
        FollowNoise(f, frame);
    if (frame.Outlying)
        FollowWeakest(f, frame);
    if (!frame.Good)
        EnterLost(d, frame.Trouble, frame.Signal || BeginsAByte(f, f.NextFrame));
    else {
        TakeBodyByte(d, f.NextFrame, frame, f.NextOffset);
        if (f.NextOffset == ImageLimit)
            EndTapeAndSearch(d);
    }
}

// The body begins where the short pilot's run ends in a byte's start. Where no
// start is seen there, the body is looked for as lost, from where the pilot's
// length puts its start: a tape with no body is one whose signal stops there.
void StartBody(Decoder& d)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Body;
    f.NextOffset = BodyImageOffset;
    f.LastGoodOffset = BodyImageOffset - 1;
    std::uint64_t start = 0;
    bool seen = false;
    if (FindStartAtRunEnd(f, start, seen)) {
        f.NextFrame = start;
        f.LastGoodFirst = start - UnitsPerByte;
        f.LastGoodEnd = UnitAt(f, start).Start;
        // The frames already complete are read now.
        while (f.Now == Section::Body && f.NextFrame + UnitsPerByte <= f.UnitCount)
            TakeFrame(d, DecodeFrame(f, f.NextFrame));
        return;
    }
    const std::uint64_t expected = f.SecondPilotRun + SecondPilotUnits - SecondPilotMissing;
    f.NextFrame = std::max(expected, f.PilotEnd + 1);
    f.LastGoodFirst = f.NextFrame - UnitsPerByte;
    // Timed from the pilot's last unit at the pilot's own unit length: the
    // grid's units since may have followed whatever took the pilot's end.
    f.LastGoodEnd = UnitAt(f, f.PilotEnd).End + static_cast<double>(f.NextFrame - f.PilotEnd - 1) * f.PilotUnit;
    const std::uint64_t at = std::min(f.NextFrame, f.UnitCount - 1);
    f.NextFrame = at;
    // A start seen where the pilot's length puts the body's, of a byte that
    // did not read clean or that the recording cut, is a byte lost.
    // The level falling away after the pilot is no start: a start's high half
    // must follow.
    const bool byte = seen && BeginsAByte(f, start) && start + PilotSlack >= expected && start <= expected + PilotSlack;
    EnterLost(d, Dropout, byte);
    f.SectionStart = f.LastGoodEnd;
    f.LossSlack = PilotSlack;
    // Where neither the pilot's end nor its start was seen, nothing tells where
    // the body's bytes lie: the pilot may still go on, but no byte is placed.
    f.BodyUnplaced = !f.SecondPilotTimed;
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

// The loss is given up at `at`: the tape ended there if its signal had simply
// stopped after its last byte; otherwise its body's length after the loss is
// unknown, and the tape is damaged up to its end.
void CloseLoss(Decoder& d, double at, const char* reason)
{
    ByteFramer& f = d.Framer;
    const std::uint32_t offset = f.LastGoodOffset + 1;
    d.Edges.HoldSpeed = false;
    d.Edges.PullIn = false;
    const bool noisy = f.LossChanges >= LossChangesLimit;
    // A tape may end after its short pilot, with no body; where that pilot
    // was cut short, its signal was lost instead.
    const bool pilotCut = f.LastGoodOffset < BodyImageOffset && !SecondPilotWhole(f);
    const bool quiet = f.LossBytes == 0 && !noisy && !pilotCut && reason == nullptr;
    if (quiet || offset >= ImageLimit) {
        EndTape(d, quiet);
        return;
    }
    // Where the signal stopped, the frames that still held a byte are the
    // tape's last; in noise, only the one it was lost in is known to be.
    const unsigned bytes = std::min<unsigned>(noisy ? f.LossAtStart : f.LossBytes, ImageLimit - offset);
    if (bytes > 0) {
        f.Tape.Image.resize(offset + bytes);
        f.LastGoodEnd = f.SectionStart + bytes * f.FrameSamples;
    }
    const char* why = reason != nullptr ? reason : f.LossAtStart ? f.LossTrouble : SignalLost;
    // The span reaches past the image's end: what followed is not known.
    AddDamage(f.Tape, offset, std::min<std::uint32_t>(ImageLimit - 1, static_cast<std::uint32_t>(f.Tape.Image.size())),
              f.SectionStart, std::max(at, f.SectionStart), why);
    EndTape(d);
}

void Resynchronize(Decoder& d, std::uint64_t first, const Frame& one, const Frame& two, double lost)
{
    ByteFramer& f = d.Framer;
    const double start = UnitAt(f, first).Start;
    const double offset = f.LastGoodOffset + 1 + lost;
    if (offset >= ImageLimit || f.BodyUnplaced) {
        CloseLoss(d, start, f.BodyUnplaced ? SignalLost : nullptr);
        EnterSearch(d);
        return;
    }
    const auto at = static_cast<std::uint32_t>(offset);
    if (at > f.LastGoodOffset + 1)
        AddDamage(f.Tape, f.LastGoodOffset + 1, at - 1, f.SectionStart, start, f.LossTrouble);
    TakeBodyByte(d, first, one, at);
    f.Now = Section::Body;
    d.Edges.HoldSpeed = false;
    d.Edges.PullIn = false;
    TakeFrame(d, two);
    while (f.Now == Section::Body && f.NextFrame + UnitsPerByte <= f.UnitCount)
        TakeFrame(d, DecodeFrame(f, f.NextFrame));
}

void InPilot(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    TrackRun(f, u);
    if (f.RunLength >= PilotGoingUnits) {
        f.PilotEnd = u;
        f.PilotUnit = d.Edges.Unit;
        {
            // Against the level over about a frame's units, as frames are read.
            const float a = UnitAt(f, u).Value, b = UnitAt(f, u - 1).Value;
            f.PilotPower += (a * a - f.PilotPower) / UnitsPerByte;
            const float level = std::sqrt(f.PilotPower);
            FollowSlots(f, 1, level > 0 ? std::fabs(a - b) / level : 0.0f, PilotStatsFollow);
        }
        // The tape's level is the first pilot's, then its bytes': a dip that
        // takes the short pilot's end is no new level for the body.
        if (!f.InTape)
            f.Amplitude = static_cast<float>(std::sqrt(f.RunPower / f.RunLength));
        f.FrameSamples = UnitsPerByte * d.Edges.Unit;
        if (f.InTape && f.RunLength > LongestSecondPilotUnits && !f.HeaderHeard) {
            // Nothing of a header block was read before this pilot: it is the
            // first pilot going on after a loss, and the tape is still to come.
            f.InTape = false;
        } else if (f.InTape && f.RunLength > LongestSecondPilotUnits) {
            // The body never came: this is the next tape's first pilot.
            AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, f.SectionStart, UnitAt(f, f.RunStart).Start,
                      "no body");
            EndTape(d);
            f.PilotStart = UnitAt(f, f.RunStart).Start;
            LearnNoiseAfresh(f);
        }
        return;
    }
    // The pilot has ended where its run did, unless it goes on after a glitch
    // longer than the run forgives: a block follows.
    if (u <= f.PilotEnd + PilotGoingUnits)
        return;
    // Where nothing of the header block was read, this pilot is the first
    // going on after a loss, unless it ends nearer where the second would.
    const double since = (UnitAt(f, f.PilotEnd).End - f.PilotStart) / d.Edges.Unit;
    if (f.InTape && !f.HeaderHeard && since < FirstOrSecondPilotUnits)
        f.InTape = false;
    if (!f.InTape)
        StartHeader(d);
    else
        StartBody(d);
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
    f.LossPower += static_cast<double>(value) * value;
    if (u >= f.LossFirst + Window) {
        const float old = UnitAt(f, u - Window).Value;
        f.LossPower -= static_cast<double>(old) * old;
        if (f.LossPower < Window * (FaintFrame * f.Amplitude) * (FaintFrame * f.Amplitude))
            f.LossTrouble = Dropout;
    }
    const float strong = StrongUnit * f.Amplitude;
    d.Edges.HoldSpeed = std::fabs(value) < strong;
    // Changes of level outside a pilot's run: signal or noise where the tape's bytes were.
    if (u > f.LossFirst && f.RunLength < PilotGoingUnits && value * UnitAt(f, u - 1).Value < 0 &&
        std::fabs(value) >= strong && std::fabs(UnitAt(f, u - 1).Value) >= strong)
        ++f.LossChanges;
    if (f.RunLength >= PilotMinUnits && f.LastGoodOffset < BodyImageOffset && SecondPilotWhole(f) &&
        f.RunStart > f.PilotEnd + NewRecordingUnits && !f.LossAtStart && f.LossChanges < LossChangesLimit) {
        // The short pilot ran its length and stopped, and a pilot begins after
        // a pause: a body never begins after one, so this tape's is empty and
        // the pilot is the next tape's.
        d.Edges.HoldSpeed = false;
        d.Edges.PullIn = false;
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
        d.Edges.HoldSpeed = false;
        d.Edges.PullIn = false;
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
        f.LossChanges -= std::min<unsigned>(f.LossChanges, static_cast<unsigned>(f.RunLength));
        const double runStart = UnitAt(f, f.RunStart).Start;
        const std::uint64_t began = PilotBegan(f);
        const std::uint64_t cut = f.LastGoodFirst + (f.LossAtStart ? 2 : 1) * UnitsPerByte;
        // Within a few units of its start the grid may sit half a unit off the
        // new changes and read them weak: a pilot that begins so soon after the
        // last byte runs on from it.
        if (began <= cut + NewRecordingUnits && f.LastGoodOffset >= BodyImageOffset) {
            // It runs on from the tape's last bytes: every byte it overlaps may
            // be the new recording's, and so may the one before, should the
            // grid have slipped onto the new changes inside it; what followed
            // the old recording is lost.
            const std::uint32_t last = f.LastGoodOffset + f.LossAtStart;
            const std::uint64_t back = (began < f.LastGoodFirst ? (f.LastGoodFirst - began) / UnitsPerByte + 1 : 0) + 1;
            const auto first = static_cast<std::uint32_t>(
                std::max<std::int64_t>(BodyImageOffset, static_cast<std::int64_t>(f.LastGoodOffset) - static_cast<std::int64_t>(back)));
            f.Tape.Image.resize(last + 1);
            std::fill(f.Tape.Image.begin() + first, f.Tape.Image.end(), 0);
            f.LastGoodEnd = std::max(f.LastGoodEnd, runStart);
            AddDamage(f.Tape, first, last + 1, UnitAt(f, std::max(began, f.SessionStart)).Start, runStart, NewRecording);
            d.Edges.HoldSpeed = false;
            d.Edges.PullIn = false;
            EndTape(d);
        } else
            CloseLoss(d, runStart, f.LossAtStart && f.LossChanges < LossChangesLimit ? NewRecording : nullptr);
        EnterSearch(d);
        return;
    }
    // The frames on the grid that still hold a byte, one after another from
    // the one the signal was lost in.
    if (u + 1 == f.LossFrame + UnitsPerByte) {
        if (f.LossBytes * UnitsPerByte + f.NextFrame == f.LossFrame && DecodeFrame(f, f.LossFrame).Signal)
            ++f.LossBytes;
        f.LossFrame += UnitsPerByte;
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
    const double start = UnitAt(f, first).Start;
    const double now = (FrameEnd(f, first + UnitsPerByte) - start) / 2;
    const double frameSamples = (f.FrameSamples + now) / 2;
    const double lost = std::max(0.0, (start - f.LastGoodEnd) / frameSamples);
    const double units = std::fabs(lost - std::nearbyint(lost)) * UnitsPerByte;
    // The jitter is that of the grid where the signal is noisy: a frame's
    // place errs by about half the spread of the jump measure, four lengths.
    const double jitter = std::max(BreakSlack, JitterDeviations * std::sqrt(f.TimingVariance) / 2);
    // The frames lost are counted at the mean of the speeds before and after;
    // the speed may have wandered as far again between, and a little besides.
    const double drift = lost * (std::fabs(now - f.FrameSamples) / d.Edges.Unit + SpeedSlack * UnitsPerByte);
    const double slack = jitter + f.LossSlack + drift;
    const bool onGrid = units <= slack;
    const Frame one = DecodeFrame(f, first);
    if (!one.Good)
        return;
    const Frame two = DecodeFrame(f, first + UnitsPerByte);
    // Where the grid cannot tell a frame from one begun a slot off, as after a
    // long loss or a break, a third clean frame must agree.
    if (!two.Good || ((!onGrid || slack >= UnitsPerBit) && !DecodeFrame(f, first + 2 * UnitsPerByte).Good))
        return;
    // The frame before the loss may have straddled the break and read clean.
    if (!onGrid)
        BreakTiming(f, std::max(BodyImageOffset, f.LastGoodOffset), UnitAt(f, f.LastGoodFirst).Start);
    Resynchronize(d, first, one, two, std::nearbyint(lost));
}

}  // namespace

void StartFramer(ByteFramer& f)
{
    f = ByteFramer{};
    f.Now = Section::Searching;
    f.Polarity = 1;
}

void TakeUnit(Decoder& d, float value, double start, double end)
{
    ByteFramer& f = d.Framer;
    const std::uint64_t u = f.UnitCount++;
    f.Units[u % UnitHistory] = UnitValue{value, start, end};

    switch (f.Now) {
    case Section::Searching:
    case Section::Gap:
        TrackRun(f, u);
        if (f.RunLength >= PilotMinUnits) {
            if (!f.InTape)
                SettleTape(d);
            EnterPilot(d, u);
        } else if (f.RunLength == 0 && u > f.SessionStart)
            Unlock(d);  // not a pilot: let the grid lock afresh on whatever comes
        break;
    case Section::Pilot:
        InPilot(d, u);
        break;
    case Section::Header:
        InHeader(d, u);
        break;
    case Section::Body:
        // A resynchronization may have taken frames up to this unit already.
        while (f.Now == Section::Body && f.NextFrame + UnitsPerByte <= f.UnitCount)
            TakeFrame(d, DecodeFrame(f, f.NextFrame));
        break;
    case Section::Lost:
        InLost(d, u);
        break;
    }
}

void WatchGap(Decoder& d, double at, double length)
{
    ByteFramer& f = d.Framer;
    if (f.Now != Section::Gap || !ReadsAsBytes(f.GapSince, length / d.Edges.Unit))
        return;
    if (f.PilotAnchored) {
        // The block began where the pilot ended and bytes follow it: it was none.
        LoseHeader(f.Tape, BodyImageOffset, f.SectionStart, at, "no gap");
        EndTapeAndSearch(d);
        return;
    }
    // The block went on after a loss taken for its end: where its frames lay
    // is not known, and the gap begins later.
    LoseHeader(f.Tape, BodyImageOffset - 1, f.SectionStart, at, "framing error");
    f.GapPlaced = false;
    f.SectionStart = at;
    f.GapSince = HalfRun{};
}

void CheckTimeouts(Decoder& d)
{
    ByteFramer& f = d.Framer;
    const double now = static_cast<double>(d.Edges.SampleIndex);
    if (f.Now == Section::Gap && now - f.SectionStart > GapPatience * d.Edges.NominalUnit) {
        // Without the short pilot, nothing confirms that what was read as the
        // header block was one: the frames of a body read alike.
        LoseHeader(f.Tape, BodyImageOffset, f.SectionStart, now, "no body");
        EndTapeAndSearch(d);
    }
    if (d.Ended.Waiting && now - d.Ended.LastEnd > d.SettleSeconds * d.Rate)
        SettleTape(d);
}

void FinishFramer(Decoder& d)
{
    FlushEdges(d);
    ByteFramer& f = d.Framer;
    const double now = static_cast<double>(d.Edges.SampleIndex);
    // A pilot's run that ended in the last units: the block after it is read as far as it goes.
    if (f.Now == Section::Pilot && f.PilotEnd + 1 < f.UnitCount) {
        if (f.InTape)
            StartBody(d);
        else
            StartHeader(d);
    }
    switch (f.Now) {
    case Section::Searching:
        break;
    case Section::Pilot:
        if (!f.InTape) {
            // The recording ends inside a pilot: a tape began, and no more of it is there.
            BeginTape(d, f.PilotStart);
            f.LastGoodEnd = now;
            AddDamage(f.Tape, TypeImageOffset, BodyImageOffset, now, now, "recording ends inside the pilot");
            EndTape(d);
        } else if (!SecondPilotWhole(f)) {
            f.LastGoodEnd = now;
            AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, now, now, "recording ends inside the second pilot");
            EndTape(d);
        } else {
            // A whole short pilot, the recording's last: the body is empty.
            f.LastGoodEnd = UnitAt(f, f.PilotEnd).End;
            EndTape(d);
        }
        break;
    case Section::Header:
        if (!f.PhaseKnown && f.UnitCount > 0)
            f.LastGoodEnd = UnitAt(f, f.UnitCount - 1).End;
        PlaceHeader(d, true);
        EndTape(d);
        break;
    case Section::Gap:
        AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, f.SectionStart, now, "recording ends inside the gap");
        EndTape(d);
        break;
    case Section::Body:
        // What is left of a frame that had begun.
        if (StartsAByte(f, f.NextFrame)) {
            f.SectionStart = UnitAt(f, f.NextFrame).Start;
            f.LossAtStart = true;
            f.LossBytes = 1;
            f.LossChanges = 0;
            CloseLoss(d, now, "recording ends inside a byte");
        } else
            EndTape(d);
        break;
    case Section::Lost:
        CloseLoss(d, now, f.LossAtStart ? "recording ends inside a byte" : nullptr);
        break;
    }
    SettleTape(d);
    f.Now = Section::Searching;
}
