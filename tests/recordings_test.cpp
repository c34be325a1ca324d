// SPDX-License-Identifier: MIT
// Damaged recordings taken whole: the same one fed in blocks of any size and
// read from a float WAV, the channel a stereo file's tape comes from, the
// speed of merged takes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <string>

#include "synthesis.h"

namespace {

// Every field of the tapes found, times to the millisecond.
void ExpectSameTapes(const std::vector<FoundTape>& tapes, const std::vector<FoundTape>& than)
{
    ASSERT_EQ(tapes.size(), than.size());
    for (std::size_t t = 0; t < tapes.size(); ++t) {
        const FoundTape &a = tapes[t], &b = than[t];
        SCOPED_TRACE(TapeReport(a) + "\n   against " + TapeReport(b));
        EXPECT_EQ(a.Number, b.Number);
        EXPECT_NEAR(a.StartSeconds, b.StartSeconds, 0.001);
        EXPECT_NEAR(a.EndSeconds, b.EndSeconds, 0.001);
        EXPECT_EQ(a.Type, b.Type);
        EXPECT_EQ(a.Image, b.Image);
        EXPECT_NEAR(a.Speed, b.Speed, 0.0005);
        ASSERT_EQ(a.Damage.size(), b.Damage.size());
        for (std::size_t s = 0; s < a.Damage.size(); ++s) {
            EXPECT_EQ(a.Damage[s].FirstOffset, b.Damage[s].FirstOffset);
            EXPECT_EQ(a.Damage[s].LastOffset, b.Damage[s].LastOffset);
            EXPECT_STREQ(a.Damage[s].Reason, b.Damage[s].Reason);
            EXPECT_NEAR(a.Damage[s].StartSeconds, b.Damage[s].StartSeconds, 0.001);
            EXPECT_NEAR(a.Damage[s].EndSeconds, b.Damage[s].EndSeconds, 0.001);
        }
    }
}

// A 32-bit float WAV of these samples, written and read back through libsndfile.
constexpr int FileRate = 48000;

bool WriteFloatWave(const std::string& path, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = FileRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const auto count = static_cast<sf_count_t>(samples.size());
    const bool written = sf_writef_float(file, samples.data(), count) == count;
    return sf_close(file) == 0 && written;
}

std::vector<float> ReadFloatWave(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    return samples;
}

std::vector<FoundTape> DecodeInBlocks(const std::vector<float>& samples, std::size_t block)
{
    return Decode(samples, block, FileRate);
}

TEST(BlockSize, ChangesNothingInADamagedRecording)
{
    // Losses of about a second in the body, where bridging or ending the tape
    // is decided, placed where the file's blocks of 65536 frames fall
    // differently, and a burst of noise after them. At 48 kHz, each sample
    // held six times.
    const Bytes payload = SomeBytes(1200, 37);
    const std::vector<float> clean = Synthesize(payload, 0, 255);
    const double losses[] = {0.9, 1.3, 1.7};
    const double starts[] = {300.0, 300.45};  // in bytes of the body
    TempFolder folder;
    for (const double loss : losses)
        for (const double start : starts) {
            SCOPED_TRACE(testing::Message() << loss << " s lost from body byte " << start);
            std::vector<float> samples = clean;
            const auto from = static_cast<std::size_t>(BodySample + start * SamplesPerByte);
            std::fill(samples.begin() + static_cast<long>(from),
                      samples.begin() + static_cast<long>(from + static_cast<std::size_t>(loss * WaveRate)), 0.0f);
            std::vector<float> burst(400);
            AddNoise(burst, 0.8f, 5);
            std::copy(burst.begin(), burst.end(), samples.begin() + static_cast<long>(BodyByteSample(900)));
            std::vector<float> held;
            held.reserve(samples.size() * 6);
            for (float s : samples)
                held.insert(held.end(), 6, s);

            const std::string path = folder.Path + "/damaged.wav";
            ASSERT_TRUE(WriteFloatWave(path, held));
            const std::vector<float> read = ReadFloatWave(path);
            ASSERT_EQ(read.size(), held.size());
            const std::vector<FoundTape> one = DecodeInBlocks(read, 1);
            ASSERT_FALSE(one.empty());
            EXPECT_FALSE(one[0].Damage.empty()) << TapeReport(one[0]);
            for (std::size_t block : {7, 4096, 65536}) {
                SCOPED_TRACE(testing::Message() << "blocks of " << block);
                ExpectSameTapes(DecodeInBlocks(read, block), one);
            }
            std::vector<FoundTape> fromFile;
            RecordingInfo info{};
            ASSERT_EQ(DecodeRecordingFile(path.c_str(), 0, fromFile, info, nullptr), nullptr);
            SCOPED_TRACE("the file read by the decoder");
            ExpectSameTapes(fromFile, one);
        }
}

// A float WAV at tpwell's rate of these channels, all of one length.
bool WriteChannels(const std::string& path, const std::vector<std::vector<float>>& channels)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(WaveRate);
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> frames;
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const std::vector<float>& channel : channels)
            frames.push_back(channel[i]);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const auto count = static_cast<sf_count_t>(channels[0].size());
    const bool written = sf_writef_float(file, frames.data(), count) == count;
    return sf_close(file) == 0 && written;
}

TEST(Channels, TheOneThatReadsCleanWinsAndOtherwiseTheFirst)
{
    // A tape on both channels, as a stereo transfer of a mono deck has it;
    // on one of them its body's signal again after a pause (the tape wound
    // back and played on), which the decoder cannot tell from more of a body
    // it lost: that channel's tape is damaged, and the other channel wins,
    // even where both read every byte of the tape clean. Where both read it
    // alike, the first channel is named.
    const Bytes payload = SomeBytes(150, 45);
    const std::vector<float> tape = Synthesize(payload, 0, 255);
    const Bytes image = Image(payload);
    const std::vector<float> after(tape.begin() + static_cast<long>(BodySample), tape.end());
    const struct {
        const char* Name;
        double Pause;  // seconds before the copy; 0: none
        bool Left;  // the copy on the left channel, else the right
        unsigned Channel;
        bool Whole;  // the copy's channel alone reads every byte of the tape clean
    } cases[] = {
        {"both clean", 0, true, 1, true},
        {"a copy on the left after a short pause", 0.3, true, 2, false},
        {"a copy on the right after a short pause", 0.3, false, 1, false},
        {"a copy on the left after a long pause", 1.5, true, 2, true},
        {"a copy on the right after a long pause", 1.5, false, 1, true},
    };
    TempFolder folder;
    const std::string path = folder.Path + "/stereo.wav";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<float> copied = tape;
        const std::vector<float> pause(static_cast<std::size_t>(c.Pause * WaveRate), 0.0f);
        if (c.Pause > 0) {
            copied.insert(copied.end(), pause.begin(), pause.end());
            copied.insert(copied.end(), after.begin(), after.end());
        }
        copied.insert(copied.end(), 8000, 0.0f);
        std::vector<float> plain = tape;
        plain.resize(copied.size(), 0.0f);
        if (c.Pause > 0) {
            // Alone, the copy's channel gives a damaged tape; after the long
            // pause with every byte of the tape clean, so that only the
            // damage it lists tells the channels apart.
            ASSERT_TRUE(WriteChannels(path, {copied}));
            std::vector<FoundTape> alone;
            RecordingInfo info{};
            ASSERT_EQ(DecodeRecordingFile(path.c_str(), 0, alone, info, nullptr), nullptr);
            ASSERT_EQ(alone.size(), 1u);
            EXPECT_FALSE(alone[0].Damage.empty()) << TapeReport(alone[0]);
            if (c.Whole) {
                EXPECT_EQ(alone[0].Image, image) << TapeReport(alone[0]);
                for (const DamagedSpan& span : alone[0].Damage)
                    EXPECT_GE(span.FirstOffset, image.size()) << TapeReport(alone[0]);
            }
        }
        ASSERT_TRUE(WriteChannels(path, c.Left ? std::vector<std::vector<float>>{copied, plain}
                                               : std::vector<std::vector<float>>{plain, copied}));
        std::vector<FoundTape> tapes;
        RecordingInfo info{};
        ASSERT_EQ(DecodeRecordingFile(path.c_str(), 0, tapes, info, nullptr), nullptr);
        EXPECT_EQ(info.Channels, 2u);
        EXPECT_EQ(info.Channel, c.Channel);
        ASSERT_EQ(tapes.size(), 1u);
        EXPECT_TRUE(tapes[0].Damage.empty()) << TapeReport(tapes[0]);
        EXPECT_EQ(tapes[0].Image, image);
    }
}

TEST(MergeSpeed, IsTheMeanOfTheTakes)
{
    const Bytes payload = SomeBytes(300, 39);
    const double speeds[] = {0.94, 1.0, 1.09};
    std::vector<FoundTape> takes;
    for (unsigned n = 1; n <= 3; ++n) {
        FoundTape take{};
        take.Number = n;
        take.StartSeconds = 40.0 * n;
        take.EndSeconds = take.StartSeconds + 20 / speeds[n - 1];
        take.Image = Image(payload);
        take.Type = payload[0];
        take.Speed = speeds[n - 1];
        // Each take lost a byte of its own, so that each gives some.
        const std::uint32_t lost = Body + 50 * n;
        take.Image[lost] = 0;
        take.Damage = {{lost, lost, take.StartSeconds + 5, take.StartSeconds + 5.02, "dropout"}};
        takes.push_back(take);
    }
    const std::vector<MergedTape> merged = MergeTakes(takes);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].Tape.Damage.empty()) << TapeReport(merged[0].Tape);
    EXPECT_NEAR(merged[0].Tape.Speed, (0.94 + 1.0 + 1.09) / 3, 1e-9);
    const std::vector<MergedTape> two = MergeTakes({takes[0], takes[2]});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_NEAR(two[0].Tape.Speed, (0.94 + 1.09) / 2, 1e-9);
}

}  // namespace
