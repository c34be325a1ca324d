// SPDX-License-Identifier: MIT
// Any image, synthesized by tpwell at any two distinct levels, decodes back
// to exactly that image. The input's first two bytes are the levels, the rest
// the payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    ReleaseDecoder(decoder);
    return 0;
}
