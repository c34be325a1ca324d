// SPDX-License-Identifier: MIT
// Framing units into bytes: finding a pilot tone, the start of the header
// block after it, the gap, the body, and where the signal was lost and found.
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
// How long after its pilot a block may begin before it is looked for as lost.
constexpr unsigned SyncPatience = 2 * UnitsPerByte;
constexpr unsigned HeaderBlockFrames = TypeByteRepeats + HeaderFieldSize;
constexpr std::uint32_t TypeImageOffset = TapeSignatureSize + TypeByteOffset;
constexpr std::uint32_t HeaderImageOffset = TapeSignatureSize + HeaderFieldOffset;
constexpr std::uint32_t BodyImageOffset = TapeSignatureSize + BodyOffset;
constexpr std::uint32_t ImageLimit = TapeSignatureSize + MaxPayloadSize;

// A frame is clean when its start and stop are right, its units follow the
// ideal signal of its bits closely (a correlation of 1 is exact), and its level
// is near the tape's.
constexpr float MinFit = 0.6f;
// A bit is trusted when the noise seen so far would flip it with odds below
// e^-10: its log-likelihood ratio, 2 mean |x| / variance for a slot's value x.
constexpr float MinConfidence = 10;
constexpr float SlotStatsFollow = 1.0f / 256;
// However quiet the noise, a slot that leans this little, against the usual,
// was not read where the signal was whole: as where it comes back after a dropout.
constexpr float MinShare = 0.15f;
constexpr float PilotStatsFollow = 1.0f / 64;
constexpr char Dropout[] = "dropout";
constexpr float FaintFrame = 0.25f;
constexpr float LoudFrame = 4.0f;
constexpr float StrongUnit = 0.3f;  // of the tape's level: a weaker unit holds no level
constexpr float AmplitudeFollow = 1.0f / 32;

// After the header the gap and the second pilot come within this many times
// their nominal length, at the slowest speed.
constexpr double GapPatience = 2.5 * (GapPairs + SecondPilotCycles) * UnitsPerShortCycle;
// A body byte is placed by the time elapsed since the last clean one; beyond
// this the speed is too uncertain to count bytes, and the tape ends.
constexpr double LongestLossSeconds = 1.0;
// A label that lasts until the next one.
constexpr double Open = std::numeric_limits<double>::infinity();

const UnitValue& UnitAt(const ByteFramer& f, std::uint64_t i)
{
    return f.Units[i % UnitHistory];
}

Frame DecodeFrame(const ByteFramer& f, std::uint64_t first)
{
    float v[UnitsPerByte];
    double power = 0;
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        v[u] = UnitAt(f, first + u).Value * static_cast<float>(f.Polarity);
        power += static_cast<double>(v[u]) * v[u];
    }
    Frame frame{};
    unsigned slots = 0;
    double fit = 0;
    float weakest = INFINITY;
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const float* slot = v + s * UnitsPerBit;
        const float x = slot[1] - slot[2];
        slots |= static_cast<unsigned>(x > 0) << s;
        fit += -slot[0] + std::fabs(x) + slot[3];
        frame.Slots[s] = std::fabs(x);
        weakest = std::min(weakest, std::fabs(x));
    }
    frame.Value = static_cast<std::uint8_t>(slots >> 1);
    const double rms = std::sqrt(power / UnitsPerByte);
    frame.Level = static_cast<float>(rms);
    const bool framed = !(slots >> StartSlot & 1u) && (slots >> FirstStopSlot) == 3u;
    if (rms < FaintFrame * f.Amplitude)
        frame.Trouble = Dropout;
    else if (!framed)
        frame.Trouble = "framing error";
    else if (rms > LoudFrame * f.Amplitude || fit < MinFit * std::sqrt(UnitsPerByte * power) ||
             2 * f.SlotMean * weakest < MinConfidence * f.SlotVariance || weakest < MinShare * f.SlotMean)
        frame.Trouble = "noise";
    frame.Good = frame.Trouble == nullptr;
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

void FollowSlots(ByteFramer& f, float x, float share)
{
    f.SlotMean += (x - f.SlotMean) * share;
    f.SlotVariance += ((x - f.SlotMean) * (x - f.SlotMean) - f.SlotVariance) * share;
}

void FollowLevel(ByteFramer& f, const Frame& frame)
{
    for (float x : frame.Slots)
        FollowSlots(f, x, SlotStatsFollow);
    f.Amplitude += (frame.Level - f.Amplitude) * AmplitudeFollow;
}

void EnterPilot(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Pilot;
    f.PilotEnd = u;
    AddLabel(d, UnitAt(f, f.RunStart).Start, Open, TapePart::Pilot, -1);
    // Each pair of pilot units leans like a slot; the noise is learnt from them
    // until frames come, starting from a guess on the safe side.
    f.SlotMean = 2 * static_cast<float>(std::sqrt(f.RunPower / f.RunLength));
    f.SlotVariance = f.SlotMean * f.SlotMean / 100;
    if (!f.InTape)
        f.PilotStart = UnitAt(f, f.RunStart).Start;
}

void EnterGap(Decoder& d, double at)
{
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

void ResolveType(ByteFramer& f)
{
    const unsigned* best = std::max_element(f.TypeVotes, f.TypeVotes + 256);
    f.Tape.Type = static_cast<std::uint8_t>(best - f.TypeVotes);
    f.Tape.Image[TypeImageOffset] = f.Tape.Type;
    // The ten copies must agree in a clear majority for the type to be known.
    if (*best * 2 <= TypeByteRepeats)
        AddDamage(f.Tape, TypeImageOffset, TypeImageOffset, f.TypeStart, f.TypeEnd, "type bytes disagree");
}

void TakeHeaderFrame(Decoder& d, std::uint64_t first, const Frame& frame)
{
    ByteFramer& f = d.Framer;
    const unsigned index = f.HeaderFrames++;
    const double start = UnitAt(f, first).Start;
    const double end = FrameEnd(f, first);
    if (frame.Good) {
        CountSpeed(f, first);
        FollowLevel(f, frame);
    }
    AddLabel(d, start, end, TapePart::Header,
             index < TypeByteRepeats ? TypeImageOffset : HeaderImageOffset + (index - TypeByteRepeats));
    if (index < TypeByteRepeats) {
        f.TypeStart = std::min(f.TypeStart, start);
        f.TypeEnd = end;
        if (frame.Good)
            ++f.TypeVotes[frame.Value];
    } else {
        const std::uint32_t offset = HeaderImageOffset + (index - TypeByteRepeats);
        if (frame.Good)
            f.Tape.Image[offset] = frame.Value;
        else
            AddDamage(f.Tape, offset, offset, start, end, frame.Trouble);
    }
    f.LastGoodEnd = end;
    f.NextFrame = first + UnitsPerByte;
    if (f.HeaderFrames == HeaderBlockFrames) {
        ResolveType(f);
        EnterGap(d, end);
    }
}

void TakeBodyByte(Decoder& d, std::uint64_t first, const Frame& frame, std::uint32_t offset)
{
    ByteFramer& f = d.Framer;
    FoundTape& tape = f.Tape;
    tape.Image.resize(offset + 1);
    tape.Image[offset] = frame.Value;
    AddLabel(d, UnitAt(f, first).Start, FrameEnd(f, first), TapePart::Body, offset);
    CountSpeed(f, first);
    FollowLevel(f, frame);
    f.LastGoodOffset = offset;
    f.LastGoodEnd = FrameEnd(f, first);
    f.NextFrame = first + UnitsPerByte;
    f.NextOffset = offset + 1;
}

void EndTapeAndSearch(Decoder& d)
{
    EndTape(d);
    EnterSearch(d);
}

void EnterLost(Decoder& d, const char* trouble);

// The frame at NextFrame, in the header or the body.
void TakeFrame(Decoder& d, const Frame& frame)
{
    ByteFramer& f = d.Framer;
    if (f.Now == Section::Header)
        TakeHeaderFrame(d, f.NextFrame, frame);
    else if (!frame.Good)
        EnterLost(d, frame.Trouble);
    else {
        TakeBodyByte(d, f.NextFrame, frame, f.NextOffset);
        if (f.NextOffset == ImageLimit)
            EndTapeAndSearch(d);
    }
}

// How many frames were lost between the pilot and a frame found here. The
// pilot's run ends a few units into the first start, or earlier where noise
// broke it.
unsigned FramesAfterPilot(const ByteFramer& f, std::uint64_t first)
{
    return static_cast<unsigned>((first + UnitsPerBit - std::min(first + UnitsPerBit, f.PilotEnd)) / UnitsPerByte);
}

bool NearPilotEnd(const ByteFramer& f, std::uint64_t first)
{
    return first + UnitsPerBit >= f.PilotEnd && first <= f.PilotEnd + SyncPatience;
}

// A block begins right after its pilot; a frame found later is placed by the
// whole frames that fit between, which were lost.
void Synchronize(Decoder& d, std::uint64_t first, const Frame& frame)
{
    ByteFramer& f = d.Framer;
    const unsigned skipped = FramesAfterPilot(f, first);
    const double start = UnitAt(f, first).Start;
    const double lostStart = start - skipped * f.FrameSamples;
    if (!f.InTape) {
        BeginTape(d, f.PilotStart);
        f.Now = Section::Header;
        f.HeaderFrames = std::min(skipped, HeaderBlockFrames - 1);
        f.TypeStart = f.TypeEnd = lostStart;
        for (unsigned i = TypeByteRepeats; i < f.HeaderFrames; ++i) {
            const std::uint32_t offset = HeaderImageOffset + (i - TypeByteRepeats);
            AddDamage(f.Tape, offset, offset, lostStart, start, "framing error");
        }
        TakeHeaderFrame(d, first, frame);
        return;
    }
    f.Now = Section::Body;
    if (skipped > 0)
        AddDamage(f.Tape, BodyImageOffset, BodyImageOffset + skipped - 1, lostStart, start, "framing error");
    TakeBodyByte(d, first, frame, BodyImageOffset + skipped);
}

void EnterLost(Decoder& d, const char* trouble)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Lost;
    f.LossTrouble = trouble;
    // A byte was cut where its frame began like one and still had signal: a
    // faint one is only the ringing of the filters after the last byte.
    f.LossAtStart = trouble != Dropout && StartsAByte(f, f.NextFrame);
    f.SectionStart = UnitAt(f, f.NextFrame).Start;
    f.RunLength = 0;
    f.LossPower = 0;
    f.LossFirst = f.UnitCount;
    d.Edges.HoldSpeed = true;
    d.Edges.PullIn = true;
}

// The tape ends where it was lost; a byte that had begun there was cut.
void CloseLost(Decoder& d)
{
    ByteFramer& f = d.Framer;
    const std::uint32_t offset = f.LastGoodOffset + 1;
    if (f.LossAtStart && offset < ImageLimit) {
        f.Tape.Image.resize(offset + 1);
        f.LastGoodEnd = f.SectionStart + f.FrameSamples;
        AddDamage(f.Tape, offset, offset, f.SectionStart, f.LastGoodEnd, "recording ends inside a byte");
    }
    d.Edges.HoldSpeed = false;
    d.Edges.PullIn = false;
    EndTape(d);
}

void EndLost(Decoder& d)
{
    CloseLost(d);
    EnterSearch(d);
}

void Resynchronize(Decoder& d, std::uint64_t first, const Frame& one, const Frame& two)
{
    ByteFramer& f = d.Framer;
    const double start = UnitAt(f, first).Start;
    // The speed on both sides of the loss, so that drift does not add up.
    const double frameSamples = (f.FrameSamples + (FrameEnd(f, first + UnitsPerByte) - start) / 2) / 2;
    const double lost = std::max(0.0, std::nearbyint((start - f.LastGoodEnd) / frameSamples));
    const double offset = f.LastGoodOffset + 1 + lost;
    if (offset >= ImageLimit) {
        EndLost(d);
        return;
    }
    const auto at = static_cast<std::uint32_t>(offset);
    if (at > f.LastGoodOffset + 1)
        AddDamage(f.Tape, f.LastGoodOffset + 1, at - 1, f.LastGoodEnd, start, f.LossTrouble);
    TakeBodyByte(d, first, one, at);
    f.Now = Section::Body;
    d.Edges.HoldSpeed = false;
    d.Edges.PullIn = false;
    TakeFrame(d, two);
}

void InPilot(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    TrackRun(f, u);
    if (f.RunLength >= PilotGoingUnits) {
        f.PilotEnd = u;
        FollowSlots(f, std::fabs(UnitAt(f, u).Value - UnitAt(f, u - 1).Value), PilotStatsFollow);
        f.Amplitude = static_cast<float>(std::sqrt(f.RunPower / f.RunLength));
        f.FrameSamples = UnitsPerByte * d.Edges.Unit;
        if (f.InTape)
            f.LastGoodEnd = UnitAt(f, u).End;
        if (f.InTape && f.RunLength > LongestSecondPilotUnits) {
            // The body never came: this is the next tape's first pilot.
            AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, f.SectionStart, UnitAt(f, f.RunStart).Start,
                      "no body");
            EndTape(d);
            f.PilotStart = UnitAt(f, f.RunStart).Start;
        }
        return;
    }
    // A block begins with two clean frames, lest noise in the pilot fake one;
    // a body of one byte may be followed by nothing.
    constexpr unsigned Span = 2 * UnitsPerByte;
    if (u + 1 >= f.SessionStart + Span) {
        const std::uint64_t first = u + 1 - Span;
        if (NearPilotEnd(f, first)) {
            f.Polarity = UnitAt(f, first).Value < 0 ? 1 : -1;
            if (StartsAByte(f, first)) {
                const Frame one = DecodeFrame(f, first);
                const Frame two = one.Good ? DecodeFrame(f, first + UnitsPerByte) : one;
                if (one.Good && (two.Good || (f.InTape && two.Trouble == Dropout))) {
                    Synchronize(d, first, one);
                    if (two.Good)
                        TakeFrame(d, two);
                    return;
                }
            }
        }
    }
    if (u < f.PilotEnd + SyncPatience + Span)
        return;
    // Nothing framed after the pilot. A second pilot may end an empty body;
    // if a byte did begin after it, the body is looked for as lost.
    if (!f.InTape) {
        EnterSearch(d);
        return;
    }
    f.Polarity = UnitAt(f, f.PilotEnd + 1).Value < 0 ? 1 : -1;
    f.NextFrame = f.PilotEnd + 1;
    if (!StartsAByte(f, f.NextFrame)) {
        EndTapeAndSearch(d);
        return;
    }
    f.LastGoodOffset = BodyImageOffset - 1;
    f.LastGoodEnd = UnitAt(f, f.NextFrame).Start;
    EnterLost(d, "framing error");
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
    d.Edges.HoldSpeed = std::fabs(value) < StrongUnit * f.Amplitude;
    if (f.RunLength >= PilotMinUnits) {
        // The next tape's pilot. The grid ran on by itself while the signal
        // was gone, and may sit half a unit off this pilot's changes, where it
        // cannot tell which way to move: it locks afresh on the pilot.
        EndLost(d);
        return;
    }
    // Two clean frames in a row, where a byte may be: the signal is back.
    constexpr unsigned Span = 2 * UnitsPerByte;
    if (u + 1 < Span || u + 1 - Span + UnitsPerBit < f.NextFrame)
        return;
    const std::uint64_t first = u + 1 - Span;
    if (!StartsAByte(f, first))
        return;
    const Frame one = DecodeFrame(f, first);
    if (!one.Good)
        return;
    const Frame two = DecodeFrame(f, first + UnitsPerByte);
    if (two.Good)
        Resynchronize(d, first, one, two);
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
        if (f.RunLength >= PilotMinUnits)
            EnterPilot(d, u);
        else if (f.RunLength == 0 && u > f.SessionStart)
            Unlock(d);  // not a pilot: let the grid lock afresh on whatever comes
        break;
    case Section::Pilot:
        InPilot(d, u);
        break;
    case Section::Header:
    case Section::Body:
        if (u + 1 == f.NextFrame + UnitsPerByte)
            TakeFrame(d, DecodeFrame(f, f.NextFrame));
        break;
    case Section::Lost:
        InLost(d, u);
        break;
    }
}

void CheckTimeouts(Decoder& d)
{
    ByteFramer& f = d.Framer;
    const double now = static_cast<double>(d.Edges.SampleIndex);
    if (f.Now == Section::Gap && now - f.SectionStart > GapPatience * d.Edges.NominalUnit) {
        AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, f.SectionStart, now, "no body");
        EndTapeAndSearch(d);
    } else if (f.Now == Section::Lost && now - f.SectionStart > LongestLossSeconds * d.Rate)
        EndLost(d);
}

void FinishFramer(Decoder& d)
{
    FlushEdges(d);
    ByteFramer& f = d.Framer;
    // A body of one byte, which the recording ends right after.
    for (std::uint64_t first = std::max(f.SessionStart, f.PilotEnd - std::min(f.PilotEnd, std::uint64_t{UnitsPerBit}));
         f.Now == Section::Pilot && f.InTape && first + UnitsPerByte <= f.UnitCount && NearPilotEnd(f, first);
         ++first) {
        f.Polarity = UnitAt(f, first).Value < 0 ? 1 : -1;
        if (StartsAByte(f, first)) {
            const Frame frame = DecodeFrame(f, first);
            if (frame.Good)
                Synchronize(d, first, frame);
        }
    }
    switch (f.Now) {
    case Section::Searching:
        break;
    case Section::Pilot:
        if (f.InTape)
            EndTape(d);  // an empty body
        break;
    case Section::Header: {
        const std::uint32_t first = HeaderImageOffset + std::max(f.HeaderFrames, TypeByteRepeats) - TypeByteRepeats;
        ResolveType(f);
        AddDamage(f.Tape, first, BodyImageOffset - 1, f.LastGoodEnd, f.LastGoodEnd, "recording ends inside the header");
        EndTape(d);
        break;
    }
    case Section::Gap:
        AddDamage(f.Tape, BodyImageOffset, BodyImageOffset, f.SectionStart, static_cast<double>(d.Edges.SampleIndex),
                  "no body");
        EndTape(d);
        break;
    case Section::Body:
        // What is left of a frame that had begun.
        if (StartsAByte(f, f.NextFrame)) {
            f.SectionStart = UnitAt(f, f.NextFrame).Start;
            f.LossAtStart = true;
            EndLost(d);
        } else
            EndTape(d);
        break;
    case Section::Lost:
        EndLost(d);
        break;
    }
    f.Now = Section::Searching;
}
