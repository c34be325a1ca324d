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
// The speed after the step and the step's place are those that let the units
// of the frames lost and of the two clean ones after them hold the most of
// the signal: the new speed within a few hundredths of the grid's after the
// loss, which was still pulling in, in steps that move the clean frames' end
// by a twentieth of a unit; the step in halves of a unit, from a little
// before the frames' start, where the last clean frame still read clean as
// the grid drifted off the changes. Their start and end may lie no further
// than three quarters of a unit from the grid's: a grid a whole unit off
// holds as much of the signal.
constexpr double AfterReach = 0.02;
constexpr double AfterSteps = 20;
constexpr double StepPlaces = 2;
constexpr double StepBefore = UnitsPerByte / 2;
constexpr double Reach = 0.75;

// The grid from `begin`, at `before` up to the unit `at` and at `after` from
// there; `at` may lie before `begin`.
struct StepGrid {
    double Begin, Before, After, At;
    double Place(double i) const { return Begin + std::min(i, At) * Before + std::max(0.0, i - At) * After; }
};

// How much of the signal's power over the grid's units their means hold:
// most where the grid lies on the signal's changes.
double HeldBy(const EdgeFinder& e, const StepGrid& grid, unsigned units)
{
    double at = grid.Place(0), held = 0, last = Integral(e, at);
    for (unsigned u = 1; u <= units; ++u) {
        const double next = grid.Place(u), integral = Integral(e, next);
        held += (integral - last) * (integral - last) / (next - at);
        last = integral;
        at = next;
    }
    return held;
}

}  // namespace

StepRead ReadAcrossStep(const Decoder& d, const StepSpan& span, std::vector<Frame>& clean, std::size_t missing)
{
    const EdgeFinder& e = d.Edges;
    const std::size_t frames = missing - std::min(missing, clean.size());
    if (frames == 0 || std::fabs(span.After - span.Before) < LeastStep * span.Before)
        return StepRead::NoStep;
    if (span.Begin < static_cast<double>(e.SampleIndex) - SignalHistory + UnitsPerByte * span.Before + 1)
        return StepRead::Unborne;
    const auto units = static_cast<unsigned>(frames * UnitsPerByte);
    const unsigned held = units + StepFramesAfter * UnitsPerByte;
    const int speeds = static_cast<int>(AfterReach * AfterSteps * held);
    StepGrid best{};
    double most = -1;
    for (int j = -speeds; j <= speeds; ++j) {
        const double after = span.After * (1 + j / (AfterSteps * held));
        if (after < e.LeastUnit || after > e.MostUnit)
            continue;
        for (int k = -static_cast<int>(StepPlaces * StepBefore); k < static_cast<int>(StepPlaces * units); ++k) {
            const StepGrid grid{span.Begin, span.Before, after, k / StepPlaces};
            if (std::fabs(grid.Place(0) - span.Begin) > Reach * span.Before ||
                std::fabs(grid.Place(units) - span.End) > Reach * after)
                continue;
            const double power = HeldBy(e, grid, held);
            if (power > most) {
                most = power;
                best = grid;
            }
        }
    }
    if (most < 0)
        return StepRead::Unborne;
    // The frame from `first` units after the span's start, read on the grid.
    // A jump the grid took while it drifted off the step's changes, as a
    // step's first changes lie off the grid by one amount, was none.
    UnitValue frame[UnitsPerByte];
    auto read = [&](double first) {
        for (unsigned u = 0; u < UnitsPerByte; ++u) {
            const double start = best.Place(first + u), stop = best.Place(first + u + 1);
            frame[u] = UnitValue{SignalMean(e, start, stop) - span.Zero, start, stop};
        }
        return ReadUnits(d, frame, false);
    };
    // The clean frames after were read on the grid as it pulled in on the
    // step's changes: where one reads another byte on this grid, one of the
    // two lies off them, and those frames are no place to go on from.
    for (unsigned k = 0; k < StepFramesAfter; ++k) {
        const Frame next = read(static_cast<double>((frames + k) * UnitsPerByte));
        if (next.Good && next.Value != span.Next[k])
            return StepRead::Misread;
    }
    // Frames are taken back from the clean one after, while they read clean.
    for (std::size_t k = frames; k-- > 0;) {
        const Frame one = read(static_cast<double>(k * UnitsPerByte));
        if (!one.Good)
            return StepRead::Unborne;
        clean.push_back(one);
    }
    // Where the step lies inside the clean frame before, that frame read
    // clean while the grid drifted off the changes: it stands only where it
    // reads so on this grid too.
    if (best.At >= 0)
        return StepRead::Borne;
    const Frame last = read(-static_cast<double>(UnitsPerByte));
    return last.Good && last.Value == span.Last ? StepRead::Borne : StepRead::LastOff;
}
