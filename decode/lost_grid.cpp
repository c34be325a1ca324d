// SPDX-License-Identifier: MIT
// Where the signal is lost, the grid looks for its phase and its unit length
// again in the signal's history; and what that history tells of a span: its
// mean, its spread.
#include <algorithm>
#include <cmath>

#include "decode/internal.h"

namespace {

// Half a unit off the signal's changes, the grid reads none of them: the
// phase is looked for among places within half a unit either way, by how
// much of the signal the last units' means keep, and taken where they keep
// clearly more.
constexpr unsigned SearchUnits = 24;
constexpr int SearchSteps = 4;  // places each way: eighths of a unit
constexpr double SearchGain = 1.5;
// The speed may have stepped where the signal was lost (a capstan that slipped
// inside the frame it was lost in): the unit length is looked for along with
// the phase, a hundredth of it apart within the drift the lock allows.
constexpr double SearchSpeedStep = 0.01;
constexpr int SearchSpeeds = static_cast<int>(MaxDrift / SearchSpeedStep + 0.5);
constexpr double SearchCoherence = 0.6;
constexpr double SearchKept = 0.75;
constexpr double SearchLevels = 2;  // the most one half of the units' power may be of the other's
constexpr double SearchSpeedGain = 1.2;  // over the best phase at the speed kept

// The sum of the working samples from first to last, not counting last, and
// of their squares, from the history.
void SumsOf(const EdgeFinder& e, std::int64_t first, std::int64_t last, double& sum, double& squares)
{
    sum = squares = 0;
    for (std::int64_t k = first; k < last; ++k) {
        const double x = e.Signal[static_cast<std::uint64_t>(k) % SignalHistory];
        sum += x;
        squares += x * x;
    }
}

}  // namespace

void SearchPhase(EdgeFinder& e)
{
    const double last = e.UnitStart - e.Unit;
    const double longest = std::min(e.MostUnit, e.Unit * (1 + SearchSpeeds * SearchSpeedStep));
    const double first = last - SearchUnits * longest - longest;
    if (first < static_cast<double>(e.SampleIndex) - SignalHistory + 1 || first < 0)
        return;
    // The units' means, not their sums, so that a longer unit gains nothing by its length.
    struct Place {
        double Energy, Shift, Unit;
    };
    Place here{}, best{}, bestHere{};
    for (int j = -SearchSpeeds; j <= SearchSpeeds; ++j) {
        const double unit = j == 0 ? e.Unit : e.Unit * (1 + j * SearchSpeedStep);
        if (unit < e.LeastUnit || unit > e.MostUnit)
            continue;
        for (int k = -SearchSteps; k <= SearchSteps; ++k) {
            const double by = k * e.Unit / (2 * SearchSteps);
            double energy = 0, before = Integral(e, last - SearchUnits * unit + by);
            for (unsigned u = SearchUnits; u-- > 0;) {
                const double after = Integral(e, last - u * unit + by);
                energy += (after - before) * (after - before);
                before = after;
            }
            const Place place{energy / (unit * unit), by, unit};
            here = j == 0 && k == 0 ? place : here;
            best = place.Energy > best.Energy ? place : best;
            bestHere = j == 0 && place.Energy > bestHere.Energy ? place : bestHere;
        }
    }
    // Another speed only where the signal is back, at one level across the
    // units looked at, and no phase at the speed kept lets the units hold
    // most of its power, while another speed lets them: noise's means keep a
    // share of it near one in the unit's length, and noise would otherwise
    // move the speed anywhere; where the level rises, as out of a dip, the
    // last few loud units alone would choose it.
    double power[2] = {}, sum = 0;
    const auto from = static_cast<std::int64_t>(std::ceil(last - SearchUnits * e.Unit));
    const auto to = static_cast<std::int64_t>(last) + 1;
    const std::int64_t middle = from + (to - 1 - from) / 2 + 1;
    SumsOf(e, from, middle, sum, power[0]);
    SumsOf(e, middle, to, sum, power[1]);
    const bool level = power[0] <= SearchLevels * power[1] && power[1] <= SearchLevels * power[0];
    const double held = (power[0] + power[1]) * e.InverseUnit;
    const bool newSpeed = !e.HoldSpeed && level && best.Energy >= SearchCoherence * held && bestHere.Energy < SearchKept * held &&
                          best.Energy > SearchSpeedGain * bestHere.Energy;
    const Place chosen = newSpeed ? best : bestHere;
    if (newSpeed || chosen.Energy > SearchGain * here.Energy) {
        // The grid point, two units after `last`, moves by the shift and by
        // what the two units gain or lose in length.
        e.GridPoint += chosen.Shift + 2 * (chosen.Unit - e.Unit);
        e.Unit = chosen.Unit;
        e.InverseUnit = 1 / chosen.Unit;
        e.PendingLate = 0;
    }
}

bool SignalSpread(const EdgeFinder& e, double start, double end, double& spread)
{
    const auto first = static_cast<std::int64_t>(std::nearbyint(start));
    const auto last = static_cast<std::int64_t>(std::nearbyint(end));
    if (first < 0 || last <= first || static_cast<double>(first) < static_cast<double>(e.SampleIndex) - SignalHistory ||
        last > static_cast<std::int64_t>(e.SampleIndex))
        return false;
    double sum = 0, squares = 0;
    SumsOf(e, first, last, sum, squares);
    spread = squares - sum * sum / static_cast<double>(last - first);
    return true;
}

float SignalMean(const EdgeFinder& e, double start, double end)
{
    return end > start ? static_cast<float>((Integral(e, end) - Integral(e, start)) / (end - start)) : 0.0f;
}

