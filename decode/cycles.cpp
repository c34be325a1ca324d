// SPDX-License-Identifier: MIT
// Classifying half-cycles for a person to read: every half-cycle the decoder
// measured, its class by its length in units, and what the framer read that
// stretch of the recording as.
#include <limits>

#include "decode/internal.h"

namespace {

// A half-cycle is settled this long after it, by when the framer has placed
// every byte it will place there: a loss is given up after a second.
constexpr double SettleSeconds = 1.5;

// Classes by length in units: a short half is one unit and a long one two,
// within a quarter; what lasts four units and more is a gap.
constexpr double NoiseBelow = 0.5;
constexpr double Tolerance = 0.25;
constexpr double GapFrom = 4;

constexpr char Short[] = "short";

const char* ClassOf(double units)
{
    if (units < NoiseBelow)
        return "noise";
    if (units >= 1 - Tolerance && units <= 1 + Tolerance)
        return Short;
    if (units >= 2 - Tolerance && units <= 2 + Tolerance)
        return "long";
    if (units >= GapFrom)
        return "gap";
    return "out of tolerance";
}

}  // namespace

void TraceCycles(Decoder* d, CycleSink sink, void* context)
{
    d->Trace.Sink = sink;
    d->Trace.Context = context;
}

void MeasureHalf(Decoder& d, double start, double length, bool high)
{
    if (d.Trace.Sink == nullptr)
        return;
    const EdgeFinder& e = d.Edges;
    d.Trace.Halves.push_back(MeasuredHalf{start, length, e.Locked ? e.InverseUnit : 1 / e.NominalUnit, high});
}

void AddLabel(Decoder& d, double start, double end, const char* section, long offset)
{
    if (d.Trace.Sink == nullptr)
        return;
    // A pilot is found some way into it: it began with the short halves right before.
    if (section == PilotSection) {
        const std::deque<MeasuredHalf>& halves = d.Trace.Halves;
        for (auto at = halves.rbegin(); at != halves.rend(); ++at)
            if (at->Start < start && at->Start + at->Length >= start - 1) {
                if (ClassOf(at->Length * at->PerUnit) != Short)
                    break;
                start = at->Start;
            }
    }
    std::deque<Label>& labels = d.Trace.Labels;
    if (!labels.empty() && labels.back().End > start)
        labels.back().End = start;
    const unsigned tape = d.Framer.InTape ? d.Framer.Tape.Number : static_cast<unsigned>(d.Tapes.size() + 1);
    labels.push_back(Label{start, end, tape, section, offset, 1 / (UnitsPerBit * d.Edges.Unit)});
}

void EndLabels(Decoder& d, double at)
{
    std::deque<Label>& labels = d.Trace.Labels;
    if (!labels.empty() && labels.back().End > at)
        labels.back().End = at;
}

void FlushCycles(Decoder& d, bool all)
{
    CycleTrace& t = d.Trace;
    if (t.Sink == nullptr)
        return;
    const double settled = all ? std::numeric_limits<double>::infinity()
                               : static_cast<double>(d.Edges.SampleIndex) - SettleSeconds * d.Rate;
    // Multiplications where the loop would otherwise divide, four times a half-cycle.
    const double perSample = 1 / d.Rate;
    while (!t.Halves.empty() && t.Halves.front().Start + t.Halves.front().Length <= settled) {
        const MeasuredHalf& m = t.Halves.front();
        // A half-cycle is read as what its middle lies in.
        const double middle = m.Start + m.Length / 2;
        while (!t.Labels.empty() && t.Labels.front().End <= middle)
            t.Labels.pop_front();
        HalfCycle half{m.Start * perSample, m.Length * perSample * 1e6, m.High, ClassOf(m.Length * m.PerUnit), 0, "", -1,
                       -1};
        if (!t.Labels.empty() && t.Labels.front().Start <= middle) {
            const Label& label = t.Labels.front();
            half.Tape = label.Tape;
            half.Section = label.Section;
            half.Offset = label.Offset;
            // Within a byte: the start, eight bits, then the stop.
            if (label.Offset >= 0) {
                const auto slot = static_cast<long>((middle - label.Start) * label.PerSlot);
                if (slot >= 1 && slot <= static_cast<long>(BitsPerByte))
                    half.Bit = static_cast<int>(slot - 1);
            }
        }
        t.Sink(half, t.Context);
        t.Halves.pop_front();
    }
}
