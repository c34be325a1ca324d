// SPDX-License-Identifier: MIT
// The decoder's stages, as they share state inside this folder: averaging the
// input down to the working rate (decimate.cpp), noting the samples that are no
// signal (clicks.cpp), finding the level changes (edges.cpp) and the unit grid
// of the signal (unit_grid.cpp), framing units into bytes and sections
// (frames.cpp), and assembling the tapes (tapes.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "decode/decode.h"

// Reasons the stages share; one text each, so that spans of one reason join.
inline constexpr char Dropout[] = "dropout";
inline constexpr char FramingError[] = "framing error";
inline constexpr char TimingBreak[] = "timing break";
inline constexpr char SignalLost[] = "signal lost";
inline constexpr char NewRecording[] = "another recording begins";

// The working signal is kept this far back, in samples; a unit is read once
// the grid point after it is settled, which is well within this.
constexpr unsigned SignalHistory = 4096;
// Units are kept this far back: the header block and a dropout before it,
// whose frames are placed once the block's end is seen.
constexpr unsigned UnitHistory = 4096;
// Half-cycles of equal length that establish the unit length on a pilot tone.
constexpr unsigned AcquireHalves = 32;
// Working samples processed together: about 46 ms, over which zero and the
// signal's peak are taken as constant.
constexpr unsigned EdgeBlock = 512;
constexpr unsigned LowpassTaps = 5;
// Sums and maxima are taken in lanes, which the compiler runs side by side.
constexpr unsigned Lanes = 8;

// Finding edges: the input averaged down to a working rate near 11 kHz, its
// DC removed; until a lock, a linear-phase low-pass and a trigger with
// hysteresis that times each level change at its zero crossing; then a
// phase-locked grid of units, kept in step by the changes between units.
// A trigger with hysteresis on the low-passed signal, timing each change of
// level at the zero crossing before it.
struct Trigger {
    int Level;  // +1 high, -1 low
    float Previous;  // the last low-passed sample it saw
    double LastRise, LastFall;  // the latest zero crossings in each direction
    double LastEdge;
    bool Fresh;  // restarted: no half-cycle is under way
};

// A block of working samples in the signal's history, where they stay until
// long after the next block: where it starts, and how many.
struct BlockSpan {
    std::uint64_t First;
    unsigned Count;
};

struct EdgeFinder {
    Averager Averaging;  // of the input fed to the decoder itself
    double NominalUnit;  // working samples per unit at the nominal speed
    float Tail[LowpassTaps - 1];  // the last working samples before the block, for the low-pass
    float Zero;  // the mean of the last block, where the signal's zero stood at its end
    Trigger Acquisition;  // finds the half-cycles of a pilot while there is no lock
    double Halves[AcquireHalves];
    unsigned HalfCount;
    bool Locked;
    // What the framer asked for (SetGridMode): while the signal is lost, the
    // unit length is not chased after noise, and the phase is caught up with quickly.
    bool HoldSpeed;
    bool PullIn;
    unsigned PullInUnits;  // units read since the phase was last looked for
    double Unit;  // working samples per unit, tracked
    double InverseUnit;
    double LeastUnit, MostUnit;  // the unit length the lock began with, less and more the drift it may take
    double GridPoint;  // the unit boundary after UnitStart
    double UnitStart;  // where the next unit to emit begins
    double HalfStart;  // where the half-cycle the units are in began
    double IntegralAtStart;  // the signal's integral up to UnitStart
    double IntegralAtMiddle;  // and up to the middle of the last unit
    double MiddleAt;  // where that middle was
    float LastValue;  // the last unit's level, for the change of level after it
    float LastRaw;  // its mean
    float UnitZero;  // the local zero of the units' means
    float Plateau;  // the level most of the last block's samples keep within
    float Bar;  // the last block's bar for a click, by its level and its samples' spread
    BlockSpan Waiting;  // or the last block, whose level and bar no block needed yet
    float Kept[2];  // the last block's last two working samples, for its last one's click
    float Swing;  // how far the level usually swings at a change
    float InverseSwing;
    float LocalSwing;  // and how far it swung at the last few, never more than usually
    float InverseLocalSwing;
    double PendingLate;  // how late the last change was, not yet applied to the grid
    double LateVariance;  // of the changes' places off the grid: its jitter
    int SlipRun;  // changes in a row found ever further off the grid on one side: + late, - early
    double SlipFirst, SlipLate;  // how far off the run's first and last changes were
    double SlipAt;  // where its first was
    double SlipGrowth, SlipTaken;  // the last step taken, and where
    double SlipBase;  // the unit length before the steps taken one soon after another
    int JumpRun;  // changes in a row found off the grid on one side by about one amount
    double JumpFirst, JumpAt;  // how far off the run's first change was, and where
    double JumpSum;  // of how far off the run's changes were
    double OnGridAt, OnGridLate;  // where the last change on the grid was, and how far off
    std::uint64_t SampleIndex;  // working samples taken into blocks so far
    unsigned BlockFill;
    float Block[EdgeBlock];  // working samples waiting to be processed
    float BlockSpikes[EdgeBlock];  // and their spikes
    float Signal[SignalHistory];  // the working samples, DC removed
    double Cumulative[SignalHistory];  // the sum of all working samples before each
    double Running;  // the sum of all working samples so far
};

enum class Section { Searching, Pilot, Header, Gap, Body, Lost };

// Samples this far from zero, or not numbers, are not a recording's.
constexpr float LargestSample = 64;

// Working samples that were not a number, [Start, End).
struct BadSpan {
    double Start, End;
};

struct UnitValue {
    float Value;
    double Start, End;  // in samples
};

// Half-cycles in a row of a tape's lengths, and how many of them long.
struct HalfRun {
    unsigned Halves;
    unsigned Longs;
};

// A decoded frame of 44 units.
struct Frame {
    float Slots[UnitsPerByte / UnitsPerBit];  // how far each slot's units lean to a 1 (below zero: to a 0)
    unsigned Bits;  // each slot's reading, the start in bit 0
    float Level;  // the root mean square of its units
    std::uint8_t Value;
    bool Good;
    bool Signal;  // it changes level as a byte does, whether or not it reads clean
    bool Outlying;  // clean but for a data bit far weaker than the weakest usually are
    const char* Trouble;  // why it is not good
    double Start, End;  // its units' span, in samples
};

// A frame of the header block, kept until the block's end places it.
struct HeaderSlot {
    double Start, End;  // in samples
    const char* Trouble;  // nullptr when it read clean
    std::uint8_t Value;
};
// Room for the block and for a dropout as long as the block before it.
constexpr unsigned MaxHeaderSlots = 3 * (TypeByteRepeats + HeaderFieldSize);

// Bytes that stand only if the timing held, and why not where it did not.
struct DoubtedBytes {
    bool Pending;
    std::uint32_t First, Last;
    double Start, End;  // in samples
    const char* Trouble;
};

// A clean body frame's place in the timing, for finding where it broke.
struct FrameTiming {
    std::uint32_t Offset;
    double Start, Length;  // in samples
};
// The last three frames before those measured may hold where it broke.
constexpr unsigned TimedFrames = 7;

// The header block, and what follows it up to the body: frames on the grid
// from SlotOrigin on, placed by the pilot's end where a byte's start was
// seen right there, or else by the gap that follows the block's last frame.
// Made new where a tape's header block begins.
struct HeaderBlock {
    HeaderSlot Slots[MaxHeaderSlots];
    unsigned SlotCount;
    std::uint64_t SlotOrigin;
    bool PhaseKnown;
    bool PilotAnchored;
    bool BlockRanOn;  // bytes went on after where the block was placed to end
    bool Heard;  // a frame of the block read clean
    int LastSignalSlot = -1;  // -1 while none had signal
    double End;  // in samples: where the gap began
    int BlockOrigin = -1;  // the slot the placed block began at; -1 where it was not placed
    bool GapPlaced;  // the block was placed by the gap alone: the second pilot must come on time
    double TailChange = -1;  // in samples: a change just after the block's end, its level after still to be seen
    // Where a frame after a clean one was off the grid, the changes are looked
    // for again from the last clean slot on; the slots that frame put in doubt.
    bool Lost;
    bool FoundAgain;
    unsigned LastClean;
    std::uint64_t Doubts;  // a bit for each slot
    std::uint64_t SecondPilotRun;  // the first unit of the short pilot's first run
    bool SecondPilotSeen;
    bool SecondPilotTimed;  // its first run began a gap's length after the header block
};

// The body's signal lost: made new where the loss begins.
struct LossState {
    const char* Trouble;  // what the frame it began in showed, or a dropout's
    bool AtStart;  // the lost frame held a byte
    unsigned Bytes;  // frames in a row, from the one lost in, that still held a byte
    std::uint64_t First;  // the first unit taken while lost
    std::uint64_t Frame;  // the next frame on the grid to look at while lost
    double Power;  // the sum of squared unit values over the last half byte
    unsigned Changes;  // strong changes of level on the grid while lost
    double Slack;  // units the frame found again may lie off the grid, beyond the usual
    bool Unplaced;  // the body's start is not known: the frames found again are placed as best they can be, and listed
    std::uint64_t GridTurn;  // the first unit of the grid's own frames, where frames off it read clean first; 0: none yet
};

// The body's timing, and its speed: made new where a tape begins.
struct TapeTiming {
    FrameTiming Frames[TimedFrames];  // the last clean body frames, oldest first
    unsigned Count;  // how many of them follow one another
    double Variance;  // of the jump measure, in units squared
    // Bytes a frame off the grid put in doubt, as they may have straddled a
    // break and read clean by chance: damaged unless the loss that frame
    // began is read through on the grid.
    DoubtedBytes Doubted;
    bool Broken;  // the timing broke inside the tape's body
    std::uint32_t BreakOffset;  // the first byte the break may have touched
    double BreakStart;  // in samples
    // The last place a loss ended on the grid, not yet borne out by a run of
    // clean frames: the first byte it placed, and where a break would begin.
    bool Unconfirmed;
    std::uint32_t ResyncOffset, ResyncFrom;
    double ResyncAt, ResyncStart;  // in samples: where the first byte placed and where the break would begin
    double SpeedSum;
    unsigned SpeedCount;
};

struct ByteFramer {
    Section Now;
    std::deque<BadSpan> BadSamples;  // of the last stretch of the recording
    std::deque<BadSpan> Clicks;  // likewise, the samples of clicks
    std::deque<BadSpan> Jumps;  // likewise, where the grid's phase jumped
    UnitValue Units[UnitHistory];
    std::uint64_t UnitCount;  // units taken so far; unit i is Units[i % UnitHistory]

    std::uint64_t SessionStart;  // the first unit since the grid last locked
    // The alternating run of units that may be a pilot tone.
    std::uint64_t RunStart;
    std::uint64_t RunLength;
    double RunPower;  // sum of squared unit values over the run
    std::uint64_t LastMiss;  // the last unit that did not alternate
    bool MissTolerated;
    double PilotStart;  // in samples
    std::uint64_t PilotEnd;  // the last unit that was still part of a long alternating run
    double PilotUnit;  // the grid's unit length then

    bool InTape;
    FoundTape Tape;
    int Polarity;  // +1 when a cycle starts with its low half
    float Amplitude;  // the root mean square of a clean unit's value
    // Of the leanings of the slots read as 0 and as 1 in clean frames: the
    // short and the long cycles may come out at different levels.
    float SlotMean[2], SlotVariance[2];
    float PilotPower;  // the mean square of the pilot's last units
    float PilotLeaning;  // how its last pair of units leant, 0 before any
    float WeakSlot[2];  // how little the weakest data slots of each bit lean
    std::uint64_t NextFrame;  // the unit where the next frame starts

    HeaderBlock Header;
    double SectionStart;  // in samples: where the gap or the loss began
    HalfRun GapSince;  // the half-cycles since the gap began

    // The body, and where the signal was last read clean.
    std::uint32_t NextOffset;  // the image offset of the next frame
    std::uint32_t LastGoodOffset;
    double LastGoodEnd;  // in samples
    std::uint64_t LastGoodFirst;  // the unit where the last clean frame began
    LossState Loss;
    double FrameSamples;  // the recent length of a clean frame
    TapeTiming Timing;
    float LastLevel;  // of the last frame read in the header block or the body
};

// Tracing half-cycles: those the trigger times while there is no lock, those
// the units make up once there is, and what the framer read each stretch of
// the recording as.
struct MeasuredHalf {
    double Start, Length;  // in working samples
    double PerUnit;  // units a sample then
    bool High;
};

struct Label {
    double Start, End;  // in working samples
    unsigned Tape;
    TapePart Part;
    long Offset;
    double PerSlot;  // a frame's bit slots a sample, for its bits
};

struct CycleTrace {
    CycleSink Sink;
    void* Context;
    std::vector<MeasuredHalf> Halves;  // those from Handed on are not yet settled
    std::size_t Handed;
    std::deque<Label> Labels;
    std::vector<HalfCycle> Ready;  // a run on its way to the sink
};

// A tape that ended where its signal stopped: it stays open to a loss until
// the next tape begins, the recording ends, or SettleSeconds have passed.
struct OpenEnd {
    bool Waiting;
    FoundTape Tape;
    double LastEnd;  // in samples: where its last byte ended
    double Unit;  // working samples a unit, for what may come back
    float Level;  // the level of its clean units
    HalfRun Since;  // what has come since
};

// Streams: a tape settled because SettleSeconds passed is still watched, as
// a file's would be, until the next tape begins or the recording ends; should
// its signal come back, it is reopened (its end was a loss).
struct SettledWatch {
    bool Watching;
    double LastEnd;  // in samples
    double Unit;
    float Level;
    HalfRun Since;
};

struct Decoder {
    double Rate;
    double SettleSeconds;
    EdgeFinder Edges;
    ByteFramer Framer;
    OpenEnd Ended;
    std::vector<FoundTape> Tapes;
    CycleTrace Trace;
    SettledWatch Settled;
    unsigned Reopened;  // tapes reopened so far, each then the last of Tapes
};

// What a whole block of working samples tells by itself, before the state
// of the decoder it goes to is known: worked out ahead, on the thread that
// reads the recording, so that the decoder need not.
struct BlockFacts {
    std::uint64_t Block;  // which: its first working sample over EdgeBlock
    float Sum;
    bool Bad;  // a sample in it is not a number
    float Furthest;  // FurthestOffLine of the block less its mean, where none is bad
    float Spike;  // the largest of its spikes
};

// decoder.cpp
// As FeedWorkingSamples, with the facts of `known` whole blocks that end
// among the samples, in order, worked out ahead.
void FeedWorkingBlocks(Decoder* decoder, const float* working, const float* spikes, std::size_t count,
                       const BlockFacts* facts, std::size_t known);

// edges.cpp
// Returns the working rate.
double StartEdges(EdgeFinder& edges, double rate);
// The facts of the block of EdgeBlock working samples at `samples`.
BlockFacts FactsOf(std::uint64_t block, const float* samples, const float* spikes);
// Takes working samples, with the facts of `known` whole blocks that end
// among them, in order, where they were worked out ahead.
void FeedWorking(Decoder& decoder, const float* working, const float* spikes, std::size_t count,
                 const BlockFacts* facts, std::size_t known);
void FlushEdges(Decoder& decoder);

// unit_grid.cpp
// A half-cycle the trigger timed, ending at `at`: a run of equal ones locks the grid.
void Acquire(EdgeFinder& edges, double half, double at);
// Hands the framer every unit that ends before `until`.
void EmitUnits(Decoder& decoder, double until);
void UnlockGrid(EdgeFinder& edges);
// What the framer asks of the grid. Following, the signal's changes steer
// its phase and its speed. Searching, as where the signal is lost, it keeps
// the speed, catches the phase up quickly and looks for it again every so
// often. Pulling in, it does that while it still follows the speed, as where
// the signal is back but the grid may lie off its changes.
enum class GridMode { Follow, PullIn, Search };
void SetGridMode(EdgeFinder& edges, GridMode mode);
// Where the signal is lost after the grid took steps in the speed since
// `since`, the last clean frame's start, which no clean frame bore out, they
// were the loss's own beginning: the unit length is as before them again.
void UndoRecentSlip(EdgeFinder& edges, double since);
// The integral of the signal from its start to t, each sample standing for
// the span of half a sample either side of it.
// Started: t is known not to lie before the recording began.
template <bool Started = false, typename Grid = EdgeFinder>
inline double Integral(const Grid& e, double t)
{
    // Nothing is asked of the time before the recording began.
    if (!Started)
        t = std::max(t, 0.0);
    const auto k = static_cast<std::int64_t>(t + 0.5);
    const auto at = static_cast<std::uint64_t>(k) % SignalHistory;
    return e.Cumulative[at] + (t + 0.5 - static_cast<double>(k)) * e.Signal[at];
}

// How far the unit length may wander from its lock: as far as a pilot may be
// off its speed, for a capstan that slips to that speed within the tape.
constexpr double MaxDrift = 0.13;

// lost_grid.cpp
// While the signal is lost: the phase, and where the signal is back at one
// level the unit length too, looked for again in the last units.
void SearchPhase(EdgeFinder& edges);
// The working signal's mean over [start, end), in samples still kept.
float SignalMean(const EdgeFinder& edges, double start, double end);
// The sum of the working signal's squares off its mean over the samples of
// [start, end), where they are still kept.
bool SignalSpread(const EdgeFinder& edges, double start, double end, double& spread);

// clicks.cpp
// Notes the samples of a block that are not a number or out of range, and
// copies it into copy with them made zero.
void TakeBadSamples(Decoder& decoder, const float* block, unsigned count, float* copy);
// How far the sample furthest off the line of its neighbours lies, of those
// with both in the block.
float FurthestOffLine(const float* block, unsigned count);
// Notes the clicks in a block of working samples, its DC taken away.
// The largest of a block's spikes, as AverageDown gives them.
float LargestSpike(const float* spikes, unsigned count);
void FindClicks(Decoder& decoder, const float* block, const float* spikes, unsigned count, float furthest, float spike);

// frames.cpp
void StartFramer(ByteFramer& framer);
void TakeUnit(Decoder& decoder, float value, double start, double end);
// Most units of a body only wait for the rest of their byte: they are kept
// here without a call.
inline void GiveUnit(Decoder& d, float value, double start, double end)
{
    ByteFramer& f = d.Framer;
    if (f.Now == Section::Body && f.UnitCount + 1 < f.NextFrame + UnitsPerByte) {
        f.Units[f.UnitCount++ % UnitHistory] = UnitValue{value, start, end};
        return;
    }
    TakeUnit(d, value, start, end);
}
// Acts on time passing where no unit comes, as in a gap or a dropout.
void CheckTimeouts(Decoder& decoder);
void FinishFramer(Decoder& decoder);

// Runs the trigger over samples [from, count) of a low-passed block whose
// sample i lies at origin + i, calling edge(context, half-cycle's start, its
// length, whether it was high) at each change until it returns false; returns
// where it stopped.
using EdgeAction = bool (*)(void* context, double start, double length, bool high);
unsigned RunTrigger(Trigger& trigger, const float* smooth, float threshold, double origin, unsigned from,
                    unsigned count, EdgeAction edge, void* context);
void RestartTrigger(Trigger& trigger, float level, double at);

// halves.cpp
// A half-cycle of this many units, as the trace shows it.
HalfClass ClassOfHalf(double units);
// Counts a half-cycle of this many units into run: true once the run reads as
// bytes, short and long halves as bytes have them, which hiss does not keep to
// and a pilot, short alone, does not have.
bool ReadsAsBytes(HalfRun& run, double units);

// cycles.cpp
void MeasureHalf(Decoder& decoder, double start, double length, bool high);
// What the framer read [start, end) as; an end of infinity lasts until the next label.
void AddLabel(Decoder& decoder, double start, double end, TapePart part, long offset);
void EndLabels(Decoder& decoder, double at);
// Hands on the half-cycles that are settled, or all of them at the end.
void FlushCycles(Decoder& decoder, bool all);

// tapes.cpp: the tape builder. The framer hands it what it found, each where
// it lies in the image, and never edits a tape's image or damage itself.
void BeginTape(Decoder& decoder, double start);
// A body byte read clean: the image so far ends with it.
void ByteRead(FoundTape& tape, std::uint32_t offset, std::uint8_t value);
// A header byte read clean, in its place.
void HeaderByteRead(FoundTape& tape, std::uint32_t offset, std::uint8_t value);
// The type byte, its copies read clean and agreeing.
void TypeRead(FoundTape& tape, std::uint8_t type);
// Bytes [first, end) not known after all, 0x00 in the image, which grows to hold them.
void BytesUnknown(FoundTape& tape, std::uint32_t first, std::uint32_t end);
void AddDamage(FoundTape& tape, std::uint32_t first, std::uint32_t last, double start, double end,
               const char* reason);
// The header block read is not to be trusted after all: its bytes are lost,
// from the type byte to `last`, and what was listed of them gives way.
void LoseHeader(FoundTape& tape, std::uint32_t last, double start, double end, const char* reason);
// The bytes in doubt, where a loss did not show the timing held: damaged.
void DamageDoubted(ByteFramer& framer);
// The tape read ends; with open, it stays open to a loss for a while.
void EndTape(Decoder& decoder, bool open = false);
// The open tape, if any, is final.
void SettleTape(Decoder& decoder);
// The number the next tape found will have: read off the tapes, so that the
// trace numbers its labels without calling into the tape builder.
inline unsigned NextTapeNumber(const Decoder& d)
{
    return static_cast<unsigned>(d.Tapes.size() + 1 + d.Ended.Waiting);
}
// A half-cycle timed while the grid is not locked: a tape's signal coming
// back after its open end means the end was a loss.
void WatchOpenEnd(Decoder& decoder, double at, double length);
// Streams: a tape settled for the time alone reopened when its signal comes back.
void ReopenSettled(Decoder& decoder, double at, double length);

// frames.cpp, likewise: bytes where the gap should be mean that what was read
// as a header block was none.
void WatchGap(Decoder& decoder, double at, double length);
// A change just after the header block's end, once the level after it is in
// (or, `final`, as much of it as the recording holds): a byte's ran on there.
void JudgeBlockTail(Decoder& decoder, bool final);
