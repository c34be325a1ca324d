// The conversion of one LVOV v2.0 tape image into a WAV file, and the shared
// vocabulary of its stages.
#pragma once

#include <cstddef>
#include <cstdint>

// A failure is one of the fixed texts of the stages; success is nullptr.
// The texts are static and never freed.
using ErrorText = const char*;

// The file starts with these bytes, without a terminator.
constexpr char TapeSignature[] = "LVOV/2.0/";
constexpr std::size_t TapeSignatureSize = sizeof TapeSignature - 1;

// What follows the signature; anything past this many bytes is ignored.
constexpr std::size_t MaxPayloadSize = 65536;

// Where the recording's parts start in the payload.
constexpr std::size_t TypeByteOffset = 0;
constexpr std::size_t HeaderFieldOffset = 1;
constexpr std::size_t HeaderFieldSize = 6;
constexpr std::size_t BodyOffset = HeaderFieldOffset + HeaderFieldSize;

struct TapePayload {
    std::uint8_t Bytes[MaxPayloadSize];
    std::uint32_t Size;  // bytes actually read, 0 to MaxPayloadSize
};

// Reads InFile, synthesizes its signal at the two levels (low 8 bits of each)
// and saves it as FileName, reporting progress on standard output.
ErrorText ConvertTapeFile(const char* InFile, std::uint32_t LowLevel, std::uint32_t HighLevel,
                          const char* FileName);
