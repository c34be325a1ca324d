// SPDX-License-Identifier: MIT
// The command line's own rules, kept apart from main so they can be tested.
#pragma once

#include <cstdint>
#include <string>

// Scans "Num/Num" the way the C scanner reads "%u/%u": blanks before each
// number, an optional sign ("-" negates modulo 2^32), digits modulo 2^32, the
// slash right after the first number, anything after the second ignored.
// Sets both levels and returns true only when both numbers are read.
bool ScanLevels(const char* text, std::uint32_t& LowLevel, std::uint32_t& HighLevel);

// The input name with everything from its last "." replaced by ".wav", or
// ".wav" appended when it has none.
std::string DeriveWaveName(const std::string& InFile);
