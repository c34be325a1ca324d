// SPDX-License-Identifier: MIT
// What an LVOV v2.0 tape is, for the encoder and the decoder alike: the image
// file's format and the layout of the recording that carries it, and how the
// stages of either program report a failure.
#pragma once

#include <cstddef>
#include <cstdint>

// A failure is one of the fixed texts of the stages; success is nullptr.
// The texts are static and never freed.
using ErrorText = const char*;

// The image file starts with these bytes, without a terminator.
constexpr char TapeSignature[] = "LVOV/2.0/";
constexpr std::size_t TapeSignatureSize = sizeof TapeSignature - 1;

// An image file's name ends so, where the name is the tools' own choice.
constexpr char TapeExtension[] = ".lvt";

// What follows the signature; anything past this many bytes is ignored.
constexpr std::size_t MaxPayloadSize = 65536;

struct TapePayload {
    std::uint8_t Bytes[MaxPayloadSize];
    std::uint32_t Size;  // bytes actually read, 0 to MaxPayloadSize
};

// Where the recording's parts start in the payload.
constexpr std::size_t TypeByteOffset = 0;
constexpr std::size_t HeaderFieldOffset = 1;
constexpr std::size_t HeaderFieldSize = 6;
constexpr std::size_t BodyOffset = HeaderFieldOffset + HeaderFieldSize;

// The same places in the image file, signature included, and where the bytes
// that are read end.
constexpr std::uint32_t TypeImageOffset = TapeSignatureSize + TypeByteOffset;
constexpr std::uint32_t HeaderImageOffset = TapeSignatureSize + HeaderFieldOffset;
constexpr std::uint32_t BodyImageOffset = TapeSignatureSize + BodyOffset;
constexpr std::uint32_t ImageLimit = TapeSignatureSize + MaxPayloadSize;

constexpr std::uint8_t BsaveType = 0xD0;
constexpr std::uint8_t CsaveType = 0xD3;

inline const char* TypeLabel(std::uint8_t type)
{
    switch (type) {
    case BsaveType:
        return "BSAVE";
    case CsaveType:
        return "CSAVE";
    default:
        return "UNKNOWN";
    }
}

// The machine's tape timing: every level change falls on a multiple of a unit.
constexpr unsigned UnitMicroseconds = 375;

// A short cycle is a unit low and a unit high; a long cycle, like a start or a
// data bit, takes twice that. A byte is a start, eight bits and a stop of four
// short cycles.
constexpr unsigned UnitsPerShortCycle = 2;
constexpr unsigned UnitsPerBit = 2 * UnitsPerShortCycle;
constexpr unsigned BitsPerByte = 8;
constexpr unsigned StopCycles = 4;
constexpr unsigned UnitsPerByte = UnitsPerBit + BitsPerByte * UnitsPerBit + StopCycles * UnitsPerShortCycle;
static_assert(UnitsPerByte == 44, "a framed byte is 44 units");

// The recording: a long pilot tone, the type byte repeated, the header field,
// a gap at the low level, a short pilot tone and the body.
constexpr unsigned FirstPilotCycles = 10240;
constexpr unsigned TypeByteRepeats = 10;
constexpr unsigned GapPairs = 2048;
constexpr unsigned SecondPilotCycles = 2560;

// A gap pair lasts as long as a pilot cycle.
constexpr unsigned UnitsBeforeBody = UnitsPerShortCycle * (FirstPilotCycles + GapPairs + SecondPilotCycles) +
                                     UnitsPerByte * (TypeByteRepeats + HeaderFieldSize);
static_assert(UnitsBeforeBody - UnitsPerByte * BodyOffset == 30092, "n payload bytes take 44 n + 30092 units");
