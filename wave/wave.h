// SPDX-License-Identifier: MIT
// Saving the synthesized signal as a WAV file: RIFF, 8-bit unsigned PCM, mono.
#pragma once

#include <cstdint>

#include "tape/tape.h"

constexpr std::uint32_t WaveSampleRate = 8000;

// Writes the wave buffer to FileName (created or truncated) and releases the
// buffer, whatever the outcome.
ErrorText SaveWave(const char* FileName);
