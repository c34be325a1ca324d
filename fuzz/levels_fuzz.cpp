// SPDX-License-Identifier: MIT
// The levels scanner against the scanning rules written out another way, and
// against the C library's own "%u/%u" wherever that one does not saturate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"

namespace {

struct Number {
    bool Read;
    std::uint32_t Value;
    std::size_t End;
    std::size_t Digits;
};

Number ReadNumber(const std::string& text, std::size_t pos)
{
    pos = text.find_first_not_of(" \t\n\v\f\r", pos);
    if (pos == std::string::npos)
        return {false, 0, 0, 0};
    const bool negative = text[pos] == '-';
    if (text[pos] == '-' || text[pos] == '+')
        ++pos;
    std::size_t end = text.find_first_not_of("0123456789", pos);
    if (end == std::string::npos)
        end = text.size();
    if (end == pos)
        return {false, 0, 0, 0};
    const std::uint64_t modulus = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (std::size_t i = pos; i < end; ++i)
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - '0')) % modulus;
    if (negative)
        value = (modulus - value) % modulus;
    return {true, static_cast<std::uint32_t>(value), end, end - pos};
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A command-line argument ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    const Number low = ReadNumber(text, 0);
    const bool slash = low.Read && low.End < text.size() && text[low.End] == '/';
    const Number high = slash ? ReadNumber(text, low.End + 1) : Number{false, 0, 0, 0};
    const bool expected = low.Read && slash && high.Read;

    std::uint32_t lowLevel = 0;
    std::uint32_t highLevel = 0;
    const bool accepted = ScanLevels(text.c_str(), lowLevel, highLevel);
    Check(accepted == expected);
    if (accepted)
        Check(lowLevel == low.Value && highLevel == high.Value);

    // Up to 19 digits the C library wraps through unsigned long just the same.
    if (low.Digits <= 19 && high.Digits <= 19) {
        unsigned int refLow = 0;
        unsigned int refHigh = 0;
        const bool refAccepted = std::sscanf(text.c_str(), "%u/%u", &refLow, &refHigh) == 2;
        Check(refAccepted == accepted);
        if (accepted)
            Check(refLow == lowLevel && refHigh == highLevel);
    }
    return 0;
}
