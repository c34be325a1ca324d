// SPDX-License-Identifier: MIT
// The recording's square-wave signal, synthesized whole into one block of
// 8-bit samples before anything is written.
#pragma once

#include <cstdint>

#include "tape/tape.h"

// A signal unit is this many equal samples at one level.
constexpr unsigned SamplesPerUnit = 3;

// Builds the whole recording of the payload into the wave buffer; the samples
// carry the low 8 bits of LowLevel and HighLevel.
ErrorText SynthesizeSignal(const TapePayload& payload, std::uint32_t LowLevel, std::uint32_t HighLevel);

// The finished samples, valid until ReleaseWaveBuffer.
const std::uint8_t* WaveSamples();
std::uint32_t WaveSampleCount();
void ReleaseWaveBuffer();
