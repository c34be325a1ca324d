// SPDX-License-Identifier: MIT
// The header block's grid lost and found again: where a frame after a clean
// one is off the grid, as after a step in the speed that left the grid half a
// unit off the changes, where it no longer moves, the grid looks for them
// again, and the block's frames for a byte's start at any unit. Two clean
// frames in a row go on the block, at the slot the time since the last clean
// one gives at the speeds either side; the frames between are read again
// across the step.
#include <vector>

#include "decode/framer.h"

namespace {

static_assert(MaxHeaderSlots <= 64, "a bit for each slot the loss put in doubt");

void SetSlot(ByteFramer& f, unsigned index, const Frame& frame)
{
    HeaderBlock& h = f.Header;
    HeaderSlot& slot = h.Slots[index];
    slot = HeaderSlot{frame.Start, frame.End, nullptr, frame.Value};
    h.LastSignalSlot = std::max(h.LastSignalSlot, static_cast<int>(index));
}

enum class Search { Going, Found, Broken };

// Whether the frames from `first` on read clean, `frames` of them: the block
// goes on from the first where the time since the last clean slot places it;
// where it places none, the timing broke since.
Search FoundAt(Decoder& d, std::uint64_t first, unsigned frames)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    const HeaderSlot last = h.Slots[h.LastClean];
    if (first < f.SessionStart || UnitAt(f, first).Start < last.End || !StartsAByte(f, first))
        return Search::Going;
    const Frame one = ReadFrame(d, first);
    if (!one.Good)
        return Search::Going;
    std::uint8_t next = 0;
    for (unsigned k = 1; k < frames; ++k) {
        const Frame frame = ReadFrame(d, first + k * UnitsPerByte);
        if (!frame.Good)
            return Search::Going;
        next = k == 1 ? frame.Value : next;
    }
    // Placed by the second frame, where the grid no longer pulls in on the changes.
    const double second = UnitAt(f, first + UnitsPerByte).Start;
    const double before = last.End - last.Start, after = FrameEnd(f, first + UnitsPerByte) - second;
    const double start = second - after, found = UnitAt(f, first).Start;
    double count = 0, reach = 0;
    // Where the place is not known to a slot, two frames cannot tell a frame
    // from one begun a slot off, as the type byte's copies repeat: a third
    // must agree.
    if (!CountFrames(start - last.End, before, after, FoundAgainSlack + StepLag(before, after), count, reach))
        return Search::Broken;
    if (reach >= UnitsPerBit && frames < 3)
        return Search::Going;
    const auto missing = static_cast<unsigned>(count);
    const unsigned index = h.LastClean + 1 + missing;
    if (index >= MaxHeaderSlots || first < index * std::uint64_t{UnitsPerByte})
        return Search::Broken;
    std::vector<Frame> between;
    static_assert(StepFramesAfter == 2, "the frames found again after the span");
    const StepRead step = ReadAcrossStep(d, StepSpan{last.End, found, before / UnitsPerByte, after / UnitsPerByte, 0.0f, last.Value, {one.Value, next}}, between, missing);
    // Frames that read otherwise across the step: those after may not.
    if (step == StepRead::Misread)
        return Search::Going;
    const bool borne = step == StepRead::Borne;
    for (unsigned k = 0; k < between.size(); ++k)
        SetSlot(f, index - 1 - k, between[k]);
    // Every frame the loss took read again, and the clean one before it where
    // the step lay inside it: the timing held through it, and the slots
    // before stand.
    for (unsigned i = 0; missing > 0 && borne && i < MaxHeaderSlots; ++i)
        if (h.Doubts >> i & 1u)
            h.Slots[i].Trouble = nullptr;
    h.Doubts = 0;
    h.Lost = false;
    h.FoundAgain = true;
    SetGridMode(d.Edges, GridMode::Follow);
    h.SlotOrigin = first - index * std::uint64_t{UnitsPerByte};
    TakeHeaderSlot(d, first, one);
    return Search::Found;
}

}  // namespace

void LoseHeaderGrid(Decoder& d, unsigned last)
{
    ByteFramer& f = d.Framer;
    f.Header.Lost = true;
    f.Header.LastClean = last;
    SetGridMode(d.Edges, GridMode::PullIn);
}

bool FindHeaderAgain(Decoder& d, std::uint64_t u)
{
    for (unsigned frames = 2; frames <= 3; ++frames) {
        const Search search = u + 1 >= frames * UnitsPerByte ? FoundAt(d, u + 1 - frames * UnitsPerByte, frames) : Search::Going;
        if (search == Search::Found)
            return true;
        // Clean frames off the block's grid: the rest of the block is where
        // the timing broke, and stays as it was read.
        if (search == Search::Broken) {
            d.Framer.Header.Lost = false;
            d.Framer.Header.Doubts = 0;
            SetGridMode(d.Edges, GridMode::Follow);
            return false;
        }
    }
    return false;
}
