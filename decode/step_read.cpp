// SPDX-License-Identifier: MIT
// Where the speed stepped inside the frames a loss took (a capstan that
// slipped), the grid ran on at the old speed past the step until it saw it,
// and read the frame the step lies in off the signal's changes. Those frames
// are read again on a grid that keeps the speed of the clean frame before
// them up to the step and then fills the span to the clean frame after them:
// the step's place and the new speed are those whose units hold the most of
// the signal, as units on its changes do.
#include <algorithm>
#include <cmath>
#include <vector>

#include "decode/framer.h"

namespace {

// A smaller change of speed across the loss is the grid's own drift, which
// it followed unit by unit: the frames were read as well as they can be.
constexpr double LeastStep = 0.03;
// The grid found again after the loss may still be pulling in on the signal's
// changes: the frames' end is looked for within a unit of it, in eighths,
// and the step's place in halves of a unit.
constexpr int EndSteps = 8;
constexpr double StepPlaces = 2;

// The grid of `units` units from `begin`, at `before` up to the unit `at` and
// at `after` from there.
struct StepGrid {
    double Begin, Before, After, At;
    double Place(double i) const { return Begin + std::min(i, At) * Before + std::max(0.0, i - At) * After; }
};

// How much of the signal's power over the grid's units their means hold:
// most where the grid lies on the signal's changes.
double HeldBy(const EdgeFinder& e, const StepGrid& grid, unsigned units)
{
    double held = 0, last = Integral(e, grid.Begin), at = grid.Begin;
    for (unsigned u = 1; u <= units; ++u) {
        const double next = grid.Place(u), integral = Integral(e, next);
        held += (integral - last) * (integral - last) / (next - at);
        last = integral;
        at = next;
    }
    return held;
}

}  // namespace

void ReadAcrossStep(const Decoder& d, const StepSpan& span, std::vector<Frame>& clean, std::size_t missing)
{
    const EdgeFinder& e = d.Edges;
    const std::size_t frames = missing - std::min(missing, clean.size());
    if (frames == 0 || std::fabs(span.After - span.Before) < LeastStep * span.Before ||
        span.Begin < static_cast<double>(e.SampleIndex) - SignalHistory + 1)
        return;
    // The step's place and the span's end that let the units hold the most
    // of the signal, at the speed before the step and the one after that
    // fills the span up to that end.
    const auto units = static_cast<unsigned>(frames * UnitsPerByte);
    StepGrid best{};
    double most = -1;
    for (unsigned k = 0; k <= StepPlaces * units; ++k)
        for (int j = -EndSteps; j <= EndSteps; ++j) {
            const double at = k / StepPlaces;
            const double end = span.End + j * span.After / EndSteps;
            if (at >= units)
                continue;
            const StepGrid grid{span.Begin, span.Before, (end - span.Begin - at * span.Before) / (units - at), at};
            if (grid.After < e.LeastUnit || grid.After > e.MostUnit)
                continue;
            const double held = HeldBy(e, grid, units);
            if (held > most) {
                most = held;
                best = grid;
            }
        }
    if (most < 0)
        return;
    // Frames are taken back from the clean one after, while they read clean.
    UnitValue frame[UnitsPerByte];
    for (std::size_t k = frames; k-- > 0;) {
        for (unsigned u = 0; u < UnitsPerByte; ++u) {
            const auto i = static_cast<double>(k * UnitsPerByte + u);
            const double start = best.Place(i), stop = best.Place(i + 1);
            frame[u] = UnitValue{SignalMean(e, start, stop) - span.Zero, start, stop};
        }
        const Frame read = ReadUnits(d, frame);
        if (!read.Good)
            return;
        clean.push_back(read);
    }
}
