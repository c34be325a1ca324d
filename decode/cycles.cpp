// SPDX-License-Identifier: MIT
// Tracing half-cycles for a person to read: every half-cycle the decoder
// measured, its class by its length in units, and what the framer read that
// stretch of the recording as. Edges and frames hand it what they find; it
// steers nothing.
#include <limits>

#include "decode/internal.h"

namespace {

// A half-cycle is settled this long after it, by when the framer has placed
// every byte it will place there: a loss is given up after a second.
constexpr double SettleSeconds = 1.5;

// Half-cycles go to the sink in runs of this many: a long recording has
// millions, and a run is copied on whole.
constexpr std::size_t ReadyRun = 128;

}  // namespace

void TraceCycles(Decoder* d, CycleSink sink, void* context)
{
    d->Trace.Sink = sink;
    d->Trace.Context = context;
    d->Trace.Ready.reserve(ReadyRun);
}

void MeasureHalf(Decoder& d, double start, double length, bool high)
{
    if (d.Trace.Sink == nullptr)
        return;
    const EdgeFinder& e = d.Edges;
    // Field by field, for the reason given where they are handed on.
    MeasuredHalf& half = d.Trace.Halves.emplace_back();
    half.Start = start;
    half.Length = length;
    half.PerUnit = e.Locked ? e.InverseUnit : 1 / e.NominalUnit;
    half.High = high;
}

void AddLabel(Decoder& d, double start, double end, TapePart part, long offset)
{
    if (d.Trace.Sink == nullptr)
        return;
    // A pilot is found some way into it: it began with the short halves right before.
    if (part == TapePart::Pilot) {
        const std::vector<MeasuredHalf>& halves = d.Trace.Halves;
        const auto settled = halves.rend() - static_cast<std::ptrdiff_t>(d.Trace.Handed);
        for (auto at = halves.rbegin(); at != settled; ++at)
            if (at->Start < start && at->Start + at->Length >= start - 1) {
                if (ClassOfHalf(at->Length * at->PerUnit) != HalfClass::Short)
                    break;
                start = at->Start;
            }
    }
    std::deque<Label>& labels = d.Trace.Labels;
    if (!labels.empty() && labels.back().End > start)
        labels.back().End = start;
    const unsigned tape = d.Framer.InTape ? d.Framer.Tape.Number : NextTapeNumber(d);
    labels.push_back(Label{start, end, tape, part, offset, 1 / (UnitsPerBit * d.Edges.Unit)});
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
    for (; t.Handed < t.Halves.size(); ++t.Handed) {
        const MeasuredHalf& m = t.Halves[t.Handed];
        if (m.Start + m.Length > settled)
            break;
        // A half-cycle is read as what its middle lies in.
        const double middle = m.Start + m.Length / 2;
        while (!t.Labels.empty() && t.Labels.front().End <= middle)
            t.Labels.pop_front();
        // Filled in where it lies, field by field: built aside and copied in,
        // its bytes would be loaded back whole right after being stored one
        // by one, which stalls the processor.
        HalfCycle& half = t.Ready.emplace_back();
        half.StartSeconds = m.Start * perSample;
        half.Microseconds = m.Length * perSample * 1e6;
        half.High = m.High;
        half.Class = ClassOfHalf(m.Length * m.PerUnit);
        half.Offset = -1;
        half.Bit = -1;
        if (!t.Labels.empty() && t.Labels.front().Start <= middle) {
            const Label& label = t.Labels.front();
            half.Tape = label.Tape;
            half.Part = label.Part;
            half.Offset = static_cast<std::int32_t>(label.Offset);
            // Within a byte: the start, eight bits, then the stop.
            if (label.Offset >= 0) {
                const auto slot = static_cast<long>((middle - label.Start) * label.PerSlot);
                if (slot >= 1 && slot <= static_cast<long>(BitsPerByte))
                    half.Bit = static_cast<std::int8_t>(slot - 1);
            }
        }
        if (t.Ready.size() == ReadyRun) {
            t.Sink(t.Ready.data(), t.Ready.size(), t.Context);
            t.Ready.clear();
        }
    }
    // The halves handed on are dropped once they are the greater part, which
    // keeps the moving of the rest down to a share of the work.
    if (t.Handed * 2 >= t.Halves.size()) {
        t.Halves.erase(t.Halves.begin(), t.Halves.begin() + static_cast<std::ptrdiff_t>(t.Handed));
        t.Handed = 0;
    }
    if (all && !t.Ready.empty()) {
        t.Sink(t.Ready.data(), t.Ready.size(), t.Context);
        t.Ready.clear();
    }
}
