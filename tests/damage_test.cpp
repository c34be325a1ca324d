// SPDX-License-Identifier: MIT
// The decoder on damage built sample by sample from tpwell's synthesis, where
// the matrix's sox cannot place it: bits that lean only a little, a slot that
// barely leans, samples that are not numbers across a byte's boundary, type
// copies that clash, a header byte read with a wrong value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "synthesis.h"

namespace {

constexpr std::uint32_t Payload = 9;  // the image offset of payload byte 0
constexpr std::size_t TypeCopies = 10;
constexpr std::size_t UnitSamples = 3;  // at tpwell's 8000 Hz
// Where the header block starts: the first pilot's 10240 cycles of two units.
constexpr std::size_t HeaderSample = 2 * 10240 * UnitSamples;
// A byte's frame: a start cell, eight bit cells, a stop of two cells, four units each.
constexpr std::size_t CellSamples = 4 * UnitSamples;

// The first sample of header block frame k: the ten type copies, then the six header bytes.
std::size_t HeaderFrameSample(std::size_t k)
{
    return HeaderSample + k * SamplesPerByte;
}

const DamagedSpan* SpanOf(const FoundTape& tape, std::uint32_t offset)
{
    for (const DamagedSpan& span : tape.Damage)
        if (offset >= span.FirstOffset && offset <= span.LastOffset)
            return &span;
    return nullptr;
}

// Two recordings of payloads that differ in a few bits line up cell for cell:
// a bit's cell lasts four units whatever its value.
void ExpectDifferOnlyIn(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i < from || i >= to) {
            ASSERT_EQ(a[i], b[i]) << "sample " << i;
        }
    }
}

TEST(DoubtfulBits, MakeTheirBytesListedWhenTheyDoNotReadRight)
{
    // Forty body bytes each with one bit whose cell is mostly its own value
    // and partly the other, under noise: a bit that leans this little cannot
    // be trusted, so a byte the decoder does not list must read right.
    const Bytes payload = SomeBytes(400, 31);
    Bytes flipped = payload;
    std::vector<std::size_t> doubtful;
    for (std::size_t n = 0; n < 40; ++n) {
        const std::size_t p = 20 + 9 * n;
        flipped[p] = static_cast<std::uint8_t>(flipped[p] ^ (1u << (n % 8)));
        doubtful.push_back(p);
    }
    const std::vector<float> right = Synthesize(payload, 0, 255);
    const std::vector<float> wrong = Synthesize(flipped, 0, 255);
    ExpectDifferOnlyIn(right, wrong, BodyByteSample(20), BodyByteSample(doubtful.back() + 1));
    const Bytes image = Image(payload);
    // A blend is a slot that is neither bit; it is told from a weak bit by
    // leaning far less than bits do, which holds while the noise is well
    // below the signal: an even blend under light noise, lesser ones under more.
    struct Case {
        float Share, Deviation;
    };
    for (const Case c : {Case{0.5f, 0.1f}, Case{0.4f, 0.1f}, Case{0.4f, 0.3f}, Case{0.35f, 0.1f}, Case{0.35f, 0.3f}, Case{0.35f, 0.5f}}) {
        const float share = c.Share, deviation = c.Deviation;
        {
            SCOPED_TRACE(testing::Message() << "a share of " << share << " of the wrong bit, noise " << deviation);
            std::vector<float> samples(right.size());
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = (1 - share) * right[i] + share * wrong[i];
            AddNoise(samples, deviation, 7);
            const std::vector<FoundTape> tapes = Decode(samples);
            ASSERT_EQ(tapes.size(), 1u);
            ExpectHonest(tapes[0], image);
            std::size_t listed = 0;
            for (std::size_t p : doubtful)
                listed += Listed(tapes[0], static_cast<std::uint32_t>(Payload + p));
            // Where the bit is an even mix, nothing tells its value: every one of those bytes is listed.
            if (share == 0.5f) {
                EXPECT_EQ(listed, doubtful.size()) << TapeReport(tapes[0]);
            }
        }
    }
}

// The samples of slot s (the start is 0, the data bits 1-8, the stop 9 and
// 10) of body payload byte p, each kept to its side of the middle but only
// this far from it: a slot whose two halves barely differ.
void FlattenSlot(std::vector<float>& samples, std::size_t p, std::size_t s, float reach)
{
    const std::size_t first = BodyByteSample(p) + s * CellSamples;
    for (std::size_t i = first; i < first + CellSamples; ++i)
        samples[i] = samples[i] > 0 ? reach : -reach;
}

TEST(DoubtfulBits, AWeakestSlotThatBarelyLeansDamagesItsByte)
{
    // One slot of one body byte at 140/116 in an 8-bit recording at 0/255:
    // its bit reads right, but a slot that leans a tenth of what the tape's
    // slots do is not the tape's square wave; the byte is listed, and nothing
    // else is. A byte of 0x00 has no 1 bits besides its stop, so a weak stop
    // slot is judged against the tape's usual leaning, not the frame's own.
    Bytes payload = SomeBytes(200, 41);
    constexpr std::size_t p = 100;
    const std::uint32_t offset = Payload + p;
    const float reach = (140 - 128) / 128.0f;
    ASSERT_EQ((116 - 128) / 128.0f, -reach);
    const struct {
        std::uint8_t Value;
        std::size_t Slot;
    } cases[] = {{0x00, 9}, {0x00, 10}, {0xFF, 0}, {0x00, 4}, {0x5A, 9}, {0x5A, 10}, {0x5A, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.Slot << " of 0x" << std::hex << int(c.Value));
        payload[p] = c.Value;
        const Bytes image = Image(payload);
        std::vector<float> samples = Synthesize(payload, 0, 255);
        FlattenSlot(samples, p, c.Slot, reach);
        const std::vector<FoundTape> tapes = Decode(samples);
        ASSERT_EQ(tapes.size(), 1u);
        const FoundTape& tape = tapes[0];
        ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
        EXPECT_EQ(tape.Damage[0].FirstOffset, offset) << TapeReport(tape);
        EXPECT_EQ(tape.Damage[0].LastOffset, offset) << TapeReport(tape);
        // A slot this faint may be called the signal's loss or noise; never clean.
        EXPECT_TRUE(std::string(tape.Damage[0].Reason) == "dropout" || std::string(tape.Damage[0].Reason) == "noise")
            << TapeReport(tape);
        EXPECT_NEAR(tape.Damage[0].StartSeconds, BodyByteSample(p) / WaveRate, 0.002);
        EXPECT_NEAR(tape.Damage[0].EndSeconds, BodyByteSample(p + 1) / WaveRate, 0.002);
        Bytes expected = image;
        expected[offset] = 0;
        EXPECT_EQ(tape.Image, expected);
    }
}

TEST(BadSamples, DamageEveryByteTheyTouch)
{
    // Four samples that are not numbers, inside one body byte or across the
    // boundary of two: each byte they touch is listed, and only those.
    const Bytes payload = SomeBytes(200, 43);
    const std::vector<float> clean = Synthesize(payload, 0, 255);
    const Bytes image = Image(payload);
    constexpr std::size_t p = 80;
    const struct {
        const char* Name;
        std::size_t First, Count;  // the bad samples
        std::uint32_t Last;  // the last offset damaged
    } cases[] = {
        {"two each side of the boundary", BodyByteSample(p + 1) - 2, 4, Payload + p + 1},
        {"one each side of the boundary", BodyByteSample(p + 1) - 1, 2, Payload + p + 1},
        {"inside a byte", BodyByteSample(p) + SamplesPerByte / 2, 4, Payload + p},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<float> samples = clean;
        std::fill_n(samples.begin() + static_cast<long>(c.First), c.Count, std::nanf(""));
        const std::vector<FoundTape> tapes = Decode(samples);
        ASSERT_EQ(tapes.size(), 1u);
        const FoundTape& tape = tapes[0];
        ASSERT_EQ(tape.Damage.size(), 1u) << TapeReport(tape);
        EXPECT_EQ(tape.Damage[0].FirstOffset, Payload + p) << TapeReport(tape);
        EXPECT_EQ(tape.Damage[0].LastOffset, c.Last) << TapeReport(tape);
        EXPECT_STREQ(tape.Damage[0].Reason, "bad samples");
        Bytes expected = image;
        std::fill(expected.begin() + Payload + p, expected.begin() + c.Last + 1, 0);
        EXPECT_EQ(tape.Image, expected);
    }
}

// The samples of one frame taken from another recording.
void CopyFrame(std::vector<float>& to, const std::vector<float>& from, std::size_t first)
{
    std::copy(from.begin() + static_cast<long>(first), from.begin() + static_cast<long>(first + SamplesPerByte),
              to.begin() + static_cast<long>(first));
}

TEST(TypeCopies, AreCleanOnlyWhenEveryCleanCopyAgrees)
{
    // Copies are "right" (the tape's type 0xD3), "other" (0xD0, read clean),
    // "doubtful" (every data bit an even mix of 0xD3 and its complement, so
    // the copy cannot read clean, but its frame stands) or "lost" (silence).
    enum Copy { Right, Other, Doubtful, Lost };
    const struct {
        const char* Name;
        std::vector<Copy> Copies;  // the first ones; the rest are right
        bool Clean;
    } cases[] = {
        {"nine agree, one differs", {Other}, false},
        {"one differs at the end", {Right, Right, Right, Right, Right, Right, Right, Right, Right, Other}, false},
        {"two agree, one differs, seven doubtful",
         {Right, Right, Other, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful}, false},
        {"two agree, one differs, seven lost", {Right, Right, Other, Lost, Lost, Lost, Lost, Lost, Lost, Lost}, false},
        {"two agree, eight doubtful",
         {Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful}, true},
        {"one clean, nine doubtful",
         {Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful, Doubtful}, false},
        {"seven lost", {Lost, Lost, Lost, Lost, Lost, Lost, Lost}, true},
    };
    Bytes payload = SomeBytes(60, 33);
    payload[0] = 0xD3;
    Bytes other = payload, complement = payload;
    other[0] = 0xD0;
    complement[0] = static_cast<std::uint8_t>(~payload[0]);
    const std::vector<float> right = Synthesize(payload, 0, 255);
    const std::vector<float> differ = Synthesize(other, 0, 255);
    const std::vector<float> flipped = Synthesize(complement, 0, 255);
    ExpectDifferOnlyIn(right, differ, HeaderFrameSample(0), HeaderFrameSample(TypeCopies));
    ExpectDifferOnlyIn(right, flipped, HeaderFrameSample(0), HeaderFrameSample(TypeCopies));
    const Bytes image = Image(payload);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<float> samples = right;
        for (std::size_t k = 0; k < c.Copies.size(); ++k) {
            const std::size_t first = HeaderFrameSample(k);
            if (c.Copies[k] == Other)
                CopyFrame(samples, differ, first);
            for (std::size_t i = first; i < first + SamplesPerByte; ++i) {
                if (c.Copies[k] == Doubtful)
                    samples[i] = (right[i] + flipped[i]) / 2;
                else if (c.Copies[k] == Lost)
                    samples[i] = 0;
            }
        }
        const std::vector<FoundTape> tapes = Decode(samples);
        ASSERT_EQ(tapes.size(), 1u);
        const FoundTape& tape = tapes[0];
        ExpectHonest(tape, image);
        if (c.Clean) {
            EXPECT_TRUE(tape.Damage.empty()) << TapeReport(tape);
            EXPECT_EQ(tape.Image, image);
            EXPECT_EQ(tape.Type, 0xD3);
            continue;
        }
        EXPECT_TRUE(Listed(tape, Payload)) << TapeReport(tape);
        EXPECT_EQ(tape.Image[Payload], 0);
        EXPECT_EQ(TapeReport(tape).find("CSAVE"), std::string::npos) << TapeReport(tape);
        if (SpanOf(tape, Payload) && std::count(c.Copies.begin(), c.Copies.end(), Other) > 0) {
            EXPECT_STREQ(SpanOf(tape, Payload)->Reason, "type bytes disagree");
        }
        // The header bytes and the body are untouched.
        for (std::uint32_t o = Payload + 1; o < image.size(); ++o)
            EXPECT_FALSE(Listed(tape, o)) << o << ": " << TapeReport(tape);
    }
}

TEST(HeaderBytes, ThatAreDamagedAreSalvagedAsZero)
{
    // Header byte 3 (image offset 12) recorded with another value and its
    // first stop cell made a start cell, so its frame is broken but its data
    // bits read plainly as the other value.
    Bytes payload = SomeBytes(60, 35);
    Bytes other = payload;
    other[3] = static_cast<std::uint8_t>(payload[3] ^ 0x5A);
    std::vector<float> samples = Synthesize(payload, 0, 255);
    const std::vector<float> misread = Synthesize(other, 0, 255);
    const std::size_t frame = HeaderFrameSample(TypeCopies + 2);
    ExpectDifferOnlyIn(samples, misread, frame, frame + SamplesPerByte);
    CopyFrame(samples, misread, frame);
    // The stop's first cell, after the start cell and eight bit cells, becomes a start cell.
    std::copy(misread.begin() + static_cast<long>(frame), misread.begin() + static_cast<long>(frame + CellSamples),
              samples.begin() + static_cast<long>(frame + 9 * CellSamples));
    const std::vector<FoundTape> tapes = Decode(samples);
    ASSERT_EQ(tapes.size(), 1u);
    const Bytes image = Image(payload);
    ExpectHonest(tapes[0], image);
    EXPECT_TRUE(Listed(tapes[0], Payload + 3)) << TapeReport(tapes[0]);
    EXPECT_EQ(tapes[0].Image[Payload + 3], 0) << "not " << int(other[3]) << ", as it was misread";
    // Nothing else is lost but the two bytes before, which a break that
    // misframed this one might have straddled.
    Bytes expected = image;
    expected[Payload + 1] = 0;
    expected[Payload + 2] = 0;
    expected[Payload + 3] = 0;
    EXPECT_EQ(tapes[0].Image, expected) << TapeReport(tapes[0]);
}

// A splice, or samples dropped or played twice, whose length is near a
// whole number of bytes: where it leaves the grid a unit off, how many bytes
// went or came is not known, and every byte after it is listed; inside the
// header block, whose length is known, so is a break of whole bytes.
TEST(Breaks, ListWhatABreakNearAWholeNumberOfBytesMayHaveMoved)
{
    const Bytes payload = SomeBytes(120, 9);
    const Bytes image = Image(payload);
    const std::vector<float> samples = Synthesize(payload, 0, 255);
    constexpr long Unit = UnitSamples;
    struct Case {
        std::size_t At;
        long Units;  // cut where below zero, else played twice
    };
    std::vector<Case> cases;
    for (const std::size_t at : {HeaderFrameSample(2) + 7 * UnitSamples, HeaderFrameSample(8) + 30 * UnitSamples,
                                 HeaderFrameSample(12) + 2 * UnitSamples, BodyByteSample(40) + 21 * UnitSamples})
        for (const long units : {-1L, 1L, -43L, 43L, -45L, 45L, -88L, 88L})
            if (at < BodySample || units % 44 != 0)
                cases.push_back(Case{at, units});
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.Units << " units at sample " << c.At);
        std::vector<float> broken = samples;
        const auto at = broken.begin() + static_cast<long>(c.At);
        if (c.Units < 0)
            broken.erase(at, at - c.Units * Unit);
        else
            broken.insert(at, samples.begin() + static_cast<long>(c.At) - c.Units * Unit, samples.begin() + static_cast<long>(c.At));
        const std::vector<FoundTape> tapes = Decode(broken);
        ASSERT_EQ(tapes.size(), 1u);
        ExpectHonest(tapes[0], image);
        EXPECT_FALSE(tapes[0].Damage.empty());
    }
}

}  // namespace
