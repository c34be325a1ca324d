// SPDX-License-Identifier: MIT
// Recordings made in the test's own process by tpwell's synthesis, and the
// decoder run over them, for the decoder's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "support.h"

// tpwell's recordings are 8000 Hz; a byte is 44 units of 3 samples.
constexpr double WaveRate = 8000;
constexpr std::size_t SamplesPerByte = 132;
// Where the body starts in a recording: the pilots, the header block and the gap.
constexpr std::size_t BodySample = (30092 + 44 * 7) * 3;
// The image offset of the body's first byte.
constexpr std::uint32_t Body = 9 + 7;

// The first sample of payload byte p from 7 on, the body.
std::size_t BodyByteSample(std::size_t p);

// Reproducible noise, roughly normal (a sum of four uniform draws), of this standard deviation.
void AddNoise(std::vector<float>& samples, float deviation, std::uint32_t seed);

// The samples tpwell writes for this payload at these levels, as floats
// around zero the way an audio library reads unsigned 8-bit PCM.
std::vector<float> Synthesize(const Bytes& payload, std::uint8_t low, std::uint8_t high);

// The tapes one decoder finds in the samples, at this rate, fed in blocks of this size.
std::vector<FoundTape> Decode(const std::vector<float>& samples, std::size_t block = 4096, double rate = WaveRate);

// The image file of the payload.
Bytes Image(const Bytes& payload);

// Whether the tape lists the image offset among its damage.
bool Listed(const FoundTape& tape, std::uint32_t offset);

// The tape's promise, checked against the image it should be: a clean byte is
// the tape's; one that is not lies in a listed span and is 0x00, or the best
// estimate inside a timing break.
void ExpectHonest(const FoundTape& tape, const Bytes& image);
