// SPDX-License-Identifier: MIT
// The decoder's front end: the input averaged down to the working rate, with
// each working sample's spike, whatever the blocks it comes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "decode/decode.h"

namespace {

// What the averager gives for samples cut into calls of `block` frames.
template <typename Sample>
std::pair<std::vector<float>, std::vector<float>> Averaged(const std::vector<Sample>& samples, double rate,
                                                           std::size_t stride, std::size_t block)
{
    Averager a = StartAverager(rate);
    const std::size_t frames = samples.size() / stride;
    std::vector<float> working(frames + 1), spikes(frames + 1);
    std::size_t made = 0;
    for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        made += AverageDown(a, samples.data() + at * stride, n, stride, working.data() + made, spikes.data() + made);
    }
    working.resize(made);
    spikes.resize(made);
    return {working, spikes};
}

// A click of one input sample, on a flat signal and on a change of level,
// and one of three, stand in a working sample's spike at their own size,
// which the mean divides; and every way of cutting the input gives the
// same, so that a pipe reads as a file does.
TEST(Averager, FindsASpikeTheMeanDilutesInAnyBlockSize)
{
    constexpr double Rate = 44100;  // four inputs a working sample
    constexpr std::size_t Frames = 4000, Flat = 1006, Edge = 2002, Wide = 3050, WideLength = 3;
    constexpr float Level = 0.01f, Click = 0.2f;
    std::vector<float> floats(Frames);
    for (std::size_t i = 0; i < Frames; ++i)
        floats[i] = (i / 11) % 2 == 0 ? -Level : Level;
    floats[Flat] += Click;
    floats[Edge] = floats[Edge - 1] + Click;
    for (std::size_t i = Wide; i < Wide + WideLength; ++i)
        floats[i] += Click;
    std::vector<std::int16_t> shorts(Frames), pairs(2 * Frames);
    for (std::size_t i = 0; i < Frames; ++i) {
        shorts[i] = static_cast<std::int16_t>(std::lround(floats[i] * 32768));
        pairs[2 * i] = shorts[i];
        pairs[2 * i + 1] = static_cast<std::int16_t>(-shorts[i]);
    }
    const auto whole = Averaged(floats, Rate, 1, Frames);
    ASSERT_EQ(whole.second.size(), Frames / 4);
    // Each sample's spike counts where the last sample of its line is.
    const std::size_t holding[] = {(Flat + SpikeReach) / 4, (Edge + SpikeReach) / 4, (Wide + 1 + SpikeReach) / 4};
    for (std::size_t j : holding) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(whole.second[j], Click, 2 * Level);
    }
    EXPECT_LT(std::fabs(whole.first[Flat / 4]), Click / 2);
    float others = 0;
    for (std::size_t j = 0; j < whole.second.size(); ++j)
        others = std::count(std::begin(holding), std::end(holding), j) ? others : std::max(others, whole.second[j]);
    EXPECT_LE(others, Click / 2 + 1.5f * Level);
    for (std::size_t block : {1, 2, 3, 7, 1000}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(Averaged(floats, Rate, 1, block), whole);
        EXPECT_EQ(Averaged(shorts, Rate, 1, block), Averaged(shorts, Rate, 1, Frames));
        EXPECT_EQ(Averaged(shorts, Rate / 2, 1, block), Averaged(shorts, Rate / 2, 1, Frames));
        EXPECT_EQ(Averaged(shorts, Rate * 5 / 4, 1, block), Averaged(shorts, Rate * 5 / 4, 1, Frames));
        EXPECT_EQ(Averaged(pairs, Rate, 2, block), Averaged(shorts, Rate, 1, Frames));
    }
}

}  // namespace
