// SPDX-License-Identifier: MIT
// The input's samples as the averager takes them (decimate.cpp), and their
// spikes (spikes.cpp): what an input sample is worth, and how its sums add up.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "decode/internal.h"

// Sums of samples: exact integers for 16-bit ones, floats for the rest.
template <typename Sample>
using SumOf = std::conditional_t<std::is_integral_v<Sample>, std::int32_t, float>;

// A float sample that is not a number, infinite or far out of range makes its
// working sample not a number, which the decoder takes as lost signal.
inline std::int32_t Sane(std::int16_t sample)
{
    return sample;
}

inline float Sane(float sample)
{
    return std::fabs(sample) <= LargestSample ? sample : std::numeric_limits<float>::quiet_NaN();
}

// The spikes of the working samples the averager writes from the same input,
// where `pending` of the first one's inputs came in calls before; `unit` is
// what an input sample of 1 is worth. The averager's Factor is 2 or more.
void FindSpikes(Averager& averager, const float* samples, std::size_t count, std::size_t stride, float unit,
                unsigned pending, float* spikes);
void FindSpikes(Averager& averager, const std::int16_t* samples, std::size_t count, std::size_t stride, float unit,
                unsigned pending, float* spikes);
