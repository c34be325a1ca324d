// SPDX-License-Identifier: MIT
// Synthesis alone, on the largest payload and on the smallest whole one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "signal/signal.h"

namespace {

void Synthesize(benchmark::State& state)
{
    auto payload = std::make_unique<TapePayload>();
    payload->Size = static_cast<std::uint32_t>(state.range(0));
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 0; i < payload->Size; ++i) {
        // A linear congruential step from a fixed seed, wrapping modulo 2^32, so every run times
        // the same bytes; bits 16 to 23 are taken because the lowest bits repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        payload->Bytes[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    std::uint64_t samples = 0;
    for (auto _ : state) {
        // A non-null result means failure. SkipWithError only marks the run as failed, so the
        // break is needed to leave the loop.
        if (SynthesizeSignal(*payload, 0, 255) != nullptr) {
            state.SkipWithError("synthesis failed");
            break;
        }
        samples += WaveSampleCount();
        benchmark::DoNotOptimize(WaveSamples());
        // Released inside the timed loop, so its cost is part of the figure, and only after the
        // samples have been counted.
        ReleaseWaveBuffer();
    }
    // kIsRate divides the total over all passes by the elapsed time.
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

BENCHMARK(Synthesize)->Arg(65536)->Arg(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // The progress lines go to /dev/null, the figures to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
