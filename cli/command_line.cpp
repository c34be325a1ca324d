// SPDX-License-Identifier: MIT
#include "cli/cli.h"

namespace {

const char WaveExtension[] = ".wav";

// The blanks of the C locale's isspace.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Unsigned arithmetic wraps modulo 2^32, which is exactly the scanning rule;
// a library scanner would saturate instead on long digit strings.
bool ScanNumber(const char*& text, std::uint32_t& value)
{
    while (IsBlank(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!IsDigit(*text))
        return false;
    std::uint32_t magnitude = 0;
    for (; IsDigit(*text); ++text)
        magnitude = magnitude * 10u + static_cast<std::uint32_t>(*text - '0');
    value = negative ? 0u - magnitude : magnitude;
    return true;
}

}  // namespace

bool ScanLevels(const char* text, std::uint32_t& LowLevel, std::uint32_t& HighLevel)
{
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!ScanNumber(text, low) || *text != '/')
        return false;
    ++text;
    if (!ScanNumber(text, high))
        return false;
    LowLevel = low;
    HighLevel = high;
    return true;
}

std::string DeriveWaveName(const std::string& InFile)
{
    std::string name = InFile;
    // The last dot anywhere counts, in a directory name too.
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name + WaveExtension;
}
