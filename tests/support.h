// SPDX-License-Identifier: MIT
// Test helpers written without the product's code: they build tapes, run the
// built tool and read its WAV files back the way a tape input would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// "LVOV/2.0/" followed by the payload.
std::string MakeTape(const Bytes& payload);
// Reproducible pseudo-random bytes.
Bytes SomeBytes(std::size_t count, std::uint32_t seed);

// The canonical 44-byte header of an 8-bit mono 8000 Hz PCM file with this data size.
std::string WaveHeader(std::uint32_t dataSize);

// What the signal of a recording decodes to. Error is empty when every half
// cycle had an exact length and the sections followed each other in order.
struct Recording {
    std::string Error;
    std::uint32_t FirstPilotCycles = 0;
    Bytes Header;  // the ten type bytes and the six header field bytes
    std::uint32_t GapSamples = 0;
    std::uint32_t SecondPilotCycles = 0;
    Bytes Body;
};

// Reads samples that take only the values low and high (which must differ).
Recording DecodeRecording(const std::uint8_t* samples, std::size_t count, std::uint8_t low, std::uint8_t high);

// Checks that wave is a whole WAV file of the payload's recording at the two
// sample values; returns an empty string or what is wrong.
std::string CheckWave(const std::string& wave, const Bytes& payload, std::uint8_t low, std::uint8_t high);

struct ToolRun {
    int Status;  // the exit status, or 128 + signal when the tool was killed
    std::string Out;
    std::string Err;
};

// What the tool's process gets besides its arguments.
struct ToolSetting {
    std::string Stdin;                // fed through a pipe, at most 4096 bytes; /dev/null when empty
    std::uint64_t FileSizeLimit = 0;  // bytes a file may reach, with SIGXFSZ ignored; 0 for none
};

// A run still going after this long is killed, so a tool that hangs fails its test.
constexpr int ToolTimeoutSeconds = 30;

// Runs the built tpwell with these arguments (after the program name) in folder.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& folder, const ToolSetting& setting = {});

// A fresh temporary folder, removed with everything in it when done.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string Path;
};
