// SPDX-License-Identifier: MIT
#include "synthesis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "signal/signal.h"

// Turns payloads into float recordings, runs the decoder over them and holds the tapes found
// against the images they should give. Samples from Synthesize go to Decode, with AddNoise able to
// roughen them in between, and ExpectHonest compares a resulting tape with what Image builds.
// Synthesize reuses one static tape and the synthesis's wave buffer, and points the process's
// standard output at /dev/null meanwhile, so its calls must not overlap. The payload has to fit
// tape.Bytes.
std::vector<float> Synthesize(const Bytes& payload, std::uint8_t low, std::uint8_t high)
{
    static TapePayload tape;
    std::copy(payload.begin(), payload.end(), tape.Bytes);
    tape.Size = static_cast<std::uint32_t>(payload.size());
    // The synthesis reports its progress on standard output; the tests keep theirs clean.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const ErrorText error = SynthesizeSignal(tape, low, high);
    // Flushed while still redirected, or buffered progress text would come out on the restored
    // output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    EXPECT_EQ(error, nullptr);
    std::vector<float> samples(WaveSamples(), WaveSamples() + WaveSampleCount());
    ReleaseWaveBuffer();
    // Unsigned 8-bit levels centre on 128: 0 becomes -1, 128 becomes 0 and 255 about 0.992.
    for (float& s : samples)
        s = (s - 128) / 128;
    return samples;
}

// A block of 0 would keep the loop from advancing. 10000 samples at 4096 go in as 4096, 4096 and
// 1808.
std::vector<FoundTape> Decode(const std::vector<float>& samples, std::size_t block, double rate)
{
    Decoder* decoder = StartDecoder(rate);
    for (std::size_t at = 0; at < samples.size(); at += block)
        FeedDecoder(decoder, samples.data() + at, std::min(block, samples.size() - at), 1);
    FinishDecoder(decoder);
    std::vector<FoundTape> tapes = DecodedTapes(decoder);
    ReleaseDecoder(decoder);
    return tapes;
}

Bytes Image(const Bytes& payload)
{
    const std::string tape = MakeTape(payload);
    return Bytes(tape.begin(), tape.end());
}

std::size_t BodyByteSample(std::size_t p)
{
    // Payload byte 7 starts at sample 91200, byte 8 at 91332.
    return BodySample + (p - 7) * SamplesPerByte;
}

void AddNoise(std::vector<float>& samples, float deviation, std::uint32_t seed)
{
    std::uint32_t state = seed * 2654435761u + 1;
    auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) / 4294967296.0f - 0.5f;
    };
    // Four uniform draws on [-0.5, 0.5) sum to a variance of 1/3.
    const float scale = deviation * std::sqrt(3.0f);
    // The four draws sum to within 2 of zero, so a sample moves by at most about 3.46 deviations;
    // the result is not clipped.
    for (float& s : samples)
        s += scale * (uniform() + uniform() + uniform() + uniform());
}

bool Listed(const FoundTape& tape, std::uint32_t offset)
{
    for (const DamagedSpan& span : tape.Damage)
        if (offset >= span.FirstOffset && offset <= span.LastOffset)
            return true;
    return false;
}

namespace {

// The bytes of a timing break are the tape's, at the best estimate of their offsets.
bool InTimingBreak(const FoundTape& tape, std::uint32_t offset)
{
    for (const DamagedSpan& span : tape.Damage)
        if (offset >= span.FirstOffset && offset <= span.LastOffset && std::string(span.Reason) == "timing break")
            return true;
    return false;
}

}  // namespace

// A byte that matches passes even when listed; one past the image's end counts as wrong.
void ExpectHonest(const FoundTape& tape, const Bytes& image)
{
    std::string problems;
    std::size_t count = 0;
    for (std::uint32_t o = 0; o < tape.Image.size(); ++o) {
        if (o < image.size() && tape.Image[o] == image[o])
            continue;
        const char* problem = !Listed(tape, o)                              ? " is wrong and not listed"
                              : tape.Image[o] != 0 && !InTimingBreak(tape, o) ? " is listed but not 0x00"
                                                                              : nullptr;
        // Each wrong byte is counted, but only the first four are spelled out.
        if (problem && ++count <= 4)
            problems += "offset " + std::to_string(o) + problem + "; ";
    }
    // With 20 bytes decoded where 24 are due, offset 20 alone has to be listed.
    if (tape.Image.size() < image.size() && !Listed(tape, static_cast<std::uint32_t>(tape.Image.size())))
        problems += "the image stops short, and its first missing offset is not listed; ";
    EXPECT_EQ(problems, "") << count << " bytes wrong: " << TapeReport(tape);
}
