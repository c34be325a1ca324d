// SPDX-License-Identifier: MIT
#include "wave/wave.h"

#include <cstdio>

#include "signal/signal.h"

namespace {

// The rate and the samples per unit together give the machine's unit duration.
static_assert(SamplesPerUnit * 1000000u == UnitMicroseconds * WaveSampleRate, "a unit lasts 375 microseconds");

constexpr std::uint16_t PcmFormat = 1;
constexpr std::uint16_t ChannelCount = 1;
constexpr std::uint16_t BitsPerSample = 8;
constexpr std::uint16_t BlockAlign = ChannelCount * BitsPerSample / 8;
constexpr std::uint32_t ByteRate = WaveSampleRate * BlockAlign;
constexpr std::uint32_t FmtChunkSize = 16;  // the PCM format chunk has no extension
constexpr std::uint32_t ChunkHeaderSize = 8;  // tag and size
// The RIFF chunk holds "WAVE", the whole format chunk and the data chunk's header besides the samples.
constexpr std::uint32_t RiffOverhead = 4 + ChunkHeaderSize + FmtChunkSize + ChunkHeaderSize;

// The check mark of the OEM code pages 437 and 866, written as the raw byte.
constexpr char CheckMark[] = "\xFB";

std::FILE* g_waveFile;

bool OpenWaveFile(const char* name)
{
    g_waveFile = std::fopen(name, "wb");
    return g_waveFile != nullptr;
}

// Write errors are not looked at here: they stick to the stream and show at the close.
void PutTag(const char (&tag)[5])
{
    std::fwrite(tag, 4, 1, g_waveFile);
}

void PutLe16(std::uint16_t value)
{
    const unsigned char bytes[] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    std::fwrite(bytes, sizeof bytes, 1, g_waveFile);
}

void PutLe32(std::uint32_t value)
{
    const unsigned char bytes[] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                   static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::fwrite(bytes, sizeof bytes, 1, g_waveFile);
}

void WriteWaveFile()
{
    const std::uint32_t dataSize = WaveSampleCount();
    PutTag("RIFF");
    PutLe32(dataSize + RiffOverhead);
    PutTag("WAVE");
    PutTag("fmt ");
    PutLe32(FmtChunkSize);
    PutLe16(PcmFormat);
    PutLe16(ChannelCount);
    PutLe32(WaveSampleRate);
    PutLe32(ByteRate);
    PutLe16(BlockAlign);
    PutLe16(BitsPerSample);
    PutTag("data");
    PutLe32(dataSize);
    std::fwrite(WaveSamples(), 1, dataSize, g_waveFile);
}

// Fails when any write failed or the final flush and close did.
bool CloseWaveFile()
{
    bool ok = !std::ferror(g_waveFile);
    if (std::fclose(g_waveFile) != 0)
        ok = false;
    g_waveFile = nullptr;
    return ok;
}

}  // namespace

ErrorText SaveWave(const char* FileName)
{
    // The carriage return lets the check mark below tick off this line.
    std::printf("  Wave has been done. Saving it...\r");
    // Shown before a slow medium holds up the write, not after.
    std::fflush(stdout);
    if (!OpenWaveFile(FileName)) {
        ReleaseWaveBuffer();
        return "Unable to open waveform file";
    }
    WriteWaveFile();
    std::puts(CheckMark);
    ReleaseWaveBuffer();
    if (!CloseWaveFile())
        return "Unable to close waveform file";
    return nullptr;
}
