// SPDX-License-Identifier: MIT
// The classes of half-cycles by their length in units: what the trace shows a
// person, and what tells bytes from hiss and from a pilot where the grid is
// not locked.
#include "decode/internal.h"

namespace {

// Classes by length in units: a short half is one unit and a long one two,
// within a quarter; what lasts four units and more is a gap.
constexpr double NoiseBelow = 0.5;
constexpr double Tolerance = 0.25;
constexpr double GapFrom = 4;

// Half-cycles in a row that read as bytes, and the long ones among them.
constexpr unsigned ByteHalves = 64;
constexpr unsigned ByteLongs = 8;

}  // namespace

HalfClass ClassOfHalf(double units)
{
    if (units < NoiseBelow)
        return HalfClass::Noise;
    if (units >= 1 - Tolerance && units <= 1 + Tolerance)
        return HalfClass::Short;
    if (units >= 2 - Tolerance && units <= 2 + Tolerance)
        return HalfClass::Long;
    if (units >= GapFrom)
        return HalfClass::Gap;
    return HalfClass::OutOfTolerance;
}

bool ReadsAsBytes(HalfRun& run, double units)
{
    const HalfClass kind = ClassOfHalf(units);
    if (kind != HalfClass::Short && kind != HalfClass::Long) {
        run = HalfRun{};
        return false;
    }
    ++run.Halves;
    run.Longs += kind == HalfClass::Long;
    return run.Halves >= ByteHalves && run.Longs >= ByteLongs;
}
