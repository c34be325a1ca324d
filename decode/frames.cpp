// SPDX-License-Identifier: MIT
// Framing units into bytes: the framer's sections and the unit each is given,
// the body's bytes as they come on the grid, and the recording's end. Every
// byte is placed by the recording's timing: the header block by the pilot's
// end or the gap after it (header.cpp), the body's bytes by the grid the clean
// bytes around them fix (grid.cpp), never wherever a frame happens to fit;
// each frame is judged by judge.cpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include "decode/framer.h"

namespace {

// After the header the gap and the second pilot come within this many times
// their nominal length, at the slowest speed.
constexpr double GapPatience = 2.5 * (GapPairs + SecondPilotCycles) * UnitsPerShortCycle;

// Where the body's start is known only from the short pilot's length, the
// grid locked some units into the pilot: a frame found then may lie this far
// off, and three clean frames in a row, not two, say the signal is back.
constexpr double PilotSlack = 6;

void Unlock(Decoder& d)
{
    UnlockGrid(d.Edges);
    d.Framer.SessionStart = d.Framer.UnitCount;
    d.Framer.RunLength = 0;
}

}  // namespace

double FrameEnd(const ByteFramer& f, std::uint64_t first)
{
    return UnitAt(f, first + UnitsPerByte - 1).End;
}

void CountSpeed(ByteFramer& f, double length)
{
    f.Timing.SpeedSum += length;
    ++f.Timing.SpeedCount;
    f.FrameSamples += (length - f.FrameSamples) / 16;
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

void EndTapeAndSearch(Decoder& d)
{
    EndTape(d);
    EnterSearch(d);
}

void TakeBodyByte(Decoder& d, std::uint64_t first, const Frame& frame, std::uint32_t offset)
{
    ByteFramer& f = d.Framer;
    FoundTape& tape = f.Tape;
    WatchTiming(f, offset, frame.Start, frame.End - frame.Start, d.Edges.Unit);
    ByteRead(tape, offset, frame.Value);
    AddLabel(d, frame.Start, frame.End, TapePart::Body, offset);
    CountSpeed(f, frame.End - frame.Start);
    FollowLevel(f, frame);
    f.LastGoodOffset = offset;
    f.LastGoodFirst = first;
    f.LastGoodEnd = frame.End;
    f.NextFrame = first + UnitsPerByte;
    f.NextOffset = offset + 1;
}

// The frame at NextFrame, in the body.
void TakeFrame(Decoder& d, const Frame& frame)
{
    ByteFramer& f = d.Framer;
    f.LastLevel = frame.Level;
    // The noise is learnt from every frame read where a byte lies, not only
    // from those clean: where it grows, clean ones are the lucky few.
    if (!frame.Good && frame.Trouble != Dropout)
        FollowNoise(f, frame);
    if (frame.Outlying)
        FollowWeakest(f, frame);
    // A frame off the grid at the tape's level shows the timing broke since
    // the grid was last seen to hold, and the frame before may have
    // straddled the break and read clean by chance.
    // So may every byte a loss just before placed, until enough clean frames
    // bore its place out: they may have been a misreading of this break's.
    if (!frame.Good && Misframed(frame.Trouble) && f.LastGoodOffset >= BodyImageOffset && f.LastGoodOffset + 1 == f.NextOffset) {
        const bool unconfirmed = ResyncUnconfirmed(f);
        const std::uint32_t first = unconfirmed ? f.Timing.ResyncOffset : f.LastGoodOffset;
        const double start = unconfirmed ? f.Timing.ResyncAt : UnitAt(f, f.LastGoodFirst).Start;
        f.Timing.Doubted = DoubtedBytes{true, first, f.LastGoodOffset, start, f.LastGoodEnd, frame.Trouble};
    }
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
    if (FindStartAtRunEnd(d, start, seen)) {
        f.NextFrame = start;
        f.LastGoodFirst = start - UnitsPerByte;
        f.LastGoodEnd = UnitAt(f, start).Start;
        // The frames already complete are read now.
        while (f.Now == Section::Body && f.NextFrame + UnitsPerByte <= f.UnitCount)
            TakeFrame(d, ReadFrame(d, f.NextFrame));
        return;
    }
    // A byte's whole start where the pilot's run ends, of a byte that did not
    // read clean or that the recording cut, is the body's first byte, lost:
    // the body is placed from it, as a pilot that samples were dropped from,
    // or a splice shortened, ends early. The level falling away after the
    // pilot is no start: a start's high half must follow. Where none is seen,
    // as where a dip hides the pilot's end, the body begins where the pilot's
    // length puts it.
    const bool byte = seen && BeginsAByte(f, start);
    const std::uint64_t expected = f.Header.SecondPilotRun + SecondPilotUnits - SecondPilotMissing;
    f.NextFrame = byte ? start : std::max(expected, f.PilotEnd + 1);
    f.LastGoodFirst = f.NextFrame - UnitsPerByte;
    // Timed from the pilot's last unit at the pilot's own unit length: the
    // grid's units since may have followed whatever took the pilot's end.
    f.LastGoodEnd = byte ? UnitAt(f, start).Start
                         : UnitAt(f, f.PilotEnd).End + static_cast<double>(f.NextFrame - f.PilotEnd - 1) * f.PilotUnit;
    const std::uint64_t at = std::min(f.NextFrame, f.UnitCount - 1);
    f.NextFrame = at;
    EnterLost(d, Dropout, byte);
    f.SectionStart = f.LastGoodEnd;
    f.Loss.Slack = byte ? 0 : PilotSlack;
    // Where neither the pilot's end nor its start was seen, nothing tells where
    // the body's bytes lie: the pilot may still go on, and bytes found after
    // are placed as well as they can be, every one listed.
    // A byte's start at the pilot's end places them, read clean or not; so
    // does a run that ends where the pilot's length, counted in units from its
    // first run, puts its end, as where a dip takes the body's first byte and
    // wow the gap's length.
    const bool counted = f.Header.SecondPilotSeen && f.PilotEnd >= expected && f.PilotEnd <= expected + StartBeforeRunEnd;
    f.Loss.Unplaced = !byte && !f.Header.SecondPilotTimed && !counted;
}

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
            TakeFrame(d, ReadFrame(d, f.NextFrame));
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
    JudgeBlockTail(d, false);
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
    JudgeBlockTail(d, true);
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
        if (!f.Header.PhaseKnown && f.UnitCount > 0)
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
            // A loss of the one frame begun.
            f.SectionStart = UnitAt(f, f.NextFrame).Start;
            f.Loss = LossState{};
            f.Loss.AtStart = true;
            f.Loss.Bytes = 1;
            CloseLoss(d, now, "recording ends inside a byte");
        } else
            EndTape(d);
        break;
    case Section::Lost:
        CloseLoss(d, now, f.Loss.AtStart ? "recording ends inside a byte" : nullptr);
        break;
    }
    SettleTape(d);
    f.Now = Section::Searching;
}
