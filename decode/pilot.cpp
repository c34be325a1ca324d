// SPDX-License-Identifier: MIT
// Finding a pilot tone: the run of alternating units, the byte's start it
// ends in, whether a short pilot ran its length, and what comes after a
// pilot: a header block after the first, a body after the short one.
#include <algorithm>
#include <cmath>

#include "decode/framer.h"

namespace {

// Noise may flip a unit of a pilot: the run goes on over one such glitch in
// this many units. A byte's start breaks it twice within four.
constexpr unsigned GlitchSpacing = 32;

// A pilot longer than twice the second one can only be a first pilot.
constexpr unsigned LongestSecondPilotUnits = 2 * SecondPilotCycles * UnitsPerShortCycle;

// A short pilot that the recording ends in is whole when it reaches this near
// its length: a little more than the lock's own spread from tape to tape.
constexpr unsigned PilotEndSlack = 2 * UnitsPerBit;

// The gap's units, as seen from the header block's end to that first run.
constexpr double GapUnitsSeen = GapPairs * UnitsPerShortCycle + SecondPilotMissing;

// From the first pilot's start, midway between where it ends and where the
// second pilot does.
constexpr double FirstOrSecondPilotUnits =
    UnitsPerShortCycle * FirstPilotCycles + (UnitsBeforeBody - UnitsPerShortCycle * FirstPilotCycles) / 2.0;

// A pilot's run stops two units into the start of the byte after it (its
// second low unit passes for a glitch): the start lies no later than this
// after the run's end.
constexpr unsigned StartAfterRunEnd = 2;

}  // namespace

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

void EnterPilot(Decoder& d, std::uint64_t u)
{
    ByteFramer& f = d.Framer;
    f.Now = Section::Pilot;
    f.PilotEnd = u;
    AddLabel(d, UnitAt(f, f.RunStart).Start, Open, TapePart::Pilot, -1);
    if (f.InTape) {
        if (!f.Header.SecondPilotSeen) {
            f.Header.SecondPilotSeen = true;
            f.Header.SecondPilotRun = f.RunStart;
            // A header block placed by the gap alone must end a gap's length
            // before the short pilot, to the nearest frame, or its place is not
            // known; one whose first frame is the first after the pilot's run
            // is placed by both its ends, whatever wow made of the gap's length.
            const double gap = (UnitAt(f, f.RunStart).Start - f.Header.End) / d.Edges.Unit;
            // Where it comes a gap's length after the block, its start was seen.
            f.Header.SecondPilotTimed = std::fabs(gap - GapUnitsSeen) <= UnitsPerByte / 2.0;
            if (f.Header.GapPlaced && !f.Header.SecondPilotTimed && f.Header.BlockOrigin != 0)
                LoseHeader(f.Tape, BodyImageOffset - 1, f.Header.Slots[0].Start, f.Header.End, FramingError);
        }
        return;
    }
    LearnNoiseAfresh(f);
    f.PilotPower = static_cast<float>(f.RunPower / f.RunLength);
    f.PilotStart = UnitAt(f, f.RunStart).Start;
}

// Where a byte's start lies at the end of a pilot's run, if one does: two
// units at one level after a unit at the other, and strong enough. The tape's
// polarity follows from it.
bool FindStartAtRunEnd(Decoder& d, std::uint64_t& start, bool& seen)
{
    ByteFramer& f = d.Framer;
    seen = false;
    const std::uint64_t from = std::max(f.SessionStart + 1, f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd));
    for (std::uint64_t p = from; p <= f.PilotEnd + StartAfterRunEnd && p + 3 < f.UnitCount; ++p) {
        const float a = UnitAt(f, p - 1).Value, b = UnitAt(f, p).Value, c = UnitAt(f, p + 1).Value;
        if (a * b >= 0 || b * c <= 0)
            continue;
        // The first two units at one level after the alternation: a start, or
        // nothing that can be told; a later pair may be the start's second
        // half before a 0 bit, which would turn the tape over.
        const float third = UnitAt(f, p + 2).Value, fourth = UnitAt(f, p + 3).Value;
        if (std::fabs(b + c) <= 2 * StrongUnit * f.Amplitude || b * third >= 0 || b * fourth >= 0)
            return false;
        // Noise that takes a pilot's end can look like a start too: the byte
        // must read clean.
        const int polarity = f.Polarity;
        f.Polarity = b < 0 ? 1 : -1;
        start = p;
        seen = true;
        if (p + UnitsPerByte > f.UnitCount || !ReadFrame(d, p).Good) {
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
    return f.PilotEnd + SecondPilotMissing + PilotEndSlack >= f.Header.SecondPilotRun + SecondPilotUnits;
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
            FollowPilot(f, level > 0 ? std::fabs(a - b) / level : 0.0f);
        }
        // The tape's level is the first pilot's, then its bytes': a dip that
        // takes the short pilot's end is no new level for the body.
        if (!f.InTape)
            f.Amplitude = static_cast<float>(std::sqrt(f.RunPower / f.RunLength));
        f.FrameSamples = UnitsPerByte * d.Edges.Unit;
        if (f.InTape && f.RunLength > LongestSecondPilotUnits && !f.Header.Heard) {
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
    if (f.InTape && !f.Header.Heard && since < FirstOrSecondPilotUnits)
        f.InTape = false;
    if (!f.InTape)
        StartHeader(d);
    else
        StartBody(d);
}
