// SPDX-License-Identifier: MIT
// Merging takes: recordings of one tape made twice, decoded and combined; and
// takes built by hand where a recording cannot show the case (a byte read
// clean but differently, headers that clash).
#include <gtest/gtest.h>

#include <set>

#include "synthesis.h"

namespace {

constexpr std::uint32_t Payload = 9;  // the image offset of payload byte 0
constexpr std::uint32_t Body = Payload + 7;
constexpr unsigned NoDropout = ~0u;

std::set<std::uint32_t> DamagedOffsets(const FoundTape& tape)
{
    std::set<std::uint32_t> offsets;
    for (const DamagedSpan& span : tape.Damage)
        for (std::uint32_t o = span.FirstOffset; o <= span.LastOffset; ++o)
            offsets.insert(o);
    return offsets;
}

// Two takes of the payload with a second of silence around each; in each a
// tenth of a second of silence from the middle of the body byte given.
std::vector<FoundTape> DecodeTwoTakes(const Bytes& payload, unsigned first, unsigned second)
{
    const std::vector<float> take = Synthesize(payload, 0, 255);
    const std::vector<float> silence(8000, 0.0f);
    std::vector<float> side = silence;
    for (unsigned dropout : {first, second}) {
        const std::size_t at = side.size();
        side.insert(side.end(), take.begin(), take.end());
        side.insert(side.end(), silence.begin(), silence.end());
        if (dropout != NoDropout) {
            const std::size_t from = at + BodySample + dropout * SamplesPerByte + SamplesPerByte / 2;
            std::fill(side.begin() + static_cast<long>(from), side.begin() + static_cast<long>(from + 800), 0.0f);
        }
    }
    return Decode(side);
}

TEST(MergeRecorded, TakesEachByteFromATakeThatReadItClean)
{
    const struct {
        const char* Name;
        unsigned First, Second;  // the body bytes where each take's dropout starts
        bool Clean;
    } cases[] = {
        {"apart", 100, 250, true},
        {"at the same place", 100, 100, false},
        {"overlapping", 100, 103, false},
        {"one take clean", NoDropout, 250, true},
    };
    const Bytes payload = SomeBytes(400, 11);
    const Bytes exact = Image(payload);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<FoundTape> tapes = DecodeTwoTakes(payload, c.First, c.Second);
        ASSERT_EQ(tapes.size(), 2u);
        EXPECT_EQ(tapes[0].Damage.empty(), c.First == NoDropout) << TapeReport(tapes[0]);
        EXPECT_FALSE(tapes[1].Damage.empty()) << TapeReport(tapes[1]);

        const std::vector<MergedTape> merged = MergeTakes(tapes);
        ASSERT_EQ(merged.size(), 1u);
        const FoundTape& tape = merged[0].Tape;
        EXPECT_EQ(merged[0].Takes, (std::vector<unsigned>{1, 2}));
        EXPECT_EQ(tape.Number, 1u);
        EXPECT_EQ(tape.StartSeconds, tapes[0].StartSeconds);
        EXPECT_EQ(tape.EndSeconds, tapes[1].EndSeconds);

        // Lost is only what both takes lost; every other byte is the tape's.
        const std::set<std::uint32_t> lostFirst = DamagedOffsets(tapes[0]), lostSecond = DamagedOffsets(tapes[1]);
        std::set<std::uint32_t> lostBoth;
        std::set_intersection(lostFirst.begin(), lostFirst.end(), lostSecond.begin(), lostSecond.end(),
                              std::inserter(lostBoth, lostBoth.end()));
        EXPECT_EQ(DamagedOffsets(tape), lostBoth) << TapeReport(tape);
        EXPECT_EQ(tape.Damage.empty(), c.Clean) << TapeReport(tape);
        Bytes expected = exact;
        for (std::uint32_t o : lostBoth)
            expected[o] = 0;
        EXPECT_EQ(tape.Image, expected);
        for (const DamagedSpan& span : tape.Damage)
            EXPECT_STREQ(span.Reason, "dropout");

        // Each clean byte from the first take that read it clean.
        for (const TakeRun& run : merged[0].Runs)
            for (std::uint32_t o = run.FirstOffset; o <= run.LastOffset; ++o)
                ASSERT_EQ(run.Take, lostFirst.count(o) ? 2u : 1u) << o;
    }
}

TEST(MergeRecorded, ReportsWhatEachTakeGave)
{
    const Bytes payload = SomeBytes(500, 12);
    const std::vector<FoundTape> tapes = DecodeTwoTakes(payload, 150, 300);
    ASSERT_EQ(tapes.size(), 2u);
    ASSERT_EQ(tapes[0].Damage.size(), 1u) << TapeReport(tapes[0]);
    const std::vector<MergedTape> merged = MergeTakes(tapes);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].Tape.Damage.empty()) << TapeReport(merged[0].Tape);
    EXPECT_EQ(merged[0].Tape.Image, Image(payload));
    const unsigned first = tapes[0].Damage[0].FirstOffset, last = tapes[0].Damage[0].LastOffset;
    EXPECT_EQ(MergeReport(merged[0]), "  merged from tapes 1, 2: offsets 9-" + std::to_string(first - 1) + " and " +
                                          std::to_string(last + 1) + "-508 from tape 1; offsets " +
                                          std::to_string(first) + "-" + std::to_string(last) + " from tape 2");
}

// A take built by hand: the payload's image with these spans damaged (their
// bytes 0x00, as the decoder leaves lost bytes).
FoundTape Take(unsigned number, const Bytes& payload, std::vector<DamagedSpan> damage = {})
{
    FoundTape tape{};
    tape.Number = number;
    tape.StartSeconds = 40.0 * number;
    tape.EndSeconds = tape.StartSeconds + 30;
    tape.Image = Image(payload);
    tape.Type = payload[0];
    tape.Speed = 1.0;
    for (const DamagedSpan& span : damage)
        for (std::uint32_t o = span.FirstOffset; o <= span.LastOffset && o < tape.Image.size(); ++o)
            tape.Image[o] = 0;
    tape.Damage = std::move(damage);
    return tape;
}

Bytes With(Bytes payload, std::uint32_t offset, std::uint8_t value)
{
    payload[offset - Payload] = value;
    return payload;
}

TEST(MergeByHand, GroupsOnlyTakesWhoseCleanHeadersAgree)
{
    const Bytes a = SomeBytes(300, 21);
    const Bytes b = SomeBytes(300, 22);
    const Bytes shorter(a.begin(), a.end() - 1);
    // Another tape of a's length whose type byte, or one header byte, differs.
    const Bytes otherType = With(a, 9, static_cast<std::uint8_t>(a[0] ^ 1));
    const Bytes otherName = With(a, 12, static_cast<std::uint8_t>(a[3] ^ 0x80));
    const DamagedSpan typeLost{9, 9, 48, 48.3, "type bytes disagree"};
    const DamagedSpan nameLost{12, 12, 48.3, 48.4, "noise"};
    const DamagedSpan noBody{16, 16, 50, 55, "no body"};
    const Bytes header(a.begin(), a.begin() + 7);

    const struct {
        const char* Name;
        std::vector<FoundTape> Takes;
        std::vector<std::vector<unsigned>> Groups;
    } cases[] = {
        {"two takes", {Take(1, a), Take(2, a)}, {{1, 2}}},
        {"three takes", {Take(1, a), Take(2, a), Take(3, a)}, {{1, 2, 3}}},
        {"two tapes", {Take(1, a), Take(2, b)}, {{1}, {2}}},
        {"two tapes, takes interleaved", {Take(1, a), Take(2, b), Take(3, a), Take(4, b)}, {{1, 3}, {2, 4}}},
        {"other length", {Take(1, a), Take(2, shorter)}, {{1}, {2}}},
        {"other type byte", {Take(1, a), Take(2, otherType)}, {{1}, {2}}},
        {"other header byte", {Take(1, a), Take(2, otherName)}, {{1}, {2}}},
        {"type lost in one take", {Take(1, a), Take(2, otherType, {typeLost})}, {{1, 2}}},
        {"header byte lost in one take", {Take(1, otherName, {nameLost}), Take(2, a)}, {{1, 2}}},
        // The second take agrees with both others, who clash: it joins the first.
        {"a lost byte between two readings", {Take(1, a), Take(2, a, {nameLost}), Take(3, otherName)}, {{1, 2}, {3}}},
        {"no body came", {Take(1, header), Take(2, header, {noBody})}, {{1}, {2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<MergedTape> merged = MergeTakes(c.Takes);
        std::vector<std::vector<unsigned>> groups;
        for (const MergedTape& m : merged) {
            groups.push_back(m.Takes);
            EXPECT_EQ(m.Tape.Number, m.Takes.front());
            if (m.Takes.size() == 1) {
                // A take that matched none stands as it was found.
                const FoundTape& alone = c.Takes[m.Takes.front() - 1];
                EXPECT_EQ(m.Tape.Image, alone.Image);
                EXPECT_EQ(TapeReport(m.Tape), TapeReport(alone));
                EXPECT_TRUE(m.Runs.empty());
                EXPECT_EQ(MergeReport(m), "");
            }
        }
        EXPECT_EQ(groups, c.Groups);
    }
}

TEST(MergeByHand, FillsALostHeaderByteFromAnotherTake)
{
    const Bytes a = SomeBytes(300, 23);
    const Bytes wrongType = With(a, 9, static_cast<std::uint8_t>(a[0] ^ 1));
    const std::vector<FoundTape> takes = {Take(1, a, {{12, 12, 48.3, 48.4, "noise"}}),
                                          Take(2, wrongType, {{9, 9, 88, 88.3, "type bytes disagree"}})};
    const std::vector<MergedTape> merged = MergeTakes(takes);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].Tape.Damage.empty()) << TapeReport(merged[0].Tape);
    EXPECT_EQ(merged[0].Tape.Image, Image(a));
    EXPECT_EQ(merged[0].Tape.Type, a[0]);
    EXPECT_EQ(MergeReport(merged[0]), "  merged from tapes 1, 2: offsets 9-11 and 13-308 from tape 1; offset 12 from tape 2");
}

TEST(MergeByHand, NeverChoosesBetweenCleanBytesThatDiffer)
{
    const Bytes a = SomeBytes(300, 24);
    const Bytes other = With(With(a, 200, static_cast<std::uint8_t>(a[191] ^ 4)), 201, static_cast<std::uint8_t>(a[192] ^ 4));
    // Offset 250 differs too, but the second take lost it: no conflict there.
    const Bytes lostThere = With(other, 250, static_cast<std::uint8_t>(a[241] ^ 4));
    const std::vector<FoundTape> takes = {Take(1, a), Take(2, lostThere, {{250, 250, 80, 80.0165, "noise"}})};
    const std::vector<MergedTape> merged = MergeTakes(takes);
    ASSERT_EQ(merged.size(), 1u);
    const FoundTape& tape = merged[0].Tape;
    ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
    EXPECT_EQ(tape.Damage[0].FirstOffset, 200u);
    EXPECT_EQ(tape.Damage[0].LastOffset, 201u);
    EXPECT_STREQ(tape.Damage[0].Reason, "takes disagree");
    // Timed in the first take: its last byte (offset 308) ends at 70 s, and a byte is 44 units of 375 us.
    EXPECT_NEAR(tape.Damage[0].StartSeconds, 70 - 109 * 0.0165, 1e-9);
    EXPECT_NEAR(tape.Damage[0].EndSeconds, 70 - 107 * 0.0165, 1e-9);
    Bytes expected = Image(a);
    expected[200] = expected[201] = 0;
    EXPECT_EQ(tape.Image, expected);
    EXPECT_EQ(MergeReport(merged[0]), "  merged from tapes 1, 2: offsets 9-199 and 202-308 from tape 1");

    // Three takes, two of which agree, still do not outvote the third.
    const std::vector<MergedTape> outvoted = MergeTakes({Take(1, a), Take(2, a), Take(3, other)});
    ASSERT_EQ(outvoted.size(), 1u);
    EXPECT_EQ(DamagedOffsets(outvoted[0].Tape), (std::set<std::uint32_t>{200, 201}));
}

TEST(MergeByHand, TimesADisagreementAtItsTakesOwnSpeed)
{
    // The byte is timed in the take that gave the conflict's time (the first
    // that read it clean), at that take's speed, not the merged tape's mean.
    const Bytes a = SomeBytes(300, 26);
    const Bytes other = With(a, 200, static_cast<std::uint8_t>(a[191] ^ 0x10));
    const struct {
        const char* Name;
        double First, Second;  // the takes' speeds
    } cases[] = {
        {"the first take 10 % fast", 1.1, 1.0},
        {"the first take 10 % slow", 0.9, 1.0},
        {"the second take 10 % fast", 1.0, 1.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<FoundTape> takes = {Take(1, a), Take(2, other)};
        takes[0].Speed = c.First;
        takes[1].Speed = c.Second;
        const std::vector<MergedTape> merged = MergeTakes(takes);
        ASSERT_EQ(merged.size(), 1u);
        const FoundTape& tape = merged[0].Tape;
        ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
        EXPECT_EQ(tape.Damage[0].FirstOffset, 200u);
        EXPECT_EQ(tape.Damage[0].LastOffset, 200u);
        EXPECT_STREQ(tape.Damage[0].Reason, "takes disagree");
        // The first take's last byte (offset 308) ends at 70 s; a byte is 44 units of 375 us at its speed.
        const double byte = 0.0165 / c.First;
        EXPECT_NEAR(tape.Damage[0].StartSeconds, 70 - 109 * byte, 1e-9);
        EXPECT_NEAR(tape.Damage[0].EndSeconds, 70 - 108 * byte, 1e-9);
        EXPECT_NEAR(tape.Speed, (c.First + c.Second) / 2, 1e-9);
        Bytes expected = Image(a);
        expected[200] = 0;
        EXPECT_EQ(tape.Image, expected);
    }
}

TEST(MergeByHand, KeepsWhatEveryTakeLostWithItsReasonAndTime)
{
    const Bytes a = SomeBytes(300, 25);
    const std::vector<FoundTape> takes = {
        Take(1, a, {{100, 105, 10.0, 10.6, "dropout"}}),
        Take(2, a, {{103, 110, 30.3, 31.1, "framing error"}, {300, 300, 35, 35.0165, "noise"}}),
        Take(3, a, {{104, 104, 60.2, 60.3, "noise"}}),
    };
    const std::vector<MergedTape> merged = MergeTakes(takes);
    ASSERT_EQ(merged.size(), 1u);
    const FoundTape& tape = merged[0].Tape;
    ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
    // Offset 104, lost in all three, as the first take saw it: the sixth of its span's time.
    EXPECT_EQ(tape.Damage[0].FirstOffset, 104u);
    EXPECT_EQ(tape.Damage[0].LastOffset, 104u);
    EXPECT_NEAR(tape.Damage[0].StartSeconds, 10.4, 1e-9);
    EXPECT_NEAR(tape.Damage[0].EndSeconds, 10.5, 1e-9);
    EXPECT_STREQ(tape.Damage[0].Reason, "dropout");
    EXPECT_EQ(tape.StartSeconds, 40);
    EXPECT_EQ(tape.EndSeconds, 150);
    EXPECT_EQ(MergeReport(merged[0]), "  merged from tapes 1, 2, 3: offsets 9-99 and 106-308 from tape 1; "
                                      "offsets 100-102 from tape 2; offsets 103 and 105 from tape 3");
}

TEST(MergeReportLine, NamesEachTakesRunsInOrder)
{
    MergedTape merged{};
    EXPECT_EQ(MergeReport(merged), "");
    merged.Takes = {2, 5, 7};
    merged.Runs = {{2, 9, 99}, {5, 100, 100}, {2, 101, 119}, {7, 120, 130}, {2, 131, 515}};
    EXPECT_EQ(MergeReport(merged), "  merged from tapes 2, 5, 7: offsets 9-99, 101-119 and 131-515 from tape 2; "
                                   "offset 100 from tape 5; offsets 120-130 from tape 7");
    merged.Runs = {};
    EXPECT_EQ(MergeReport(merged), "  merged from tapes 2, 5, 7: no byte decoded clean in any take");
}

}  // namespace
