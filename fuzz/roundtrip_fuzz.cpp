// SPDX-License-Identifier: MIT
// Any image, synthesized by tpwell at any two distinct levels, decodes back
// to exactly that image, and the half-cycles traced on the way follow its
// layout: the pilots and the gap, and for each byte the halves of its start,
// of each bit as it is 0 or 1, and of its stop. The input's first two bytes
// are the levels, the rest the payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convert/convert.h"
#include "decode/decode.h"
#include "signal/signal.h"

namespace {

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

TapePayload g_payload;

constexpr std::size_t ImageSize = TapeSignatureSize + MaxPayloadSize;
constexpr std::size_t MostParts = 8;

// The half-cycles as they come: the runs of each part, and for each image
// offset how many halves it had, and how many each of its bits had.
struct Gathered {
    std::size_t Count;
    bool LastHigh;
    bool Sound;  // the levels alternate, and each half is tape 1's and within the image
    TapePart Parts[MostParts];
    std::size_t PartHalves[MostParts];
    std::size_t PartCount;
    std::size_t ImageBytes;  // the offsets the tape has
    std::uint32_t Halves[ImageSize];
    std::uint32_t BitHalves[ImageSize][BitsPerByte];
};

Gathered g_gathered;

void Gather(const HalfCycle* halves, std::size_t count, void*)
{
    Gathered& g = g_gathered;
    for (const HalfCycle* h = halves; h != halves + count; ++h) {
        g.Sound = g.Sound && (g.Count == 0 || h->High != g.LastHigh) && h->Tape == 1 && h->Part != TapePart::None;
        g.LastHigh = h->High;
        ++g.Count;
        if (g.PartCount == 0 || g.Parts[g.PartCount - 1] != h->Part) {
            if (g.PartCount == MostParts) {
                g.Sound = false;
                continue;
            }
            g.Parts[g.PartCount] = h->Part;
            g.PartHalves[g.PartCount++] = 0;
        }
        ++g.PartHalves[g.PartCount - 1];
        if (h->Offset >= 0 && static_cast<std::size_t>(h->Offset) < g.ImageBytes) {
            ++g.Halves[h->Offset];
            if (h->Bit >= 0 && h->Bit < static_cast<int>(BitsPerByte))
                ++g.BitHalves[h->Offset][h->Bit];
        } else if (h->Offset != -1)
            g.Sound = false;
    }
}

// A framed byte's halves: the start's two, two for each 0 and four for each
// 1, the stop's eight.
std::uint32_t HalvesOf(std::uint8_t value)
{
    std::uint32_t halves = 2 + 2 * StopCycles;
    for (unsigned bit = 0; bit < BitsPerByte; ++bit)
        halves += (value >> bit & 1) ? 4 : 2;
    return halves;
}

void CheckLayout(const std::vector<std::uint8_t>& image)
{
    const Gathered& g = g_gathered;
    Check(g.Sound);
    const bool body = image.size() > TapeSignatureSize + BodyOffset;
    const TapePart parts[] = {TapePart::Pilot, TapePart::Header, TapePart::Gap, TapePart::Pilot, TapePart::Body};
    Check(g.PartCount == (body ? 5u : 4u));
    Check(std::equal(g.Parts, g.Parts + g.PartCount, parts));
    // The recording's last half, the body's or else the short pilot's, has no
    // change after it to end it; the gap takes in the low half of the short
    // pilot's first cycle.
    Check(g.PartHalves[0] == 2 * FirstPilotCycles);
    Check(g.PartHalves[2] == 1);
    Check(g.PartHalves[3] == 2 * SecondPilotCycles - 1 - (body ? 0 : 1));
    for (std::size_t offset = TapeSignatureSize; offset < image.size(); ++offset) {
        const std::uint8_t value = image[offset];
        const std::uint32_t repeats = offset == TapeSignatureSize + TypeByteOffset ? TypeByteRepeats : 1;
        const std::uint32_t last = body && offset + 1 == image.size() ? 1 : 0;
        Check(g.Halves[offset] == repeats * HalvesOf(value) - last);
        for (unsigned bit = 0; bit < BitsPerByte; ++bit)
            Check(g.BitHalves[offset][bit] == repeats * ((value >> bit & 1) ? 4 : 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 + BodyOffset || size > 2 + MaxPayloadSize || data[0] == data[1])
        return 0;
    // The synthesis reports its progress on standard output.
    static std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    g_payload.Size = static_cast<std::uint32_t>(size - 2);
    std::memcpy(g_payload.Bytes, data + 2, g_payload.Size);
    Check(SynthesizeSignal(g_payload, data[0], data[1]) == nullptr);

    // As an audio library hands unsigned 8-bit samples over.
    constexpr double WaveRate = 8000;
    constexpr std::size_t Block = 4096;
    float samples[Block];
    Decoder* decoder = StartDecoder(WaveRate);
    Check(decoder != nullptr);
    // Only what this image's offsets use is cleared: the tables are large.
    Gathered& g = g_gathered;
    g.Count = g.PartCount = 0;
    g.Sound = true;
    g.ImageBytes = TapeSignatureSize + g_payload.Size;
    std::fill(g.Halves, g.Halves + g.ImageBytes, 0);
    std::fill(&g.BitHalves[0][0], &g.BitHalves[0][0] + g.ImageBytes * BitsPerByte, 0);
    TraceCycles(decoder, Gather, nullptr);
    const std::uint8_t* wave = WaveSamples();
    const std::size_t count = WaveSampleCount();
    for (std::size_t at = 0; at < count; at += Block) {
        const std::size_t n = count - at < Block ? count - at : Block;
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = (static_cast<float>(wave[at + i]) - 128) / 128;
        FeedDecoder(decoder, samples, n, 1);
    }
    ReleaseWaveBuffer();
    FinishDecoder(decoder);
    const std::vector<FoundTape>& tapes = DecodedTapes(decoder);
    Check(tapes.size() == 1);
    Check(tapes[0].Damage.empty());
    Check(tapes[0].Image.size() == TapeSignatureSize + g_payload.Size);
    Check(std::memcmp(tapes[0].Image.data(), TapeSignature, TapeSignatureSize) == 0);
    Check(std::memcmp(tapes[0].Image.data() + TapeSignatureSize, g_payload.Bytes, g_payload.Size) == 0);
    CheckLayout(tapes[0].Image);
    ReleaseDecoder(decoder);
    return 0;
}
