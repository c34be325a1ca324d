// SPDX-License-Identifier: MIT
// The framer's stages, as they share state inside this folder: judging a
// frame (judge.cpp), the pilot (pilot.cpp), the header block (header.cpp,
// and header_lost.cpp where its grid is lost), the byte grid's losses and
// breaks (grid.cpp), frames read again across a step in the speed
// (step_read.cpp), and the body and the sections (frames.cpp). What they
// all weigh is named here once.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "decode/internal.h"

// A pilot is found by a run this long: far shorter than either pilot.
constexpr unsigned PilotMinUnits = 256;

// A pilot's run stops two units into the start of the byte after it (its
// second low unit passes for a glitch), or a little earlier where noise
// flipped a unit: the start lies no further than this before the run's end.
constexpr unsigned StartBeforeRunEnd = 6;

// A run this long means the pilot goes on: no alternating run in a body, which
// ends at the next start, is as long (0xFF bytes give 42 units at most).
constexpr unsigned PilotGoingUnits = 48;

// The units of the short pilot that its run on the grid is seen to have: the
// gap takes its first half, and the grid locks some 32 halves into it.
constexpr unsigned SecondPilotUnits = SecondPilotCycles * UnitsPerShortCycle;
constexpr unsigned SecondPilotMissing = 32;
constexpr float FaintFrame = 0.25f;
constexpr float StrongUnit = 0.3f;  // of the tape's level: a weaker unit holds no level

// A frame found again after a loss lies where the time since the last clean
// one puts it within this many units, beside the grid's jitter and the
// speed's drift, where it is placed by a frame the grid reads on its changes
// again. Further off, the timing broke, and how many bytes it took or added
// is not known: a break of a byte and a unit is no shift of a unit.
constexpr double FoundAgainSlack = 0.3;

// Every byte changes level at least every two units; three strong units at
// one level are no byte's, as where a splice or lost samples joined two
// places of the tape, or where the gap begins.
constexpr unsigned LongestHalfUnits = 2;

// A label that lasts until the next one.
constexpr double Open = std::numeric_limits<double>::infinity();

inline const UnitValue& UnitAt(const ByteFramer& f, std::uint64_t i)
{
    return f.Units[i % UnitHistory];
}

// judge.cpp
// The frame of the units from `first` in the history, judged by their values,
// and not clean where they do not hold the signal they span.
Frame ReadFrame(const Decoder& d, std::uint64_t first);
// The same of a frame's units read apart from the history; where not
// `jumps`, a jump the grid took where they lie does not count, as where
// they were read on a grid of their own.
Frame ReadUnits(const Decoder& d, const UnitValue* units, bool jumps);
// Whether a frame that did not read clean, by its trouble, is off the byte
// grid: misframed, or holding what no byte holds.
inline bool Misframed(const char* trouble)
{
    return trouble == FramingError || trouble == TimingBreak;
}

// The clean frames just before one off the grid that may have straddled the
// break and read clean by chance: the one it began in, and where it shifted
// the signal by whole slots, as a buffer played twice may, the next too,
// whose slots then read as a byte's. The first of `frames` of them still on
// record, and where it starts.
constexpr unsigned FramesDoubted = 2;
void FirstDoubted(const ByteFramer& f, unsigned frames, std::uint32_t& offset, double& start);

// Whether the bytes the last loss placed when it ended on the grid are not
// yet borne out by a run of clean frames after them.
inline bool ResyncUnconfirmed(const ByteFramer& f)
{
    return f.Timing.Unconfirmed && f.LastGoodOffset < f.Timing.ResyncOffset + TimedFrames;
}
bool StartsAByte(const ByteFramer& f, std::uint64_t first);
bool BeginsAByte(const ByteFramer& f, std::uint64_t first);
void FollowPilot(ByteFramer& f, float lean);
void FollowNoise(ByteFramer& f, const Frame& frame);
void FollowWeakest(ByteFramer& f, const Frame& frame);
void FollowLevel(ByteFramer& f, const Frame& frame);
void LearnNoiseAfresh(ByteFramer& f);

// pilot.cpp
void TrackRun(ByteFramer& f, std::uint64_t u);
void EnterPilot(Decoder& d, std::uint64_t u);
bool FindStartAtRunEnd(Decoder& d, std::uint64_t& start, bool& seen);
bool SecondPilotWhole(const ByteFramer& f);
void InPilot(Decoder& d, std::uint64_t u);

// header.cpp
// The frame from `first` taken as the header block's slot its place on the
// grid gives; `learn` where it is read as it comes.
void TakeHeaderSlot(Decoder& d, std::uint64_t first, const Frame& frame, bool learn = true);
void PlaceHeader(Decoder& d, bool cut);
void StartHeader(Decoder& d);
void InHeader(Decoder& d, std::uint64_t u);

// grid.cpp
// The frames that fit in `elapsed` samples where they last `before` samples
// each, or `after`, or the one and then the other where the speed stepped
// between, `slack` units either way: whether only one count fits, and
// which; and how far either way in units a frame may lie from where it puts it.
bool CountFrames(double elapsed, double before, double after, double slack, double& count, double& reach);
// Where the speed stepped from frames of `before` samples to `after`, how far
// in units the last clean frame's end may lie off the changes, as the grid
// that read it lagged them while its unit length caught up with the step:
// more the larger the step, up to half a unit; none for wow's drift.
double StepLag(double before, double after);
void WatchTiming(ByteFramer& f, std::uint32_t offset, double start, double length, double unit);
void EnterLost(Decoder& d, const char* trouble, bool byte);
void CloseLoss(Decoder& d, double at, const char* reason);
void InLost(Decoder& d, std::uint64_t u);

// header_lost.cpp
// The grid lost the changes inside the header block after the clean slot
// `last`: they are looked for again.
void LoseHeaderGrid(Decoder& d, unsigned last);
// Whether two clean frames in a row end at unit u, on the grid again: the
// block goes on from the first, placed by the time since the last clean
// slot, and the frames between are read again across a step in the speed.
bool FindHeaderAgain(Decoder& d, std::uint64_t u);

// step_read.cpp
// How many clean frames after a span its grid is weighed over, and read on.
constexpr unsigned StepFramesAfter = 2;
// Where the frames between two clean ones begin and end, in samples, with
// the unit length of the one before and of those after, the local zero of
// the units between, the byte the clean frame before holds, and those the
// clean frames after hold, in order.
struct StepSpan {
    double Begin, End;
    double Before, After;
    float Zero;
    std::uint8_t Last;
    std::uint8_t Next[StepFramesAfter];
};
enum class StepRead {
    NoStep,  // the speed changed too little across the span to read it so
    Borne,  // every frame read clean, and the clean one before read as it did
    LastOff,  // every frame read clean, but the clean one before did not
    Unborne,  // not every frame read clean, or the span's signal is gone
    Misread,  // a clean frame after reads another byte on the step's grid
};
// Where the speed stepped across the span, its frames read again on a grid
// of the two speeds: those that read clean, back from its end, are added to
// `clean` (frames already found back from the end) up to `missing` in all.
// None are where a clean frame after reads another byte on that grid: one of
// the two grids is off the changes there.
StepRead ReadAcrossStep(const Decoder& d, const StepSpan& span, std::vector<Frame>& clean, std::size_t missing);

// frames.cpp
double FrameEnd(const ByteFramer& f, std::uint64_t first);
void CountSpeed(ByteFramer& f, double length);
void EnterGap(Decoder& d, double at);
void EnterSearch(Decoder& d);
void EndTapeAndSearch(Decoder& d);
void TakeBodyByte(Decoder& d, std::uint64_t first, const Frame& frame, std::uint32_t offset);
void TakeFrame(Decoder& d, const Frame& frame);
void StartBody(Decoder& d);
