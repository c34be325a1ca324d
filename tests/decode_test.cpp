// SPDX-License-Identifier: MIT
// The decoder fed with tpwell's own synthesis: every image comes back exactly,
// in any block size; damage is placed at its offsets; names and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "decode/internal.h"
#include "synthesis.h"

namespace {

TEST(Decoder, ReadsEveryImageBackAtAnyTwoLevels)
{
    struct Levels {
        std::uint8_t Low, High;
    };
    // The pairs cover full swing, the same swing inverted, a single step across the middle, a
    // single step at the very bottom, where both levels lie below the 8-bit middle of 128, and an
    // inverted pair off centre. The decoder has to find the middle between the levels itself and
    // accept either polarity.
    const Levels levels[] = {{0, 255}, {255, 0}, {127, 128}, {1, 0}, {200, 60}};
    // Seven payload bytes are the type and six header bytes with no body at all; 8 and 9 give
    // bodies of one and two bytes, and 300 gives 293.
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
            // Speed is a ratio to the nominal rate, so an unaltered synthesis has to come out at 1
            // within a tenth of a percent.
            EXPECT_NEAR(tapes[0].Speed, 1.0, 0.001);
        }
}

TEST(Decoder, ReadsTheLargestImageAndEveryByteValue)
{
    // The type and six header bytes take seven of these, which leaves a body of 65529 bytes.
    Bytes payload = SomeBytes(65536, 7);
    for (unsigned i = 0; i < 256; ++i)
        payload[1000 + i] = static_cast<std::uint8_t>(i);
    // A 0x00 byte has 26 half cycles and a 0xFF byte has 42 in the same time, so these two runs
    // hold the decoder at each extreme for a hundred bytes. They overlap neither each other nor
    // the ramp of all values at 1000-1255.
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
    // Neither 7 nor 131 shares a factor with the 132 samples of a byte, so block edges drift
    // through every position in a byte; blocks of one sample put an edge between all samples.
    // State carried from one block to the next must therefore lose nothing.
    for (std::size_t block : {1, 7, 131}) {
        const std::vector<FoundTape> tapes = Decode(samples, block);
        ASSERT_EQ(tapes.size(), 1u) << block;
        // The report covers times, speed and damage but not the body's values, so the image is
        // compared separately.
        EXPECT_EQ(TapeReport(tapes[0]), TapeReport(whole[0])) << block;
        EXPECT_EQ(tapes[0].Image, whole[0].Image) << block;
    }
}

TEST(Decoder, FindsTapesOneAfterAnotherWithSilenceAround)
{
    const Bytes first = SomeBytes(50, 1);
    const Bytes second = SomeBytes(90, 2);
    // At 8000 Hz this is one second, placed before the first tape, between the two and after the
    // second.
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
    // The silence between them is exactly one second, so this holds only when the first tape's end
    // is put slightly before its last sample, or the second's start slightly after its first.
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
    // In samples from the start of the body, the silence ends at 100 * 132 + 66 + 800 = 14066, and
    // 14066 / 132 rounds down to 106. Body bytes 100-106 are lost, which are image offsets
    // 116-122.
    EXPECT_EQ(span.LastOffset, 9u + 7 + (100 * SamplesPerByte + SamplesPerByte / 2 + 800) / SamplesPerByte);
    // The span starts with the first damaged byte, not with the first silent sample. The tolerance
    // of 0.01 s is 80 samples, less than the 132 of one byte, so a time that is a whole byte off
    // fails.
    EXPECT_NEAR(span.StartSeconds, (BodySample + 100 * SamplesPerByte) / WaveRate, 0.01);
    // It ends where the signal came back, with the first byte read after it, not where it was lost.
    EXPECT_NEAR(span.EndSeconds, (BodySample + (span.LastOffset - 9 - 7 + 1) * SamplesPerByte) / WaveRate, 0.01);
    // The image keeps its full length: lost bytes stand as zeros in their places, so every byte
    // after them keeps its offset.
    Bytes expected = Image(payload);
    std::fill(expected.begin() + span.FirstOffset, expected.begin() + span.LastOffset + 1, 0);
    EXPECT_EQ(tapes[0].Image, expected);
}

TEST(Decoder, ReadsAnEmptyBodyOnlyAfterAWholeShortPilot)
{
    // A tape of the header block alone: its recording ends with the short
    // pilot, which may run to the recording's end or into silence; cut short
    // by silence, its body may have been lost with it.
    const Bytes payload = SomeBytes(7, 13);
    const std::vector<float> recording = Synthesize(payload, 0, 255);
    // With no body the synthesis stops where body byte 0 would begin. The trimming below counts
    // back from the end and relies on this to remove nothing but short pilot.
    ASSERT_EQ(recording.size(), BodySample);
    // The short pilot: 2560 cycles of two units of three samples.
    constexpr std::size_t PilotSamples = 2560 * 2 * 3;
    const std::vector<float> silence(8000, 0.0f);
    const struct {
        const char* Name;
        std::size_t Cut;  // the samples of the short pilot kept
        bool Silence;  // a second of silence after
        const char* Reason;  // nullptr: ok
    } cases[] = {
        {"whole, to the recording's end", PilotSamples, false, nullptr},
        {"whole, then silence", PilotSamples, true, nullptr},
        {"half, then silence", PilotSamples / 2, true, "signal lost"},
        {"a tenth, then silence", PilotSamples / 10, true, "signal lost"},
        {"half, to the recording's end", PilotSamples / 2, false, "recording ends inside the second pilot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Of the pilot's 15360 samples the half cases keep 7680 and the tenth keeps 1536; the
        // header block before it is left whole in each case.
        std::vector<float> samples(recording.begin(), recording.end() - static_cast<long>(PilotSamples - c.Cut));
        if (c.Silence)
            samples.insert(samples.end(), silence.begin(), silence.end());
        const std::vector<FoundTape> tapes = Decode(samples);
        ASSERT_EQ(tapes.size(), 1u);
        const FoundTape& tape = tapes[0];
        if (c.Reason == nullptr) {
            EXPECT_TRUE(tape.Damage.empty()) << TapeReport(tape);
            EXPECT_EQ(tape.Image, Image(payload));
            continue;
        }
        ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
        // The image is 16 bytes long here, so offset 16 lies just past its end: the damage stands
        // for a body that may have been there, not for a byte in the image.
        EXPECT_EQ(tape.Damage[0].FirstOffset, 9u + 7) << TapeReport(tape);
        EXPECT_STREQ(tape.Damage[0].Reason, c.Reason);
        EXPECT_EQ(tape.Image, Image(payload)) << "the header block is whole";
    }
}

TEST(Decoder, ReportsARecordingThatEndsInsideAByte)
{
    const Bytes payload = SomeBytes(100, 4);
    std::vector<float> samples = Synthesize(payload, 0, 255);
    // Forty samples into body byte 50 is three whole cells of twelve samples, the start and two
    // data bits, and a third of the next bit.
    samples.resize(BodySample + 50 * SamplesPerByte + 40);
    const std::vector<FoundTape> tapes = Decode(samples);
    ASSERT_EQ(tapes.size(), 1u);
    ASSERT_EQ(tapes[0].Damage.size(), 1u) << TapeReport(tapes[0]);
    EXPECT_EQ(tapes[0].Damage[0].FirstOffset, 9u + 7 + 50);
    EXPECT_STREQ(tapes[0].Damage[0].Reason, "recording ends inside a byte");
    Bytes expected = Image(payload);
    // The byte that was begun still counts towards the length, as a zero, but nothing after it
    // does: 9 signature bytes, 7 header bytes and body bytes 0-50 make 67.
    expected.resize(9 + 7 + 51);
    expected.back() = 0;
    EXPECT_EQ(tapes[0].Image, expected);
}

// The last byte's last unit holds no data, only the stop bit's last half: a
// recording that ends a sample or two early, as a resampler or a trim leaves
// it, still holds every byte; one that ends a whole unit early does not.
TEST(Decoder, ReadsALastByteWhoseLastUnitIsCutShort)
{
    constexpr std::size_t SamplesPerUnit = SamplesPerByte / 44;
    const Bytes payload = SomeBytes(40, 9);
    const std::vector<float> whole = Synthesize(payload, 0, 255);
    // A unit is 132 / 44 = 3 samples, so cuts of 0, 1 and 2 must read clean, and the cut of 3,
    // which removes the whole unit, must damage the last byte.
    for (std::size_t cut = 0; cut <= SamplesPerUnit; ++cut) {
        SCOPED_TRACE(testing::Message() << cut << " samples cut");
        const std::vector<FoundTape> tapes = Decode(std::vector<float>(whole.begin(), whole.end() - cut));
        ASSERT_EQ(tapes.size(), 1u);
        if (cut < SamplesPerUnit) {
            EXPECT_TRUE(tapes[0].Damage.empty()) << TapeReport(tapes[0]);
            EXPECT_EQ(tapes[0].Image, Image(payload));
        } else {
            ASSERT_EQ(tapes[0].Damage.size(), 1u) << TapeReport(tapes[0]);
            EXPECT_EQ(tapes[0].Damage[0].FirstOffset, Image(payload).size() - 1);
            EXPECT_STREQ(tapes[0].Damage[0].Reason, "recording ends inside a byte");
        }
    }
}

// Halves of a framed byte: the start's two, two for each 0 and four for each 1, the stop's eight.
std::size_t HalvesOf(std::uint8_t value)
{
    std::size_t halves = 2 + 8;
    // For 0xD3, with five 1 bits and three 0 bits, this gives 10 + 5 * 4 + 3 * 2 = 36. The count
    // varies with the value but the time does not: a 1 has four halves of one unit, a 0 two halves
    // of two.
    for (unsigned bit = 0; bit < 8; ++bit)
        halves += (value >> bit & 1) ? 4 : 2;
    return halves;
}

void Collect(const HalfCycle* halves, std::size_t count, void* context)
{
    // The halves may arrive in several calls, so each batch is appended; the vector keeps its own
    // copies, which are read after the decoder has been released.
    std::vector<HalfCycle>& all = *static_cast<std::vector<HalfCycle>*>(context);
    all.insert(all.end(), halves, halves + count);
}

TEST(Cycles, FollowTheLayoutOfACleanRecording)
{
    const Bytes payload = SomeBytes(120, 11);
    const std::vector<float> samples = Synthesize(payload, 0, 255);
    std::vector<HalfCycle> halves;
    Decoder* decoder = StartDecoder(WaveRate);
    // The callback is set before any sample is fed so that the trace includes the first half, and
    // the tapes are asked for only after the decoder has been told that the input is over.
    TraceCycles(decoder, Collect, &halves);
    FeedDecoder(decoder, samples.data(), samples.size(), 1);
    FinishDecoder(decoder);
    ASSERT_EQ(DecodedTapes(decoder).size(), 1u);
    ReleaseDecoder(decoder);

    // Runs of one section, in order: what each holds.
    struct Run {
        std::string Section;
        std::size_t Count = 0;
        // Halves are counted by the image offset of the byte they belong to; those of the gap,
        // which belong to no byte, have offset -1.
        std::map<long, std::size_t> PerOffset;
        std::map<long, double> MicrosecondsPerOffset;
        std::set<std::string> Classes;
    };
    std::vector<Run> runs;
    bool level = false;
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const HalfCycle& h = halves[i];
        if (i > 0) {
            EXPECT_NE(h.High, level) << "halves alternate, at " << i;
        }
        level = h.High;
        EXPECT_EQ(h.Tape, 1u);
        const std::string section = h.Part == TapePart::None ? "none" : NameOf(h.Part);
        // A change of section opens a new run instead of adding to an earlier one of that name, so
        // the two pilots stay apart and the order of the sections can be checked.
        if (runs.empty() || runs.back().Section != section)
            runs.push_back(Run{section, 0, {}, {}, {}});
        Run& run = runs.back();
        ++run.Count;
        ++run.PerOffset[h.Offset];
        run.MicrosecondsPerOffset[h.Offset] += h.Microseconds;
        run.Classes.insert(NameOf(h.Class));
        // Body offsets start at 16, after 9 signature bytes and 7 header bytes. Neighbouring
        // halves of one byte share an offset, so equal values are allowed and only a step back
        // fails.
        if (h.Offset >= 16) {
            EXPECT_GE(h.Offset, halves[i - 1].Offset) << "body offsets in order";
        }
    }
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].Section, "pilot");
    EXPECT_EQ(runs[0].Count, 2u * 10240);
    EXPECT_EQ(runs[0].Classes, std::set<std::string>{"short"});

    EXPECT_EQ(runs[1].Section, "header");
    ASSERT_EQ(runs[1].PerOffset.size(), 7u);
    // All ten copies of the type byte are traced to the one offset it has in the image.
    EXPECT_EQ(runs[1].PerOffset[9], 10 * HalvesOf(payload[0]));
    for (long offset = 10; offset < 16; ++offset) {
        EXPECT_EQ(runs[1].PerOffset[offset], HalvesOf(payload[offset - 9])) << offset;
        // A unit is three samples at 8000 Hz, 375 microseconds, so a framed byte of 44 units lasts
        // 16500 whatever its value.
        EXPECT_NEAR(runs[1].MicrosecondsPerOffset[offset], 44 * 375, 20) << offset;
    }

    // The gap runs on into the low half of the second pilot's first cycle.
    EXPECT_EQ(runs[2].Section, "gap");
    EXPECT_EQ(runs[2].Count, 1u);
    EXPECT_EQ(runs[2].Classes, std::set<std::string>{"gap"});
    // The gap is 4096 units, and the extra one is the pilot's low half joined to it. The tolerance
    // is about a quarter of a unit, so a gap without that half would fail; the pilot after it is
    // one half short for the same reason.
    EXPECT_NEAR(runs[2].MicrosecondsPerOffset[-1], (4096 + 1) * 375, 375 / 4);

    EXPECT_EQ(runs[3].Section, "pilot");
    EXPECT_EQ(runs[3].Count, 2u * 2560 - 1);

    EXPECT_EQ(runs[4].Section, "body");
    // A payload of 120 bytes leaves 113 for the body, at image offsets 16-128.
    ASSERT_EQ(runs[4].PerOffset.size(), payload.size() - 7);
    for (long offset = 16; offset < static_cast<long>(payload.size()) + 9; ++offset) {
        // The recording's last half has no change after it to end it.
        const std::size_t last = offset == static_cast<long>(payload.size()) + 8 ? 1 : 0;
        EXPECT_EQ(runs[4].PerOffset[offset], HalvesOf(payload[offset - 9]) - last) << offset;
        if (!last) {
            EXPECT_NEAR(runs[4].MicrosecondsPerOffset[offset], 44 * 375, 20) << offset;
        }
    }
    EXPECT_EQ(runs[4].Classes, (std::set<std::string>{"long", "short"}));
}

TEST(Decoder, FindsNothingInSilenceOrAFlatSignal)
{
    EXPECT_TRUE(Decode(std::vector<float>(80000, 0.0f)).empty());
    // Both levels are the same, so this has a recording's full length but not one change of level
    // to time.
    EXPECT_TRUE(Decode(Synthesize(SomeBytes(100, 5), 128, 128)).empty());
}

TEST(Damage, JoinsASpanOntoTheOneBeforeToTheLaterEnd)
{
    // Spans are added as their bytes are decided, not always in the order of
    // time: one placed after it may end before the span it continues.
    const char* const lost = "dropout";
    const char* const other = "noise";
    const struct {
        const char* Name;
        // Spans join only when the reason is the same and the new one starts at the offset right
        // after the last, as 106 does after 105; 107 leaves a hole and stays apart. The joined end
        // is the later of the two, so 11 and 10.3 give 11. A span added in front is sorted into
        // place but not joined.
        std::vector<DamagedSpan> Added;
        std::vector<DamagedSpan> Kept;
    } cases[] = {
        {"later", {{100, 105, 10, 11, lost}, {106, 108, 11, 11.5, lost}}, {{100, 108, 10, 11.5, lost}}},
        {"ending sooner", {{100, 105, 10, 11, lost}, {106, 106, 10.2, 10.3, lost}}, {{100, 106, 10, 11, lost}}},
        {"another reason", {{100, 105, 10, 11, lost}, {106, 106, 10.2, 10.3, other}},
         {{100, 105, 10, 11, lost}, {106, 106, 10.2, 10.3, other}}},
        {"not next to it", {{100, 105, 10, 11, lost}, {107, 107, 10.2, 10.3, lost}},
         {{100, 105, 10, 11, lost}, {107, 107, 10.2, 10.3, lost}}},
        {"before it", {{106, 108, 11, 11.5, lost}, {100, 105, 10, 11, lost}},
         {{100, 105, 10, 11, lost}, {106, 108, 11, 11.5, lost}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FoundTape tape{};
        for (const DamagedSpan& span : c.Added)
            AddDamage(tape, span.FirstOffset, span.LastOffset, span.StartSeconds, span.EndSeconds, span.Reason);
        ASSERT_EQ(tape.Damage.size(), c.Kept.size());
        for (std::size_t i = 0; i < c.Kept.size(); ++i) {
            EXPECT_EQ(tape.Damage[i].FirstOffset, c.Kept[i].FirstOffset) << i;
            EXPECT_EQ(tape.Damage[i].LastOffset, c.Kept[i].LastOffset) << i;
            // Times are compared exactly because they are passed through or picked from the two
            // spans, never calculated.
            EXPECT_EQ(tape.Damage[i].StartSeconds, c.Kept[i].StartSeconds) << i;
            EXPECT_EQ(tape.Damage[i].EndSeconds, c.Kept[i].EndSeconds) << i;
            // This compares the pointers, not the text. It works because the added and the
            // expected spans use the same two constants, and it requires AddDamage to store the
            // pointer it was given.
            EXPECT_EQ(tape.Damage[i].Reason, c.Kept[i].Reason) << i;
        }
    }
}

TEST(Report, NamesTimesTypeLengthSpeedAndDamage)
{
    FoundTape tape{};
    tape.Number = 2;
    // The times are rounded to milliseconds before they are split into minutes and seconds:
    // 3599.9996 has to carry over to 60:00.000 and not show as 59:60.000. Minutes run past 59, as
    // there is no field for hours.
    tape.StartSeconds = 61.2345;
    tape.EndSeconds = 3599.9996;
    tape.Type = 0xD3;
    tape.Image.assign(16 + 14, 0);
    std::copy_n("HELLO ", 6, tape.Image.begin() + 10);
    tape.Speed = 0.88;
    EXPECT_EQ(TapeReport(tape), "tape 2: 01:01.235-60:00.000 CSAVE \"HELLO \", 14 body bytes, speed 88.0%, ok");
    tape.Type = 0x42;
    tape.Image.resize(21);
    // One span covers a single offset and the other a range, since the report words them
    // differently, and together they show the separator between spans.
    tape.Damage = {{9, 9, 1.5, 1.665, "type bytes disagree"}, {16, 20, 12.25, 12.5, "dropout"}};
    EXPECT_EQ(TapeReport(tape), "tape 2: 01:01.235-60:00.000 UNKNOWN \"HELLO \", 5 body bytes, speed 88.0%, damaged: "
                                "offset 9 at 00:01.500-00:01.665 (type bytes disagree); "
                                "offsets 16-20 at 00:12.250-00:12.500 (dropout)");
}

// A span that reaches past the image's end says so: the tape went on beyond
// what could be read, and no offset past the last one is given as if it were a byte.
TEST(Report, SaysWhenASpanRunsPastTheImagesEnd)
{
    // The image below has 139 bytes, so 138 is its last offset. A span that ends at 139 or at 400
    // reads the same, and one that starts at 139 has no offset of its own to show.
    const struct {
        std::uint32_t First, Last;
        const char* Shown;
    } cases[] = {
        {138, 138, "offset 138 at"},
        {130, 138, "offsets 130-138 at"},
        {138, 139, "offset 138 and the rest of the tape at"},
        {120, 139, "offsets 120-138 and the rest of the tape at"},
        {120, 400, "offsets 120-138 and the rest of the tape at"},
        {139, 139, "the rest of the tape, after offset 138 at"},
    };
    for (const auto& c : cases) {
        FoundTape tape{};
        tape.Number = 1;
        tape.Type = 0xD0;
        tape.Image.assign(139, 0);
        tape.Speed = 1;
        tape.Damage = {{c.First, c.Last, 10, 11, "signal lost"}};
        EXPECT_EQ(TapeReport(tape), "tape 1: 00:00.000-00:00.000 BSAVE 0x00 0x00 0x00 0x00 0x00 0x00, 123 body bytes, "
                                    "speed 100.0%, damaged: " + std::string(c.Shown) + " 00:10.000-00:11.000 (signal lost)")
            << c.First << "-" << c.Last;
    }
}

// Each header byte as text where it is printable, a double quote and every
// other byte in hex, and one that was lost as 0x??.
TEST(Report, ShowsTheHeaderBytesAsTextOrHex)
{
    // The values sit at the edges of what is printable: 0x1F and 0x7F go to hex while the space
    // and '~' stay text. A quote would end the quoted text, so it is given as 0x22 and splits the
    // text around it.
    const struct {
        std::uint8_t Bytes[6];
        std::uint32_t LostFirst, LostLast;  // 0, 0: none lost
        const char* Shown;
    } cases[] = {
        {{'H', 'E', 'L', 'L', 'O', ' '}, 0, 0, "\"HELLO \""},
        {{0x00, 0x01, 'A', 'B', 0x7F, 0xFF}, 0, 0, "0x00 0x01 \"AB\" 0x7F 0xFF"},
        {{'a', '"', 'b', 0x1F, ' ', '~'}, 0, 0, "\"a\" 0x22 \"b\" 0x1F \" ~\""},
        {{'G', 'A', 'M', 'E', '0', '1'}, 12, 13, "\"GA\" 0x?? 0x?? \"01\""},
        {{'G', 'A', 'M', 'E', '0', '1'}, 9, 100, "0x?? 0x?? 0x?? 0x?? 0x?? 0x??"},
    };
    for (const auto& c : cases) {
        FoundTape tape{};
        tape.Number = 1;
        tape.Type = 0xD0;
        tape.Speed = 1;
        tape.Image.assign(16, 0);
        std::copy(std::begin(c.Bytes), std::end(c.Bytes), tape.Image.begin() + 10);
        // The header bytes are at image offsets 10-15, so a loss of 12-13 hides the third and
        // fourth, the M and E of GAME01. The loss of 9-100 runs past both ends of the six.
        if (c.LostLast > 0)
            tape.Damage = {{c.LostFirst, c.LostLast, 1, 2, "dropout"}};
        const std::string report = TapeReport(tape);
        // Only the part up to the header bytes is compared. If the searched text is missing, find
        // gives npos, substr returns the whole report and the comparison fails.
        EXPECT_EQ(report.substr(0, report.find(", 0 body bytes")), std::string("tape 1: 00:00.000-00:00.000 BSAVE ") + c.Shown)
            << report;
    }
}

TEST(Names, ReplaceTheExtensionOfTheLastComponent)
{
    const struct {
        // A dot in a folder's name or at the start of a file's name does not begin an extension,
        // and of several extensions only the last is replaced.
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
    // Each entry becomes name=contents, so one comparison covers which files exist and what they
    // hold, and a temporary file left behind would show up too. The iterator gives no fixed order,
    // hence the sort.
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
    // Neither tape has the index 99, so the checks for 1 below pass only if the call has set it.
    std::size_t failed = 99;

    ASSERT_EQ(WriteTapeFiles(tapes, {a, b}, false, failed), nullptr);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));
    // The mask can be read only by setting another, so it is changed here and put back below. The
    // files were made under the old one: with a mask of 022 they should have 0666 & ~022 = 0644.
    const mode_t mask = umask(022);
    struct stat info;
    ASSERT_EQ(stat(a.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << "as any new file";
    umask(mask);

    // One name taken: nothing at all is written, and the file stays as it was.
    std::remove(a.c_str());
    // The taken name is the second, so a writer that handled the tapes one by one would leave
    // a.lvt behind before it met the conflict.
    WriteFile(b, "mine");
    EXPECT_STREQ(WriteTapeFiles(tapes, {a, b}, false, failed), "it exists already (--force replaces it)");
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"b.lvt=mine"}));

    // Forced, only what tpdecode writes is replaced: an image, or an empty file.
    EXPECT_EQ(WriteTapeFiles(tapes, {a, b}, true, failed), NotATapeImage);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"b.lvt=mine"}));
    EXPECT_EQ(CannotWriteText("b.lvt", NotATapeImage), "'b.lvt' is not a tape image; only images are replaced");
    // An empty file, a bare signature and a signature with data after it may all be replaced. The
    // escape \xD0 ends before the 'o', which is not a hex digit.
    for (const char* old : {"", "LVOV/2.0/", "LVOV/2.0/\xD0old"}) {
        std::remove(a.c_str());
        WriteFile(b, old);
        ASSERT_EQ(WriteTapeFiles(tapes, {a, b}, true, failed), nullptr) << old;
        EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));
    }
    std::remove(a.c_str());
    // Eight characters, one short of the nine-byte signature: a file that merely starts like an
    // image is kept, even when forced.
    WriteFile(b, "LVOV/2.0");
    EXPECT_EQ(WriteTapeFiles(tapes, {a, b}, true, failed), NotATapeImage) << "a signature cut short";
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"b.lvt=LVOV/2.0"}));
    std::remove(b.c_str());
    // Both names are free again, so this succeeds without force and puts back the two files that
    // the last check expects to find untouched.
    ASSERT_EQ(WriteTapeFiles(tapes, {a, b}, false, failed), nullptr);

    // A failure of the system is reported in the system's own words, and the folders that are
    // missing are not created.
    const std::string missing = folder.Path + "/no/such/folder/c.lvt";
    EXPECT_STREQ(WriteTapeFiles({&one}, {missing}, false, failed), std::strerror(ENOENT));
    EXPECT_EQ(FolderContents(folder.Path), (std::vector<std::string>{"a.lvt=one", "b.lvt=two"}));
}

}  // namespace
