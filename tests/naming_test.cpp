// SPDX-License-Identifier: MIT
// Images named by their headers: a name the file system takes as one plain
// file, or none where the header is not whole; and names numbered apart.
#include <gtest/gtest.h>

#include "cli/tpdecode.h"

namespace {

// Lays out a tape image as signature, type byte, header, then four bytes of body, so a
// six-character header puts the whole name field right after the type byte.
FoundTape TapeNamed(const std::string& header, std::vector<DamagedSpan> damage = {})
{
    FoundTape tape{1, 0, 1, BsaveType, {}, 1.0, std::move(damage)};
    const std::string image = std::string(TapeSignature) + static_cast<char>(BsaveType) + header + "body";
    tape.Image.assign(image.begin(), image.end());
    return tape;
}

TEST(HeaderName, IsOnePlainFileOrNone)
{
    // Trailing spaces are padding and go, while leading and inner ones stay. Replacement is per
    // byte, so the two bytes of \xc3\xa9 give two underscores. The NUL case passes its length, or
    // the string would end at the NUL.
    const struct {
        std::string Header;
        const char* Name;
    } cases[] = {
        {"HELLO ", "HELLO.lvt"},
        {"GAME  ", "GAME.lvt"},
        {" SP  X", " SP  X.lvt"},
        {"A/B\x01" "C ", "A_B_C.lvt"},
        {"C:\\DOS", "C:_DOS.lvt"},
        {".HID  ", "_HID.lvt"},
        {"..    ", "_..lvt"},
        {"X.Y   ", "X.Y.lvt"},
        {"\xc3\xa9T   ", "__T.lvt"},
        {std::string("NUL\0  ", 6), "NUL_.lvt"},
        {"DEL\x7f  ", "DEL_.lvt"},
        {"      ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeaderName(TapeNamed(c.Header)), c.Name) << c.Header;
}

TEST(HeaderName, NoneWhereAHeaderByteIsLost)
{
    const std::uint32_t first = TapeSignatureSize + HeaderFieldOffset;
    // The first and last of the name's six bytes: losing either one leaves no name.
    for (const std::uint32_t lost : {first, first + 5}) {
        const DamagedSpan span{lost, lost, 0, 0, "dropout"};
        EXPECT_EQ(HeaderName(TapeNamed("HELLO ", {span})), "") << lost;
    }
    // The type byte and the body do not touch the name.
    const DamagedSpan type{first - 1, first - 1, 0, 0, "dropout"};
    const DamagedSpan body{first + 6, first + 9, 0, 0, "dropout"};
    EXPECT_EQ(HeaderName(TapeNamed("HELLO ", {type, body})), "HELLO.lvt");
    FoundTape cut = TapeNamed("HELLO ");
    // Three of the six name bytes remain and no damage is listed, so the image's length alone must
    // rule the name out.
    cut.Image.resize(first + 3);
    EXPECT_EQ(HeaderName(cut), "");
}

TEST(UnusedName, NumbersFromTwo)
{
    // Shared by the calls below, whose order matters: each returned name counts as taken for the
    // next.
    std::set<std::string> used;
    EXPECT_EQ(UnusedName("out/HELLO.lvt", used), "out/HELLO.lvt");
    EXPECT_EQ(UnusedName("out/HELLO.lvt", used), "out/HELLO-2.lvt");
    // The second call took this name, so it gets a suffix of its own.
    EXPECT_EQ(UnusedName("out/HELLO-2.lvt", used), "out/HELLO-2-2.lvt");
    EXPECT_EQ(UnusedName("out/HELLO.lvt", used), "out/HELLO-3.lvt");
    EXPECT_EQ(UnusedName("HELLO.lvt", used), "HELLO.lvt");
}

TEST(InFolder, JoinsOnce)
{
    EXPECT_EQ(InFolder("out", "a.lvt"), "out/a.lvt");
    EXPECT_EQ(InFolder("out/", "a.lvt"), "out/a.lvt");
    // A slash after an empty folder would point to the root.
    EXPECT_EQ(InFolder("", "a.lvt"), "a.lvt");
    EXPECT_EQ(FolderOf("box/side.wav"), "box/");
    EXPECT_EQ(FolderOf("side.wav"), "");
    EXPECT_EQ(BaseName("box/side.wav"), "side.wav");
}

}  // namespace
