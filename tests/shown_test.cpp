// SPDX-License-Identifier: MIT
// Names as tpdecode's messages show them: text and UTF-8 as they are, and
// nothing that could act on a terminal.
#include <gtest/gtest.h>

#include "cli/tpdecode.h"

namespace {

TEST(Shown, EscapesWhatCouldActOnATerminal)
{
    const struct {
        const char* Name;
        const char* Shown;
    } cases[] = {
        {"side-1.lvt", "side-1.lvt"},
        {"take 2 (worn).wav", "take 2 (worn).wav"},
        {"C:\\tapes", "C:\\\\tapes"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\x1b[2Jx", "\\x1B[2Jx"},
        {"del\x7f", "del\\x7F"},
        {"Львів.wav", "Львів.wav"},  // two-byte characters
        {"\xe2\x82\xac and \xf0\x9f\x8e\xb5", "\xe2\x82\xac and \xf0\x9f\x8e\xb5"},  // three and four bytes
        {"c1 \xc2\x9b" "2J", "c1 \\xC2\\x9B2J"},  // U+009B, a C1 control: the terminal's CSI
        {"bare \x9b", "bare \\x9B"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Shown(c.Name), c.Shown) << c.Name;
    EXPECT_EQ(Shown(std::string("nul\0here", 8)), "nul\\x00here");
}

}  // namespace
