// SPDX-License-Identifier: MIT
// What the page asks of the C++ for playing, besides running tpwell's own
// main: the recording's layout and the output name, so the page restates nothing.
#include <algorithm>
#include <cstdint>
#include <string>

#include <emscripten/emscripten.h>

#include "cli/cli.h"
#include "signal/signal.h"
#include "tape/tape.h"
#include "wave/wave.h"

namespace {

struct Section {
    const char* Name;
    std::uint32_t Units;  // for the body, the units of one byte
};

constexpr unsigned SectionCount = 5;
constexpr unsigned BodySection = SectionCount - 1;
constexpr Section Sections[SectionCount] = {
    {"first pilot", UnitsPerShortCycle * FirstPilotCycles},
    {"header", UnitsPerByte * (TypeByteRepeats + HeaderFieldSize)},
    {"gap", UnitsPerShortCycle * GapPairs},
    {"second pilot", UnitsPerShortCycle * SecondPilotCycles},
    {"body", UnitsPerByte},
};
static_assert(Sections[0].Units + Sections[1].Units + Sections[2].Units + Sections[3].Units == UnitsBeforeBody,
              "the sections before the body make up all that comes before it");

std::string g_waveName;

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE unsigned PageSampleRate()
{
    return WaveSampleRate;
}

// Bytes past these are never read by the tool, so the page need not hold them.
EMSCRIPTEN_KEEPALIVE unsigned PageImageSizeRead()
{
    return ImageLimit;
}

EMSCRIPTEN_KEEPALIVE unsigned PageSectionCount()
{
    return SectionCount;
}

EMSCRIPTEN_KEEPALIVE const char* PageSectionName(unsigned section)
{
    return section < SectionCount ? Sections[section].Name : "";
}

// The samples of a section in the recording of an image file of imageSize bytes.
EMSCRIPTEN_KEEPALIVE std::uint32_t PageSectionSamples(unsigned section, std::uint32_t imageSize)
{
    if (section >= SectionCount)
        return 0;
    std::uint32_t units = Sections[section].Units;
    if (section == BodySection) {
        const std::uint32_t sizeRead = std::min<std::uint32_t>(imageSize, PageImageSizeRead());
        units *= sizeRead > BodyImageOffset ? sizeRead - BodyImageOffset : 0;
    }
    return units * SamplesPerUnit;
}

// The name the tool writes to when it is given none; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* PageWaveName(const char* InFile)
{
    g_waveName = DeriveWaveName(InFile);
    return g_waveName.c_str();
}

}  // extern "C"
