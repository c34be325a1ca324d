// SPDX-License-Identifier: MIT
// Placing the header block after the first pilot: the block by the pilot's
// end, or by the gap that follows its last frame; the type byte from its
// copies; and the gap, which must run until the short pilot comes.
#include <algorithm>
#include <cmath>

#include "decode/framer.h"

namespace {

constexpr unsigned HeaderBlockFrames = TypeByteRepeats + HeaderFieldSize;

// The header block has ended once this many frames have passed without signal:
// longer than a dropout inside the block may last, well within the gap.
constexpr unsigned GapSlots = HeaderBlockFrames;

// Copies of the type byte that must read clean, and agree, for it to be known.
constexpr unsigned TypeCopiesNeeded = 2;
static_assert(MaxHeaderSlots * UnitsPerByte + 2 * UnitsPerByte <= UnitHistory, "the header's units stay in the history");
constexpr float LowestPercent = 2.33f;  // deviations below the mean
// Frames before one off the grid that may have straddled the break.
constexpr unsigned HeaderSlotsDoubted = FramesDoubted;
// Where a block's last byte ran on into the gap by no more than this, its
// timing broke inside it; further on, the bytes go on and the block was none.
constexpr unsigned BlockTailUnits = UnitsPerBit;

}  // namespace

// The header block. Its frames are kept as they come and placed once its end
// is seen: where the pilot ran up to a byte's start, the block begins there;
// otherwise its last frame is the last with signal before the gap, which
// begins with the level held low.
void TakeHeaderSlot(Decoder& d, std::uint64_t first, const Frame& frame, bool learn)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    const unsigned index = static_cast<unsigned>((first - h.SlotOrigin) / UnitsPerByte);
    f.NextFrame = first + UnitsPerByte;
    if (index >= MaxHeaderSlots)
        return;
    HeaderSlot& slot = h.Slots[index];
    slot.Start = UnitAt(f, first).Start;
    slot.End = FrameEnd(f, first);
    slot.Trouble = frame.Trouble;
    slot.Value = frame.Value;
    f.LastLevel = frame.Level;
    // As in the body, the frame before one off the grid may have straddled a
    // break; and where the break was a whole number of units, which leaves
    // the grid's phase as it was, so may the one before that: in the body the
    // bytes found again show where the timing broke, and a header block has
    // only the gap after it.
    // Read as it comes, a frame off the grid after a clean one may be where
    // the grid lost the changes: they are looked for again, and the doubt
    // lifted where the frames between are read through.
    if (!frame.Good && Misframed(frame.Trouble)) {
        int clean = static_cast<int>(index) - 1;
        while (clean >= 0 && h.Slots[clean].Trouble != nullptr)
            --clean;
        const bool lost = learn && !h.Lost && clean >= 0;
        for (unsigned k = 1; k <= HeaderSlotsDoubted && k <= index; ++k)
            if (h.Slots[index - k].Trouble == nullptr) {
                h.Slots[index - k].Trouble = frame.Trouble;
                h.Doubts |= lost ? std::uint64_t{1} << (index - k) : 0;
            }
        if (lost)
            LoseHeaderGrid(d, static_cast<unsigned>(clean));
    }
    h.SlotCount = std::max(h.SlotCount, index + 1);
    h.Heard = h.Heard || frame.Good;
    if (frame.Good && learn) {
        CountSpeed(f, slot.End - slot.Start);
        FollowLevel(f, frame);
    }
    if (frame.Signal || frame.Good)
        h.LastSignalSlot = static_cast<int>(index);
}

namespace {

// The ten copies of the type byte repeat every frame, so a frame begun some
// slots into one may read clean too; where the pilot's end did not fix the
// phase, the phase whose frames read clean the most is the block's.
void Rephase(Decoder& d)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    const std::uint64_t earliest = std::max(f.SessionStart, f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd));
    auto cleanFrom = [&](std::uint64_t origin) {
        unsigned clean = 0;
        for (std::uint64_t at = origin; at + UnitsPerByte <= f.UnitCount && at < origin + MaxHeaderSlots * UnitsPerByte;
             at += UnitsPerByte)
            clean += StartsAByte(f, at) && ReadFrame(d, at).Good;
        return clean;
    };
    std::uint64_t best = h.SlotOrigin;
    unsigned most = cleanFrom(best);
    bool tied = false;
    for (unsigned shift = 1; shift < UnitsPerByte; ++shift) {
        // Each other phase, from its first frame after the pilot.
        std::uint64_t origin = h.SlotOrigin + shift;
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
        h.PhaseKnown = false;
        return;
    }
    if (best == h.SlotOrigin)
        return;
    h.SlotOrigin = best;
    h.SlotCount = 0;
    h.LastSignalSlot = -1;
    for (std::uint64_t at = best; at + UnitsPerByte <= f.UnitCount && h.SlotCount < MaxHeaderSlots; at += UnitsPerByte)
        TakeHeaderSlot(d, at, ReadFrame(d, at), false);
}

void EndHeader(Decoder& d)
{
    d.Framer.Header.Lost = false;
    SetGridMode(d.Edges, GridMode::Follow);
    PlaceHeader(d, false);
    EnterGap(d, d.Framer.Header.End);
}

// The grid's phase for the header block is known from first, a frame's start:
// the frames from the pilot's end on are read, and then those that follow.
void SetHeaderPhase(Decoder& d, std::uint64_t first)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    h.PhaseKnown = true;
    const std::uint64_t earliest = f.PilotEnd - std::min<std::uint64_t>(f.PilotEnd, StartBeforeRunEnd);
    std::uint64_t origin = first;
    while (origin >= earliest + UnitsPerByte && origin - UnitsPerByte >= f.SessionStart &&
           f.UnitCount - (origin - UnitsPerByte) < UnitHistory)
        origin -= UnitsPerByte;
    h.SlotOrigin = origin;
    f.NextFrame = origin;
    while (f.NextFrame + UnitsPerByte <= f.UnitCount && h.SlotCount < MaxHeaderSlots)
        TakeHeaderSlot(d, f.NextFrame, ReadFrame(d, f.NextFrame));
}

// After a dropout at the pilot's end, the first two clean frames in a row give
// the grid's phase; noise in a dropout does not fake two.
bool FindHeaderPhase(Decoder& d, std::uint64_t first)
{
    ByteFramer& f = d.Framer;
    const int polarity = f.Polarity;
    f.Polarity = UnitAt(f, first).Value < 0 ? 1 : -1;
    if (StartsAByte(f, first) && ReadFrame(d, first).Good && ReadFrame(d, first + UnitsPerByte).Good) {
        SetHeaderPhase(d, first);
        return true;
    }
    f.Polarity = polarity;
    return false;
}

}  // namespace

// Whether the gap is seen to begin after a slot: the frame after it starts at
// the low level and holds it, where a dropout would start near zero and a
// byte's start holds the low level for two units only.
bool GapBeginsAfter(const ByteFramer& f, int slot)
{
    const std::uint64_t after = f.Header.SlotOrigin + static_cast<std::uint64_t>(slot + 1) * UnitsPerByte;
    if (slot < 0 || after + 3 >= f.UnitCount)
        return false;
    const float polarity = static_cast<float>(f.Polarity), strong = StrongUnit * f.Amplitude;
    return UnitAt(f, after).Value * polarity < -strong && UnitAt(f, after + 2).Value * polarity < strong &&
           UnitAt(f, after + 3).Value * polarity < strong;
}

// Whether the gap begins inside a slot: three units in a row at the low
// level, which no byte holds, where a dropout leaves them near zero.
bool GapBeginsWithin(const ByteFramer& f, int slot)
{
    const std::uint64_t first = f.Header.SlotOrigin + static_cast<std::uint64_t>(slot) * UnitsPerByte;
    const float polarity = static_cast<float>(f.Polarity), strong = StrongUnit * f.Amplitude;
    unsigned held = 0;
    for (std::uint64_t u = first; u < first + UnitsPerByte && u < f.UnitCount; ++u) {
        held = UnitAt(f, u).Value * polarity < -strong ? held + 1 : 0;
        if (held > LongestHalfUnits)
            return true;
    }
    return false;
}

// Places the frames kept; `cut` when the recording ended before the block did.
void PlaceHeader(Decoder& d, bool cut)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    // Frames found again after the grid lost the changes lie on a phase of
    // their own.
    if (h.PhaseKnown && !h.PilotAnchored && !h.FoundAgain)
        Rephase(d);
    FoundTape& tape = f.Tape;
    int origin = -1;  // the slot of the block's first frame, when known
    if (h.PhaseKnown && h.PilotAnchored)
        origin = 0;
    else if (h.PhaseKnown && !cut && h.LastSignalSlot + 1 >= static_cast<int>(HeaderBlockFrames) &&
             h.LastSignalSlot + 1 < static_cast<int>(h.SlotCount) && GapBeginsAfter(f, h.LastSignalSlot)) {
        origin = h.LastSignalSlot + 1 - static_cast<int>(HeaderBlockFrames);
        h.GapPlaced = true;
    }
    // Placed by the pilot, a block whose gap begins inside its last frame
    // with signal, or in the frame after it before the block's end, was cut
    // short inside, where its timing broke: the frames from the first
    // misframed one on hold bytes from further on, at places not known.
    // Where none misframed, whole bytes were cut, anywhere in the block: the
    // type's copies still agree, but every byte of the field is in doubt.
    const int lastSlot = static_cast<int>(HeaderBlockFrames) - 1;
    if (origin == 0 && h.LastSignalSlot >= 0 && h.LastSignalSlot <= lastSlot &&
        (GapBeginsWithin(f, h.LastSignalSlot) || (h.LastSignalSlot < lastSlot && GapBeginsWithin(f, h.LastSignalSlot + 1)))) {
        const int misframed = static_cast<int>(
            std::find_if(h.Slots, h.Slots + h.LastSignalSlot + 1, [](const HeaderSlot& slot) { return Misframed(slot.Trouble); }) -
            h.Slots);
        const int broken = std::min(misframed, static_cast<int>(TypeByteRepeats));
        for (int i = broken; i < static_cast<int>(HeaderBlockFrames); ++i)
            if (h.Slots[i].Trouble == nullptr)
                h.Slots[i].Trouble = TimingBreak;
    }
    // A clean frame past the block's end would mean the block is not where it was placed.
    for (int i = origin + static_cast<int>(HeaderBlockFrames); origin >= 0 && i < static_cast<int>(h.SlotCount); ++i)
        if (h.Slots[i].Trouble == nullptr)
            origin = -1;
    const double before = h.SlotCount > 0 ? h.Slots[0].Start : f.LastGoodEnd;
    const double after = h.SlotCount > 0 ? h.Slots[std::max(h.LastSignalSlot, 0)].End : f.LastGoodEnd;
    h.BlockOrigin = origin;
    if (origin < 0) {
        // Nothing tells where the block lay.
        const char* why = cut ? "recording ends inside the header" : h.SlotCount > 0 && h.LastSignalSlot >= 0 ? FramingError : Dropout;
        AddDamage(tape, TypeImageOffset, cut ? BodyImageOffset : BodyImageOffset - 1, before, after, why);
        h.End = after;
        f.LastGoodEnd = after;
        return;
    }
    auto slotAt = [&](unsigned k) -> const HeaderSlot* {
        const unsigned i = static_cast<unsigned>(origin) + k;
        return i < h.SlotCount ? &h.Slots[i] : nullptr;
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
    else
        TypeRead(tape, type);
    for (unsigned k = TypeByteRepeats; k < HeaderBlockFrames; ++k) {
        const HeaderSlot* slot = slotAt(k);
        const std::uint32_t offset = HeaderImageOffset + (k - TypeByteRepeats);
        if (slot == nullptr) {
            // The recording ended before this byte: the body never came either.
            AddDamage(tape, offset, BodyImageOffset, after, after, "recording ends inside the header");
            break;
        }
        if (slot->Trouble == nullptr)
            HeaderByteRead(tape, offset, slot->Value);
        else
            AddDamage(tape, offset, offset, slot->Start, slot->End, slot->Trouble);
    }
    for (unsigned k = 0; k < HeaderBlockFrames; ++k)
        if (const HeaderSlot* slot = slotAt(k))
            AddLabel(d, slot->Start, slot->End, TapePart::Header,
                     k < TypeByteRepeats ? TypeImageOffset : HeaderImageOffset + (k - TypeByteRepeats));
    const HeaderSlot* last = slotAt(HeaderBlockFrames - 1);
    h.End = last != nullptr ? last->End : after;
    f.LastGoodEnd = h.End;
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
    f.Header = HeaderBlock{};
    f.LastGoodEnd = UnitAt(f, f.PilotEnd).End;
    std::uint64_t start = 0;
    bool seen = false;
    f.Header.PilotAnchored = FindStartAtRunEnd(d, start, seen);
    if (f.Header.PilotAnchored) {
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
    HeaderBlock& h = f.Header;
    // No run in a header block alternates this long: the pilot went on after
    // a dropout or a glitch, and the block is still to come.
    TrackRun(f, u);
    if (f.RunLength >= PilotGoingUnits) {
        f.InTape = false;
        f.Now = Section::Pilot;
        f.PilotEnd = u;
        return;
    }
    if (!h.PhaseKnown) {
        constexpr unsigned Span = 2 * UnitsPerByte;
        if (u + 1 >= f.SessionStart + Span && FindHeaderPhase(d, u + 1 - Span))
            return;
        if (u > f.PilotEnd + MaxHeaderSlots * UnitsPerByte) {
            f.LastGoodEnd = UnitAt(f, u).End;
            EndHeader(d);
        }
        return;
    }
    // Placed by the pilot, the block ends with its last frame; otherwise once
    // the signal has stopped for longer than a dropout inside it lasts.
    auto ended = [&] {
        return h.PilotAnchored ? h.SlotCount == HeaderBlockFrames
                               : static_cast<int>(h.SlotCount) - 1 - h.LastSignalSlot >= static_cast<int>(GapSlots) ||
                                     h.SlotCount == MaxHeaderSlots;
    };
    // Frames found again go on the block up to this unit.
    if (h.Lost && FindHeaderAgain(d, u)) {
        while (!ended() && f.NextFrame + UnitsPerByte <= u + 1)
            TakeHeaderSlot(d, f.NextFrame, ReadFrame(d, f.NextFrame));
        if (ended())
            EndHeader(d);
        return;
    }
    if (u + 1 != f.NextFrame + UnitsPerByte)
        return;
    TakeHeaderSlot(d, f.NextFrame, ReadFrame(d, f.NextFrame));
    if (ended())
        EndHeader(d);
}

// A change of level just after the block's last frame, as a byte's makes:
// the block ran on past where its frames put its end, and its timing broke
// inside it (a buffer played twice, say). Where every frame read clean, the
// break misframed none: whole bytes, or whole slots in the last ones, were
// played twice, anywhere in the block, and every byte of the field is in
// doubt. It is judged once the level after it is in.
void WatchBlockEnd(Decoder& d, double at, double length)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    const HalfClass kind = ClassOfHalf(length / d.Edges.Unit);
    if (h.BlockOrigin < 0 || h.TailChange >= 0 || at > f.SectionStart + BlockTailUnits * d.Edges.Unit ||
        (kind != HalfClass::Short && kind != HalfClass::Long))
        return;
    h.TailChange = at;
}

// A byte's change swings to a byte's level. The gap's flat level, drawn
// back to zero by a high-pass, swings past it by a fifth of the tape's
// level at most, and slowly: that change is none.
void JudgeBlockTail(Decoder& d, bool final)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    if (h.TailChange < 0)
        return;
    const double now = static_cast<double>(d.Edges.SampleIndex);
    const double at = h.TailChange, until = at + d.Edges.Unit;
    if (!final && now < until)
        return;
    h.TailChange = -1;
    if (f.Now != Section::Gap || h.BlockOrigin < 0)
        return;
    const double end = std::min(until, now);
    if (end > at && std::fabs(SignalMean(d.Edges, at, end)) < StrongUnit * f.Amplitude)
        return;
    for (unsigned k = TypeByteRepeats; k < HeaderBlockFrames; ++k) {
        const HeaderSlot& slot = h.Slots[static_cast<unsigned>(h.BlockOrigin) + k];
        const std::uint32_t offset = HeaderImageOffset + (k - TypeByteRepeats);
        // A byte already listed keeps its own reason.
        if (slot.Trouble != nullptr)
            continue;
        BytesUnknown(f.Tape, offset, offset + 1);
        AddDamage(f.Tape, offset, offset, slot.Start, slot.End, TimingBreak);
    }
    h.BlockOrigin = -1;
}

void WatchGap(Decoder& d, double at, double length)
{
    ByteFramer& f = d.Framer;
    HeaderBlock& h = f.Header;
    if (f.Now == Section::Gap)
        WatchBlockEnd(d, at, length);
    if (f.Now != Section::Gap || !ReadsAsBytes(f.GapSince, length / d.Edges.Unit))
        return;
    // The block began where the pilot ended and bytes go on after it: it was
    // none, unless they stop within a frame or two, as where a buffer was
    // played twice inside the block and its timing broke.
    if (h.PilotAnchored && h.BlockRanOn) {
        LoseHeader(f.Tape, BodyImageOffset, f.SectionStart, at, "no gap");
        EndTapeAndSearch(d);
        return;
    }
    // Otherwise the block went on after a loss taken for its end, or past
    // where the pilot put its end: where its frames lay is not known, and the
    // gap begins later.
    LoseHeader(f.Tape, BodyImageOffset - 1, f.SectionStart, at, h.PilotAnchored ? TimingBreak : FramingError);
    h.BlockRanOn = true;
    h.BlockOrigin = -1;
    h.GapPlaced = false;
    f.SectionStart = at;
    f.GapSince = HalfRun{};
}
