// SPDX-License-Identifier: MIT
// Combining takes of the same tape: each byte from a take that decoded it
// clean; a byte that two takes decoded clean but differently is damaged, never chosen.
#include <algorithm>

#include "decode/decode.h"

namespace {

// Turns several decoded tapes into one tape per group of matching takes, and words the result as a
// line of text. MergeTakes first maps which bytes of each tape are clean, then groups the maps by
// length and header, and combines each group. Combining walks the offsets upwards, which both the
// list of runs and the joining of damaged spans rely on. The maps point into the caller's tapes,
// while the merged tapes are copies. The report reads only the merged result.
constexpr double UnitSeconds = UnitMicroseconds / 1e6;
// Spans are joined by comparing the address of their reason, so every conflict must use this one
// array.
constexpr char TakesDisagree[] = "takes disagree";

// A take as merging sees it: which of its image's bytes decoded clean, and
// the damaged span of each that did not.
struct Take {
    const FoundTape* Tape;
    std::vector<bool> Clean;
    // Null for a clean byte; otherwise points into the tape's Damage, which must stay unchanged
    // while the take is in use.
    std::vector<const DamagedSpan*> Span;
    std::uint32_t End;  // one past the last clean byte: it starts at the tape's end
};

Take Inspect(const FoundTape& tape)
{
    const std::size_t size = tape.Image.size();
    Take take{&tape, std::vector<bool>(size, true), std::vector<const DamagedSpan*>(size, nullptr), 0};
    // Bytes start out clean and spans take that away. A span may run past the image, hence the
    // check on size; where spans overlap, the first one listed keeps the byte.
    for (const DamagedSpan& span : tape.Damage)
        for (std::uint32_t o = span.FirstOffset; o <= span.LastOffset && o < size; ++o) {
            take.Clean[o] = false;
            if (take.Span[o] == nullptr)
                take.Span[o] = &span;
        }
    for (std::uint32_t o = 0; o < size; ++o)
        if (take.Clean[o])
            take.End = o + 1;
    return take;
}

// A damaged span reaching past the image means the tape's end was not found, so its size proves
// nothing about the length.
bool KnownLength(const FoundTape& tape)
{
    return tape.Image.size() >= BodyImageOffset &&
           std::all_of(tape.Damage.begin(), tape.Damage.end(),
                       [&](const DamagedSpan& span) { return span.LastOffset < tape.Image.size(); });
}

// Bytes damaged in either take are passed over, so two takes whose headers share no clean byte
// match on length alone.
bool Matches(const Take& a, const Take& b)
{
    if (a.Tape->Image.size() != b.Tape->Image.size() || !KnownLength(*a.Tape) || !KnownLength(*b.Tape))
        return false;
    for (std::uint32_t o = TypeImageOffset; o < BodyImageOffset; ++o)
        if (a.Clean[o] && b.Clean[o] && a.Tape->Image[o] != b.Tape->Image[o])
            return false;
    return true;
}

// Where image byte `offset` starts, in units from the first pilot's start.
std::uint32_t UnitsBefore(std::uint32_t offset)
{
    constexpr std::uint32_t header = UnitsPerShortCycle * FirstPilotCycles;
    if (offset <= TypeImageOffset)
        return header;
    // The type byte is on the tape TypeByteRepeats times but in the image once, so later header
    // bytes start after all the repeats.
    if (offset < BodyImageOffset)
        return header + UnitsPerByte * (TypeByteRepeats + offset - HeaderImageOffset);
    return UnitsBeforeBody + UnitsPerByte * (offset - BodyImageOffset);
}

// When a take read image byte `offset`. Within a damaged span the span's time
// is shared out evenly; a clean byte is timed back from the next byte whose
// start is known (a damaged span's or the tape's end), at the take's speed.
void ByteTimes(const Take& take, std::uint32_t offset, double& start, double& end)
{
    const FoundTape& tape = *take.Tape;
    if (const DamagedSpan* span = take.Span[offset]) {
        // A span of offsets 10 to 13 lasting from 2.0 s to 2.4 s gives each byte 0.1 s, so byte 12
        // runs from 2.2 s to 2.3 s.
        const double share = (span->EndSeconds - span->StartSeconds) / (span->LastOffset - span->FirstOffset + 1);
        start = span->StartSeconds + share * (offset - span->FirstOffset);
        end = start + share;
        return;
    }
    std::uint32_t known = take.End;
    double knownStart = tape.EndSeconds;
    // Finds the first span that begins after the byte, which needs Damage sorted by FirstOffset.
    const auto next = std::upper_bound(tape.Damage.begin(), tape.Damage.end(), offset,
                                       [](std::uint32_t o, const DamagedSpan& span) { return o < span.FirstOffset; });
    if (next != tape.Damage.end() && next->FirstOffset < known) {
        known = next->FirstOffset;
        knownStart = next->StartSeconds;
    }
    // A faster tape has shorter units; a speed of zero or less counts as 1.0, which also avoids
    // dividing by zero.
    const double unit = UnitSeconds / (tape.Speed > 0 ? tape.Speed : 1.0);
    start = knownStart - (static_cast<double>(UnitsBefore(known)) - UnitsBefore(offset)) * unit;
    end = start + (offset == TypeImageOffset ? TypeByteRepeats : 1) * UnitsPerByte * unit;
}

// Only the last run can grow, so offsets must come in ascending order. A byte from another take,
// or a damaged one between, starts a new run.
void AddRun(std::vector<TakeRun>& runs, unsigned take, std::uint32_t offset)
{
    if (!runs.empty() && runs.back().Take == take && runs.back().LastOffset + 1 == offset)
        runs.back().LastOffset = offset;
    else
        runs.push_back(TakeRun{take, offset, offset});
}

// Takes must not be empty. What is not set again below stays as the first take has it, and a lone
// take is returned whole, with no runs.
MergedTape Combine(const std::vector<const Take*>& takes)
{
    MergedTape merged{*takes.front()->Tape, {}, {}};
    for (const Take* take : takes)
        merged.Takes.push_back(take->Tape->Number);
    if (takes.size() == 1)
        return merged;

    FoundTape& tape = merged.Tape;
    tape.Damage.clear();
    tape.EndSeconds = takes.back()->Tape->EndSeconds;
    double speeds = 0;
    for (const Take* take : takes)
        speeds += take->Tape->Speed;
    tape.Speed = speeds / static_cast<double>(takes.size());

    // Spans join only where one take gave both the reason and the time.
    const Take* spanTake = nullptr;
    // With byte 10 lost in take 1 but clean in take 2, and the rest clean in take 1, the runs are
    // take 1 up to 9, take 2 for 10, then take 1 from 11.
    for (std::uint32_t o = TypeImageOffset; o < tape.Image.size(); ++o) {
        const Take* source = nullptr;
        bool conflict = false;
        for (const Take* take : takes)
            if (take->Clean[o]) {
                // The first clean take is the source, so bytes on which takes agree are credited
                // to the earliest. Later clean takes are compared with it, and one difference is
                // enough for a conflict.
                if (source == nullptr)
                    source = take;
                else
                    conflict = conflict || take->Tape->Image[o] != source->Tape->Image[o];
            }
        if (source != nullptr && !conflict) {
            tape.Image[o] = source->Tape->Image[o];
            AddRun(merged.Runs, source->Tape->Number, o);
            continue;
        }
        const char* reason = TakesDisagree;
        if (conflict) {
            tape.Image[o] = 0;
        } else {
            // Lost in every take: the first take's byte (0x00, or its best guess at the type) and its reason.
            source = takes.front();
            reason = source->Span[o]->Reason;
        }
        double start = 0, end = 0;
        // In a conflict the source read the byte clean, so its time is worked out from the speed;
        // a byte lost everywhere takes its share of the first take's span.
        ByteTimes(*source, o, start, end);
        if (!tape.Damage.empty() && tape.Damage.back().LastOffset + 1 == o && tape.Damage.back().Reason == reason &&
            spanTake == source) {
            tape.Damage.back().LastOffset = o;
            tape.Damage.back().EndSeconds = end;
        } else
            tape.Damage.push_back(DamagedSpan{o, o, start, end, reason});
        spanTake = source;
    }
    // The type byte may have come from another take or been zeroed by a conflict, so the copied
    // type is set again.
    tape.Type = tape.Image[TypeImageOffset];
    return merged;
}

std::string OffsetRange(const TakeRun& run)
{
    return run.FirstOffset == run.LastOffset ? std::to_string(run.FirstOffset)
                                             : std::to_string(run.FirstOffset) + "-" + std::to_string(run.LastOffset);
}

}  // namespace

std::vector<MergedTape> MergeTakes(const std::vector<FoundTape>& tapes)
{
    std::vector<Take> takes;
    takes.reserve(tapes.size());
    for (const FoundTape& tape : tapes)
        takes.push_back(Inspect(tape));

    std::vector<std::vector<const Take*>> groups;
    for (const Take& take : takes) {
        // Matching does not carry over: a take with a damaged header may match two that differ
        // from each other. A take therefore joins the first group whose members all match it.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<const Take*>& members) {
            return std::all_of(members.begin(), members.end(), [&](const Take* m) { return Matches(*m, take); });
        });
        if (group == groups.end())
            groups.push_back({&take});
        else
            group->push_back(&take);
    }

    std::vector<MergedTape> merged;
    // The groups point to elements of takes, which must not grow once grouping has begun.
    for (const std::vector<const Take*>& group : groups)
        merged.push_back(Combine(group));
    return merged;
}

std::string MergeReport(const MergedTape& merged)
{
    std::vector<std::string> heads, names;
    for (std::size_t i = 0; i < merged.Takes.size(); ++i) {
        heads.push_back((i == 0 ? "tapes " : "") + std::to_string(merged.Takes[i]));
        names.push_back("tape " + std::to_string(merged.Takes[i]));
    }
    return MergeReport(merged, heads, names);
}

// Names needs an entry for each of merged.Takes, in the same order; heads are just joined by
// commas.
std::string MergeReport(const MergedTape& merged, const std::vector<std::string>& heads,
                        const std::vector<std::string>& names)
{
    if (merged.Takes.size() < 2)
        return "";
    std::string line = "  merged from";
    const char* separator = " ";
    for (const std::string& head : heads) {
        line += separator + head;
        separator = ", ";
    }
    line += ":";
    separator = " ";
    for (std::size_t take = 0; take < merged.Takes.size(); ++take) {
        const unsigned number = merged.Takes[take];
        std::vector<const TakeRun*> runs;
        // Runs are found by tape number, so the numbers must differ within a group.
        for (const TakeRun& run : merged.Runs)
            if (run.Take == number)
                runs.push_back(&run);
        // A take that gave no byte is still listed among the heads, but gets no offsets.
        if (runs.empty())
            continue;
        const bool one = runs.size() == 1 && runs[0]->FirstOffset == runs[0]->LastOffset;
        line += separator;
        line += one ? "offset " : "offsets ";
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Three runs read as "0-9, 12 and 20-30", two as "0-9 and 12".
            if (i > 0)
                line += i + 1 == runs.size() ? " and " : ", ";
            line += OffsetRange(*runs[i]);
        }
        line += " from " + names[take];
        separator = "; ";
    }
    if (merged.Runs.empty())
        line += " no byte decoded clean in any take";
    return line;
}
