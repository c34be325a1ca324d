// SPDX-License-Identifier: MIT
// The conversion of one LVOV v2.0 tape image into a WAV file.
#pragma once

#include <cstdint>

#include "tape/tape.h"

// Reads InFile, synthesizes its signal at the two levels (low 8 bits of each)
// and saves it as FileName, reporting progress on standard output.
ErrorText ConvertTapeFile(const char* InFile, std::uint32_t LowLevel, std::uint32_t HighLevel,
                          const char* FileName);
