// SPDX-License-Identifier: MIT
// Names as the terminal is given them: a file name may hold any byte but the
// slash, and a control character in it would act on the terminal.
#include <cstdio>

#include "cli/tpdecode.h"

namespace {

bool Continues(const std::string& text, std::size_t at)
{
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The length of the UTF-8 character at `at` that is shown as it is, or 0 for
// a byte that is not one: not UTF-8, or a C1 control (U+0080 to U+009F).
std::size_t ShownCharacter(const std::string& text, std::size_t at)
{
    const unsigned lead = static_cast<unsigned char>(text[at]);
    const unsigned next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = lead == 0xC2 && next < 0xA0 ? 0 : 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = (lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ? 0 : 3;  // overlong, surrogate
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F) ? 0 : 4;
    for (std::size_t i = 1; i < length; ++i)
        if (!Continues(text, at + i))
            return 0;
    return length;
}

}  // namespace

std::string Shown(const std::string& text)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            shown += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7F) {
            shown += static_cast<char>(byte);
            ++at;
        } else if (const std::size_t length = byte >= 0x80 ? ShownCharacter(text, at) : 0) {
            shown.append(text, at, length);
            at += length;
        } else {
            char escaped[8];
            if (byte == '\n')
                std::snprintf(escaped, sizeof escaped, "\\n");
            else if (byte == '\t')
                std::snprintf(escaped, sizeof escaped, "\\t");
            else if (byte == '\r')
                std::snprintf(escaped, sizeof escaped, "\\r");
            else
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
            ++at;
        }
    }
    return shown;
}
