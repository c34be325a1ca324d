// SPDX-License-Identifier: MIT
// The levels scanner and the default output name, against references that do
// not share the tool's code.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli/cli.h"
#include "support.h"

namespace {

struct LevelsCase {
    const char* Text;
    bool Accepted;
    std::uint32_t Low;
    std::uint32_t High;
};

// Past 2^64 the C library saturates, so these are checked against values worked out by hand.
TEST(ScanLevels, WrapsLongNumbersModulo2To32)
{
    // In the second row 2^64 + 1 wraps to 1 and its negation to 4294967295, while 2^64 wraps to 0.
    // The third row shows that leading zeros add length but no value.
    const LevelsCase cases[] = {
        {"99999999999999999999/111111111111111111111111111111", true, 1661992959u, 119304647u},
        {"-18446744073709551617/18446744073709551616", true, 4294967295u, 0u},
        {"000000000000000000000000000000000000000012/0", true, 12u, 0u},
        {"4294967296/4294967297", true, 0u, 1u},
        {"-4294967301/+4294967295", true, 4294967291u, 4294967295u},
    };
    for (const auto& c : cases) {
        // No row expects 7, so a level that was never stored shows up as a mismatch.
        std::uint32_t low = 7;
        std::uint32_t high = 7;
        EXPECT_EQ(ScanLevels(c.Text, low, high), c.Accepted) << c.Text;
        EXPECT_EQ(low, c.Low) << c.Text;
        EXPECT_EQ(high, c.High) << c.Text;
    }
}

// Within 2^64 the C library's own "%u/%u" is the reference.
TEST(ScanLevels, AgreesWithTheCScannerWithinItsRange)
{
    // Hand-picked edge cases. Two literals are split after their hex escape, because a following
    // digit would otherwise be read as part of it.
    std::vector<std::string> texts = {"",       "/",      "0/0",     "1/2",       " 1/ 2",   "1 /2",    "+1/-2",
                                      "-/1",    "1/-",    "--1/2",   "+-1/2",     "- 1/2",   "1/+ 2",   "\t\n1/\v\f\r2",
                                      "1/2/3",  "1/2 3",  "1//2",    "a1/2",      "1a/2",    "1/a2",    "1/2a",
                                      "0x1/0",  "1.5/2",  "1,2",     "1/\x01" "2", "\xA0" "1/2", "1/",  "/2"};
    // Numbers of every length the C library still wraps like we do.
    const Bytes noise = SomeBytes(4000, 99);
    // Each step of four bytes makes one text of 1 to 24 characters, 999 candidates in all, the
    // same on every run if SomeBytes repeats its bytes.
    for (std::size_t i = 0; i + 4 < noise.size(); i += 4) {
        std::string text;
        const char alphabet[] = "0123456789/+- \tx";
        const std::size_t length = 1 + noise[i] % 24;
        for (std::size_t k = 0; k < length; ++k)
            text += alphabet[noise[(i + k * 7 + 1) % noise.size()] % (sizeof alphabet - 1)];
        // Finds the longest run of digits. Any 19-digit number is below 2^64, but one of 20 digits
        // may not be, and there the C library stops wrapping, so such texts are dropped.
        std::size_t run = 0;
        bool tooLong = false;
        for (char ch : text) {
            run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
            tooLong = tooLong || run > 19;
        }
        if (!tooLong)
            texts.push_back(text);
    }
    // 2^64 - 1 has 20 digits yet still fits, so it is added by hand past the filter. The next text
    // uses the largest 19-digit number.
    texts.push_back("18446744073709551615/4294967295");
    texts.push_back("-9999999999999999999/9999999999999999999");

    for (const auto& text : texts) {
        unsigned int refLow = 0;
        unsigned int refHigh = 0;
        // Only 2 means that both numbers were converted. "1/" gives 1 and an empty text gives EOF,
        // and both count as rejected.
        const bool refAccepted = std::sscanf(text.c_str(), "%u/%u", &refLow, &refHigh) == 2;
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        const bool accepted = ScanLevels(text.c_str(), low, high);
        EXPECT_EQ(accepted, refAccepted) << '"' << text << '"';
        // Values are compared only after success, since sscanf may already have stored the first
        // number of a text it then gives up on.
        if (accepted && refAccepted) {
            EXPECT_EQ(low, refLow) << '"' << text << '"';
            EXPECT_EQ(high, refHigh) << '"' << text << '"';
        }
    }
}

TEST(ScanLevels, LeavesLevelsAloneWhenRejected)
{
    // The first number of "9/x" is valid, so this catches a scanner that stores it before the
    // second one has been read.
    std::uint32_t low = 0;
    std::uint32_t high = 255;
    EXPECT_FALSE(ScanLevels("9/x", low, high));
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 255u);
}

TEST(DeriveWaveName, ReplacesFromTheLastDotAnywhere)
{
    // Everything from the last dot on is dropped, even across a slash: "../tape" keeps one dot and
    // becomes "..wav", and "/a.b/c.d/e" becomes "/a.b/c.wav". Without a dot the extension is
    // appended.
    const std::pair<const char*, const char*> cases[] = {
        {"tape.lvt", "tape.wav"},         {"tape", "tape.wav"},           {"tape.lvt.bak", "tape.lvt.wav"},
        {".hidden", ".wav"},              {"old.dir/tape", "old.wav"},    {"./tape", ".wav"},
        {"../tape", "..wav"},             {"", ".wav"},                   {"tape.", "tape.wav"},
        {"tape.wav", "tape.wav"},         {"/a.b/c.d/e", "/a.b/c.wav"},  {"TAPE.LVT", "TAPE.wav"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DeriveWaveName(in), out) << in;
    // Guards against a fixed-size name buffer: all 5000 characters must survive.
    const std::string longName(5000, 'n');
    EXPECT_EQ(DeriveWaveName(longName + ".lvt"), longName + ".wav");
}

}  // namespace
