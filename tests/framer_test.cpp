// SPDX-License-Identifier: MIT
// The framer alone, fed the units a grid on the signal's changes would hand
// it: no edge stage and no signal history, so what it decides it decides from
// the units' values and their places.
#include <gtest/gtest.h>

#include <cmath>

#include "decode/internal.h"
#include "synthesis.h"

namespace {

constexpr std::size_t UnitSamples = SamplesPerByte / UnitsPerByte;

// tpwell's signal as the unit grid hands it on: each unit's mean level.
std::vector<float> UnitsOf(const Bytes& payload)
{
    const std::vector<float> samples = Synthesize(payload, 0, 255);
    std::vector<float> units(samples.size() / UnitSamples);
    for (std::size_t u = 0; u < units.size(); ++u) {
        for (std::size_t k = 0; k < UnitSamples; ++k)
            units[u] += samples[UnitSamples * u + k];
        units[u] /= UnitSamples;
    }
    return units;
}

// The tapes the framer finds in units of the nominal length, one after another.
std::vector<FoundTape> FrameUnits(const std::vector<float>& units)
{
    Decoder* d = StartDecoder(WaveRate);
    d->Edges.Locked = true;
    d->Edges.Unit = d->Edges.NominalUnit;
    double at = 0;
    for (float v : units) {
        const double end = at + d->Edges.Unit;
        d->Edges.SampleIndex = static_cast<std::uint64_t>(std::ceil(end));
        TakeUnit(*d, v, at, end);
        at = end;
    }
    FinishFramer(*d);
    std::vector<FoundTape> tapes = DecodedTapes(d);
    ReleaseDecoder(d);
    return tapes;
}

TEST(Framer, ReadsACleanUnitStream)
{
    const Bytes payload = SomeBytes(300, 7);
    const std::vector<FoundTape> tapes = FrameUnits(UnitsOf(payload));
    ASSERT_EQ(tapes.size(), 1u);
    EXPECT_EQ(tapes[0].Image, Image(payload));
    EXPECT_TRUE(tapes[0].Damage.empty());
}

// The unit where payload byte p begins, from 7 on, the body.
std::size_t BodyUnit(std::size_t p)
{
    return BodyByteSample(p) / UnitSamples;
}

// Units cut out or played twice inside the body shift the signal off the byte
// grid by a part of a byte: how many bytes went or came is not known, so every
// byte from the break on is listed, however near a whole number of bytes.
TEST(Framer, ListsEveryByteAfterABreakOffTheByteGrid)
{
    const Bytes payload = SomeBytes(120, 9);
    const Bytes image = Image(payload);
    const std::vector<float> units = UnitsOf(payload);
    for (const int shift : {-1, 1, -2, 3, -4, 8, -20, -43, 43, -45, 45, -92, 92})
        for (const std::size_t within : {0, 7, 21, 40}) {
            const std::size_t at = BodyUnit(40) + within;
            std::vector<float> broken = units;
            if (shift < 0)
                broken.erase(broken.begin() + static_cast<long>(at), broken.begin() + static_cast<long>(at) - shift);
            else
                broken.insert(broken.begin() + static_cast<long>(at), units.begin() + static_cast<long>(at) - shift,
                              units.begin() + static_cast<long>(at));
            const std::vector<FoundTape> tapes = FrameUnits(broken);
            SCOPED_TRACE(testing::Message() << shift << " units at unit " << within << " of byte 40");
            ASSERT_EQ(tapes.size(), 1u);
            const FoundTape& tape = tapes[0];
            ExpectHonest(tape, image);
            ASSERT_FALSE(tape.Damage.empty());
            EXPECT_LE(tape.Damage.front().FirstOffset, Body + 40);
            EXPECT_GE(tape.Damage.back().LastOffset + 1, tape.Image.size());
        }
}

// A stretch of the body 20 dB down, its hiss down with it, reads by its
// signal-to-noise ratio, which the dip leaves as it was.
TEST(Framer, ReadsADipByItsSignalToNoise)
{
    const Bytes payload = SomeBytes(200, 11);
    std::vector<float> units = UnitsOf(payload);
    AddNoise(units, 0.02f, 5);
    for (std::size_t u = BodyUnit(60); u < BodyUnit(90); ++u)
        units[u] *= 0.1f;
    const std::vector<FoundTape> tapes = FrameUnits(units);
    ASSERT_EQ(tapes.size(), 1u);
    EXPECT_EQ(tapes[0].Image, Image(payload));
    EXPECT_TRUE(tapes[0].Damage.empty());
}

}  // namespace
