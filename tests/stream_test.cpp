// SPDX-License-Identifier: MIT
// Decoding as the samples come: tapes decided while the stream goes on, from
// the channel that reads them best, and samples lost in capture never let a
// tape pass as clean.
#include <gtest/gtest.h>

#include <algorithm>

#include "listen/listen.h"
#include "synthesis.h"

namespace {

constexpr std::size_t BlockFrames = 400;  // 50 ms at 8000 Hz, as listening reads

struct Side {
    std::vector<float> Samples;  // interleaved
    unsigned Channels;
};

// A second of silence, the tape, three seconds of silence; in each channel
// either the tape or silence.
Side MakeSide(const Bytes& payload, const std::vector<bool>& heard)
{
    const std::vector<float> tape = Synthesize(payload, 0, 255);
    std::vector<float> mono(8000, 0.0f);
    mono.insert(mono.end(), tape.begin(), tape.end());
    mono.insert(mono.end(), 3 * 8000, 0.0f);
    Side side{{}, static_cast<unsigned>(heard.size())};
    for (const float sample : mono)
        for (const bool channel : heard)
            side.Samples.push_back(channel ? sample : 0.0f);
    return side;
}

// Feeds the side block by block, calling after(seconds, decided so far) after each.
template <typename After>
std::vector<FoundTape> Feed(Stream* stream, const Side& side, After after)
{
    std::vector<FoundTape> decided;
    const std::size_t frames = side.Samples.size() / side.Channels;
    SourceBlock block{};
    block.Floats.resize(BlockFrames * side.Channels);
    for (std::size_t at = 0; at < frames; at += BlockFrames) {
        block.Frames = std::min(BlockFrames, frames - at);
        for (std::size_t i = 0; i < block.Frames * side.Channels; ++i)
            block.Floats[i] = side.Samples[at * side.Channels + i];
        FeedStream(stream, block);
        TakeDecidedTapes(stream, decided);
        after(stream, decided);
    }
    FinishStream(stream);
    TakeDecidedTapes(stream, decided);
    return decided;
}

TEST(Stream, DecidesATapeWithinLatencyOfItsEnd)
{
    const Bytes payload = SomeBytes(40, 7);
    const Side side = MakeSide(payload, {true, false});
    Stream* stream = StartStream(WaveRate, side.Channels, 0);
    ASSERT_NE(stream, nullptr);
    double decidedAt = -1;
    const std::vector<FoundTape> tapes = Feed(stream, side, [&](Stream* s, const std::vector<FoundTape>& so) {
        if (decidedAt < 0 && !so.empty())
            decidedAt = StreamSeconds(s);
    });
    ReleaseStream(stream);
    ASSERT_EQ(tapes.size(), 1u);
    EXPECT_EQ(tapes[0].Image, Image(payload));
    EXPECT_TRUE(tapes[0].Damage.empty());
    // Reported while the stream went on, within 1.5 s of capture after its last byte.
    ASSERT_GE(decidedAt, 0);
    EXPECT_LE(decidedAt - tapes[0].EndSeconds, 1.5);
}

TEST(Stream, SamplesLostInATapeDamageIt)
{
    const Bytes payload = SomeBytes(40, 8);
    const Side side = MakeSide(payload, {true});
    const double body = 1.0 + BodySample / WaveRate;
    const double end = 1.0 + Synthesize(payload, 0, 255).size() / WaveRate;
    // Where samples were lost, and whether the tape is damaged by it: in the
    // body, right after its last byte (which may have held more of it), and
    // before it began or well after it ended.
    const struct {
        double Seconds;
        bool Damaged;
    } cases[] = {{body + 20 * SamplesPerByte / WaveRate, true}, {end + 0.2, true}, {0.5, false}, {end + 2.6, false}};
    for (const auto& lost : cases) {
        Stream* stream = StartStream(WaveRate, side.Channels, 1);
        ASSERT_NE(stream, nullptr);
        bool marked = false;
        const std::vector<FoundTape> tapes = Feed(stream, side, [&](Stream* s, const std::vector<FoundTape>&) {
            if (!marked && StreamSeconds(s) >= lost.Seconds) {
                MarkLost(s, StreamSeconds(s));
                marked = true;
            }
        });
        ReleaseStream(stream);
        ASSERT_TRUE(marked);
        ASSERT_EQ(tapes.size(), 1u) << lost.Seconds;
        if (!lost.Damaged) {
            EXPECT_TRUE(tapes[0].Damage.empty()) << lost.Seconds;
            continue;
        }
        ASSERT_FALSE(tapes[0].Damage.empty()) << lost.Seconds;
        EXPECT_STREQ(tapes[0].Damage.front().Reason, "samples lost in capture");
        EXPECT_EQ(tapes[0].Damage.front().FirstOffset, TapeSignatureSize);
        EXPECT_EQ(tapes[0].Damage.front().LastOffset, tapes[0].Image.size() - 1);
    }
}

TEST(Stream, ReadsOnlyTheChannelGiven)
{
    const Bytes payload = SomeBytes(30, 9);
    const Side side = MakeSide(payload, {false, true});
    for (const unsigned channel : {1u, 2u}) {
        Stream* stream = StartStream(WaveRate, side.Channels, channel);
        ASSERT_NE(stream, nullptr);
        const std::vector<FoundTape> tapes = Feed(stream, side, [](Stream*, const std::vector<FoundTape>&) {});
        ReleaseStream(stream);
        EXPECT_EQ(tapes.size(), channel == 2 ? 1u : 0u) << "channel " << channel;
    }
}

}  // namespace
