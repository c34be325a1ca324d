// SPDX-License-Identifier: MIT
// The decoder fed with tpwell's own synthesis: every image comes back exactly,
// in any block size; damage is placed at its offsets; names and files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "convert/convert.h"
#include "decode/decode.h"
#include "signal/signal.h"
#include "support.h"

namespace {

constexpr double WaveRate = 8000;
constexpr std::size_t SamplesPerByte = 132;
// Where the body starts in a recording: the pilots, the header block and the gap.
constexpr std::size_t BodySample = (30092 + 44 * 7) * 3;

// The samples tpwell writes for this payload at these levels.
std::vector<float> Synthesize(const Bytes& payload, std::uint8_t low, std::uint8_t high)
{
    static TapePayload tape;
    std::copy(payload.begin(), payload.end(), tape.Bytes);
    tape.Size = static_cast<std::uint32_t>(payload.size());
    // The synthesis reports its progress on standard output; the tests keep theirs clean.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const ErrorText error = SynthesizeSignal(tape, low, high);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    EXPECT_EQ(error, nullptr);
    std::vector<float> samples(WaveSamples(), WaveSamples() + WaveSampleCount());
    ReleaseWaveBuffer();
    // As an audio library reads unsigned 8-bit PCM.
    for (float& s : samples)
        s = (s - 128) / 128;
    return samples;
}

std::vector<FoundTape> Decode(const std::vector<float>& samples, std::size_t block = 4096)
{
    Decoder* decoder = StartDecoder(WaveRate);
    for (std::size_t at = 0; at < samples.size(); at += block)
        FeedDecoder(decoder, samples.data() + at, std::min(block, samples.size() - at), 1);
    FinishDecoder(decoder);
    std::vector<FoundTape> tapes = DecodedTapes(decoder);
    ReleaseDecoder(decoder);
    return tapes;
}

Bytes Image(const Bytes& payload)
{
    const std::string tape = MakeTape(payload);
    return Bytes(tape.begin(), tape.end());
}

TEST(Decoder, ReadsEveryImageBackAtAnyTwoLevels)
{
    struct Levels {
        std::uint8_t Low, High;
    };
    const Levels levels[] = {{0, 255}, {255, 0}, {127, 128}, {1, 0}, {200, 60}};
    const std::size_t sizes[] = {7, 8, 9, 300};
    for (const Levels& l : levels)
        for (std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << int(l.Low) << "/" << int(l.High) << ", " << size << " bytes");
            Bytes payload = SomeBytes(size, static_cast<std::uint32_t>(size + l.Low));
            const std::vector<FoundTape> tapes = Decode(Synthesize(payload, l.Low, l.High));
            ASSERT_EQ(tapes.size(), 1u);
            EXPECT_TRUE(tapes[0].Damage.empty()) << TapeReport(tapes[0]);
            EXPECT_EQ(tapes[0].Image, Image(payload));
            EXPECT_EQ(tapes[0].Type, payload[0]);
            EXPECT_NEAR(tapes[0].Speed, 1.0, 0.001);
        }
}

TEST(Decoder, ReadsTheLargestImageAndEveryByteValue)
{
    Bytes payload = SomeBytes(65536, 7);
    for (unsigned i = 0; i < 256; ++i)
        payload[1000 + i] = static_cast<std::uint8_t>(i);
    std::fill(payload.begin() + 2000, payload.begin() + 2100, 0x00);
    std::fill(payload.begin() + 3000, payload.begin() + 3100, 0xFF);
    const std::vector<FoundTape> tapes = Decode(Synthesize(payload, 0, 255));
    ASSERT_EQ(tapes.size(), 1u);
    EXPECT_TRUE(tapes[0].Damage.empty()) << TapeReport(tapes[0]);
    EXPECT_EQ(tapes[0].Image, Image(payload));
}

TEST(Decoder, GivesTheSameTapesWhateverTheBlockSize)
{
    const Bytes payload = SomeBytes(200, 3);
    const std::vector<float> samples = Synthesize(payload, 0, 255);
    const std::vector<FoundTape> whole = Decode(samples, samples.size());
    ASSERT_EQ(whole.size(), 1u);
    for (std::size_t block : {1, 7, 131}) {
        const std::vector<FoundTape> tapes = Decode(samples, block);
        ASSERT_EQ(tapes.size(), 1u) << block;
        EXPECT_EQ(TapeReport(tapes[0]), TapeReport(whole[0])) << block;
        EXPECT_EQ(tapes[0].Image, whole[0].Image) << block;
    }
}

TEST(Decoder, FindsTapesOneAfterAnotherWithSilenceAround)
{
    const Bytes first = SomeBytes(50, 1);
    const Bytes second = SomeBytes(90, 2);
    const std::vector<float> silence(8000, 0.0f);
    std::vector<float> side = silence;
    for (const Bytes* payload : {&first, &second}) {
        const std::vector<float> recording = Synthesize(*payload, 0, 255);
        side.insert(side.end(), recording.begin(), recording.end());
        side.insert(side.end(), silence.begin(), silence.end());
    }
    const std::vector<FoundTape> tapes = Decode(side);
    ASSERT_EQ(tapes.size(), 2u);
    EXPECT_EQ(tapes[0].Image, Image(first));
    EXPECT_EQ(tapes[1].Image, Image(second));
    EXPECT_EQ(tapes[1].Number, 2u);
    EXPECT_NEAR(tapes[0].StartSeconds, 1.0, 0.05);
    EXPECT_GT(tapes[1].StartSeconds, tapes[0].EndSeconds + 1.0);
}

TEST(Decoder, PlacesEveryByteAfterADropoutAtItsOffset)
{
    const Bytes payload = SomeBytes(400, 9);
    std::vector<float> samples = Synthesize(payload, 0, 255);
    // A tenth of a second of silence from the middle of body byte 100.
    const std::size_t from = BodySample + 100 * SamplesPerByte + SamplesPerByte / 2;
    std::fill(samples.begin() + from, samples.begin() + from + 800, 0.0f);
    const std::vector<FoundTape> tapes = Decode(samples);
    ASSERT_EQ(tapes.size(), 1u);
    ASSERT_EQ(tapes[0].Damage.size(), 1u) << TapeReport(tapes[0]);
    const DamagedSpan& span = tapes[0].Damage[0];
    EXPECT_STREQ(span.Reason, "dropout");
    // The bytes the dropout touches, as image offsets: the signature and seven bytes come first.
    EXPECT_EQ(span.FirstOffset, 9u + 7 + 100);
    EXPECT_EQ(span.LastOffset, 9u + 7 + (100 * SamplesPerByte + SamplesPerByte / 2 + 800) / SamplesPerByte);
    EXPECT_NEAR(span.StartSeconds, (BodySample + 100 * SamplesPerByte) / WaveRate, 0.01);
    Bytes expected = Image(payload);
    std::fill(expected.begin() + span.FirstOffset, expected.begin() + span.LastOffset + 1, 0);
    EXPECT_EQ(tapes[0].Image, expected);
}

TEST(Decoder, ReportsARecordingThatEndsInsideAByte)
{
    const Bytes payload = SomeBytes(100, 4);
    std::vector<float> samples = Synthesize(payload, 0, 255);
    samples.resize(BodySample + 50 * SamplesPerByte + 40);
    const std::vector<FoundTape> tapes = Decode(samples);
    ASSERT_EQ(tapes.size(), 1u);
    ASSERT_EQ(tapes[0].Damage.size(), 1u) << TapeReport(tapes[0]);
    EXPECT_EQ(tapes[0].Damage[0].FirstOffset, 9u + 7 + 50);
    EXPECT_STREQ(tapes[0].Damage[0].Reason, "recording ends inside a byte");
    Bytes expected = Image(payload);
    expected.resize(9 + 7 + 51);
    expected.back() = 0;
    EXPECT_EQ(tapes[0].Image, expected);
}

TEST(Decoder, FindsNothingInSilenceOrAFlatSignal)
{
    EXPECT_TRUE(Decode(std::vector<float>(80000, 0.0f)).empty());
    EXPECT_TRUE(Decode(Synthesize(SomeBytes(100, 5), 128, 128)).empty());
}

TEST(Report, NamesTimesTypeLengthSpeedAndDamage)
{
    FoundTape tape{};
    tape.Number = 2;
    tape.StartSeconds = 61.2345;
    tape.EndSeconds = 3599.9996;
    tape.Type = 0xD3;
    tape.Image.assign(16 + 14, 0);
    tape.Speed = 0.88;
    EXPECT_EQ(TapeReport(tape), "tape 2: 01:01.235-60:00.000 CSAVE, 14 body bytes, speed 88.0%, ok");
    tape.Type = 0x42;
    tape.Image.resize(16);
    tape.Damage = {{9, 9, 1.5, 1.665, "type bytes disagree"}, {16, 20, 12.25, 12.5, "dropout"}};
    EXPECT_EQ(TapeReport(tape), "tape 2: 01:01.235-60:00.000 UNKNOWN, 0 body bytes, speed 88.0%, damaged: "
                                "offset 9 at 00:01.500-00:01.665 (type bytes disagree); "
                                "offsets 16-20 at 00:12.250-00:12.500 (dropout)");
}

TEST(Names, ReplaceTheExtensionOfTheLastComponent)
{
    const struct {
        const char* Recording;
        const char* Tape;
        const char* Second;
    } names[] = {
        {"side.wav", "side.lvt", "side-2.lvt"},
        {"side", "side.lvt", "side-2.lvt"},
        {"take.one.flac", "take.one.lvt", "take.one-2.lvt"},
        {"old.dir/side", "old.dir/side.lvt", "old.dir/side-2.lvt"},
        {".hidden", ".hidden.lvt", ".hidden-2.lvt"},
        {"./side.wav", "./side.lvt", "./side-2.lvt"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(DefaultTapeName(n.Recording), n.Tape);
        EXPECT_EQ(NumberedTapeName(n.Tape, 2), n.Second);
    }
}

std::vector<std::string> FolderContents(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string() + "=" + ReadFile(entry.path().string()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, AreWrittenWholeAndNeverReplacedUnlessForced)
{
    TempFolder folder;
    FoundTape one{}, two{};
    one.Image = {'o', 'n', 'e'};
    two.Image = {'t', 'w', 'o'};
    const std::vector<const FoundTape*> tapes = {&one, &two};
    const std::string a = folder.Path + "/a.lvt", b = folder.Path + "/b.lvt";
    std::size_t failed = 99;

    ASSERT_EQ(WriteTapeFiles(tapes, {a, b}, false, failed), nullptr);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));
    const mode_t mask = umask(022);
    struct stat info;
    ASSERT_EQ(stat(a.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << "as any new file";
    umask(mask);

    // One name taken: nothing at all is written, and the file stays as it was.
    std::remove(a.c_str());
    WriteFile(b, "mine");
    EXPECT_STREQ(WriteTapeFiles(tapes, {a, b}, false, failed), "it exists already (--force replaces it)");
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"b.lvt=mine"}));

    ASSERT_EQ(WriteTapeFiles(tapes, {a, b}, true, failed), nullptr);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));

    const std::string missing = folder.Path + "/no/such/folder/c.lvt";
    EXPECT_STREQ(WriteTapeFiles({&one}, {missing}, false, failed), "it cannot be written");
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));
}

}  // namespace
