// SPDX-License-Identifier: MIT
// The conversion of one LVOV v2.0 tape image into a WAV file, and the shared
// vocabulary of its stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tape/tape.h"

// A failure is one of the fixed texts of the stages; success is nullptr.
// The texts are static and never freed.
using ErrorText = const char*;

struct TapePayload {
    std::uint8_t Bytes[MaxPayloadSize];
    std::uint32_t Size;  // bytes actually read, 0 to MaxPayloadSize
};

// Reads InFile, synthesizes its signal at the two levels (low 8 bits of each)
// and saves it as FileName, reporting progress on standard output.
ErrorText ConvertTapeFile(const char* InFile, std::uint32_t LowLevel, std::uint32_t HighLevel,
                          const char* FileName);
