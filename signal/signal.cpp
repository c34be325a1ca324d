// SPDX-License-Identifier: MIT
#include "signal/signal.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr unsigned SamplesPerByte = UnitsPerByte * SamplesPerUnit;
constexpr unsigned ByteValues = 256;

struct WaveBuffer {
    std::unique_ptr<std::uint8_t[]> Start;
    std::uint8_t* Cursor;
    std::uint32_t SampleCount;
};

WaveBuffer g_wave;
std::uint8_t g_lowSample;
std::uint8_t g_highSample;

// Every byte's frame at this run's levels, made once per run: a byte is then one copy.
std::uint8_t g_byteFrames[ByteValues][SamplesPerByte];

// The writers below lay samples out from `at` and return where they end; the
// frame table and the wave buffer are both written through them.
std::uint8_t* WriteUnits(std::uint8_t* at, std::uint8_t level, unsigned units)
{
    std::memset(at, level, units * SamplesPerUnit);
    return at + units * SamplesPerUnit;
}

std::uint8_t* WriteShortCycle(std::uint8_t* at)
{
    return WriteUnits(WriteUnits(at, g_lowSample, 1), g_highSample, 1);
}

std::uint8_t* WriteLongCycle(std::uint8_t* at)
{
    return WriteUnits(WriteUnits(at, g_lowSample, 2), g_highSample, 2);
}

// Start, eight data bits least significant first (1 is two short cycles,
// 0 one long cycle), stop of four short cycles.
std::uint8_t* WriteFrame(std::uint8_t* at, std::uint8_t value)
{
    at = WriteLongCycle(at);
    for (unsigned bit = 0; bit < BitsPerByte; ++bit)
        at = ((value >> bit) & 1u) ? WriteShortCycle(WriteShortCycle(at)) : WriteLongCycle(at);
    for (unsigned cycle = 0; cycle < StopCycles; ++cycle)
        at = WriteShortCycle(at);
    return at;
}

void PrepareByteFrames()
{
    for (unsigned value = 0; value < ByteValues; ++value)
        WriteFrame(g_byteFrames[value], static_cast<std::uint8_t>(value));
}

void MoveCursorTo(std::uint8_t* at)
{
    g_wave.Cursor = at;
    g_wave.SampleCount = static_cast<std::uint32_t>(at - g_wave.Start.get());
}

void PutUnit(std::uint8_t level)
{
    MoveCursorTo(WriteUnits(g_wave.Cursor, level, 1));
}

// The last `period` samples, already written, are repeated until they stand
// `count` times in all; each copy doubles the run, so a long tone is a few copies.
void RepeatLast(std::size_t period, unsigned count)
{
    std::uint8_t* const begin = g_wave.Cursor - period;
    const std::size_t total = period * count;
    for (std::size_t done = period; done < total;) {
        const std::size_t chunk = done < total - done ? done : total - done;
        std::memcpy(begin + done, begin, chunk);
        done += chunk;
    }
    MoveCursorTo(begin + total);
}

// Appends count times one unit at first and one at second.
void PutUnitPairs(std::uint8_t first, std::uint8_t second, unsigned count)
{
    if (count == 0)
        return;
    PutUnit(first);
    PutUnit(second);
    RepeatLast(UnitsPerShortCycle * SamplesPerUnit, count);
}

void PutPilot(unsigned count)
{
    PutUnitPairs(g_lowSample, g_highSample, count);
}

void PutGap(unsigned count)
{
    PutUnitPairs(g_lowSample, g_lowSample, count);
}

void PutByte(std::uint8_t value)
{
    std::memcpy(g_wave.Cursor, g_byteFrames[value], SamplesPerByte);
    MoveCursorTo(g_wave.Cursor + SamplesPerByte);
}

}  // namespace

ErrorText SynthesizeSignal(const TapePayload& payload, std::uint32_t LowLevel, std::uint32_t HighLevel)
{
    // Without the type byte and the six header bytes there is no recording to
    // lay out, and the block sized below would be too small for one.
    if (payload.Size < BodyOffset)
        return "Incomplete tape header";

    const std::uint32_t bodySize = payload.Size - static_cast<std::uint32_t>(BodyOffset);
    const std::uint32_t ExpectedSampleCount = (UnitsBeforeBody + UnitsPerByte * bodySize) * SamplesPerUnit;
    std::printf("Preparing %lu bytes of memory for the target waveform...\n",
                static_cast<unsigned long>(ExpectedSampleCount));

    g_wave.Start.reset(new (std::nothrow) std::uint8_t[ExpectedSampleCount]);
    if (!g_wave.Start)
        return "No enough memory";
    MoveCursorTo(g_wave.Start.get());
    g_lowSample = static_cast<std::uint8_t>(LowLevel);
    g_highSample = static_cast<std::uint8_t>(HighLevel);
    PrepareByteFrames();

    const std::uint8_t type = payload.Bytes[TypeByteOffset];
    std::printf("Generating %s header...\n", TypeLabel(type));
    PutPilot(FirstPilotCycles);
    for (unsigned i = 0; i < TypeByteRepeats; ++i)
        PutByte(type);
    for (std::size_t i = HeaderFieldOffset; i < BodyOffset; ++i)
        PutByte(payload.Bytes[i]);
    PutGap(GapPairs);

    std::puts("Generating body (rest of other datas)...");
    PutPilot(SecondPilotCycles);
    for (std::size_t i = BodyOffset; i < payload.Size; ++i)
        PutByte(payload.Bytes[i]);

    assert(g_wave.SampleCount == ExpectedSampleCount);
    return nullptr;
}

const std::uint8_t* WaveSamples()
{
    return g_wave.Start.get();
}

std::uint32_t WaveSampleCount()
{
    return g_wave.SampleCount;
}

void ReleaseWaveBuffer()
{
    g_wave.Start.reset();
    g_wave.Cursor = nullptr;
    g_wave.SampleCount = 0;
}
