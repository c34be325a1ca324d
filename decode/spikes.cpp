// SPDX-License-Identifier: MIT
// A working sample's spike: how far the input sample furthest off the line of
// those SpikeReach either side lies off it, as a click shorter than a working
// sample does, which the mean dilutes. Worked out on the reading thread with
// the averaging, in vectors where the machine has them, and the same to the
// last bit for any way the input is cut into calls.
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "decode/input.h"

namespace {

// How far a sample lies off the line of those either side. For 16-bit samples,
// in whole numbers: the line's height is rounded up, as SSE2's mean of two
// does, so that the loops below and the one by one agree to the last bit.
inline std::int32_t OffLine(std::int32_t before, std::int32_t here, std::int32_t after)
{
    const std::int32_t off = here - ((before + after + 1) >> 1);
    return off < 0 ? -off : off;
}

inline float OffLine(float before, float here, float after)
{
    return std::fabs(here - (before + after) * 0.5f);
}

// The spikes of `count` whole working samples of k inputs each, the first
// beginning at in[0], where the 2 * SpikeReach inputs before it are in `in`
// too: each is the furthest off the line of the inputs SpikeReach before
// each of its own. NaN from a float that is no number is passed over: such a
// sample is lost signal anyway.
template <typename Sample>
void SpikesOneByOne(const Sample* in, float* spikes, std::size_t count, unsigned k, std::size_t stride, float unit)
{
    constexpr std::ptrdiff_t R = SpikeReach;
    const auto at = [&](std::ptrdiff_t i) { return Sane(in[i * static_cast<std::ptrdiff_t>(stride)]); };
    for (std::size_t j = 0; j < count; ++j) {
        SumOf<Sample> furthest = 0;
        for (auto i = static_cast<std::ptrdiff_t>(j * k) - R; i < static_cast<std::ptrdiff_t>((j + 1) * k) - R; ++i) {
            const SumOf<Sample> off = OffLine(at(i - R), at(i), at(i + R));
            furthest = off > furthest ? off : furthest;
        }
        spikes[j] = static_cast<float>(furthest) * unit;
    }
}

#if defined(__x86_64__)
// The same, sixteen inputs a vector, where the machine has AVX2.
#define TPWELL_WIDE __attribute__((target("avx2")))

// The larger of two unsigned lanes.
TPWELL_WIDE inline __m256i LargerWide(__m256i x, __m256i y)
{
    return _mm256_adds_epu16(y, _mm256_subs_epu16(x, y));
}

TPWELL_WIDE inline __m256i LoadFlipped(const std::int16_t* at)
{
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                            _mm256_set1_epi16(static_cast<short>(0x8000)));
}

// Of the sixteen inputs SpikeReach before `at` on: in each 32-bit lane, the
// furthest off the line of its two, or for k = 4 in every other lane, of four.
TPWELL_WIDE inline __m256i FurthestWide(const std::int16_t* at, unsigned k)
{
    const __m256i before = LoadFlipped(at - 2 * SpikeReach), here = LoadFlipped(at - SpikeReach), after = LoadFlipped(at);
    const __m256i line = _mm256_avg_epu16(before, after);
    __m256i off = _mm256_or_si256(_mm256_subs_epu16(here, line), _mm256_subs_epu16(line, here));
    off = LargerWide(off, _mm256_srli_epi32(off, 16));
    if (k == 4)
        off = LargerWide(off, _mm256_srli_epi64(off, 32));
    return _mm256_and_si256(off, _mm256_set1_epi32(0xFFFF));
}

// As many whole working samples as it takes, eight at a time: how many.
TPWELL_WIDE std::size_t SpikesOfPairsWide(const std::int16_t* in, float* spikes, std::size_t count, unsigned k,
                                          float unit)
{
    const __m256 units = _mm256_set1_ps(unit);
    constexpr std::size_t Out = 8;  // working samples a step
    std::size_t j = 0;
    for (; j + Out <= count; j += Out) {
        __m256i eight = FurthestWide(in + j * k, k);
        if (k == 4) {
            // Each half of a vector holds two working samples' spikes, in its
            // first and third lanes: the halves' pairs put back in order.
            const __m256 first = _mm256_castsi256_ps(eight), second = _mm256_castsi256_ps(FurthestWide(in + j * k + 16, k));
            eight = _mm256_castps_si256(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
            eight = _mm256_permute4x64_epi64(eight, _MM_SHUFFLE(3, 1, 2, 0));
        }
        _mm256_storeu_ps(spikes + j, _mm256_mul_ps(_mm256_cvtepi32_ps(eight), units));
    }
    return j;
}
#endif

// The same for one channel of 16-bit samples, two or four to a working
// sample: eight inputs a step, in unsigned lanes (each sample's sign bit
// flipped), where the distances off the line cannot overflow. False where it
// does not apply.
bool SpikesOfPairs([[maybe_unused]] const std::int16_t* in, [[maybe_unused]] float* spikes,
                   [[maybe_unused]] std::size_t count, [[maybe_unused]] unsigned k, [[maybe_unused]] std::size_t stride,
                   [[maybe_unused]] float unit)
{
#if defined(__SSE2__)
    if (stride != 1 || (k != 2 && k != 4))
        return false;
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128 units = _mm_set1_ps(unit);
    // The larger of two unsigned lanes.
    auto larger = [](__m128i x, __m128i y) { return _mm_adds_epu16(y, _mm_subs_epu16(x, y)); };
    // Of the eight inputs SpikeReach before `at` on: in each 32-bit lane, the
    // furthest off the line of its two, or for k = 4 in every other lane, of four.
    auto furthest = [&](std::size_t at) {
        auto load = [&](std::size_t from) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from)), flip);
        };
        // Lane t: the input SpikeReach before at + t, and those either side.
        const __m128i before = load(at - 2 * SpikeReach), here = load(at - SpikeReach), after = load(at);
        const __m128i line = _mm_avg_epu16(before, after);
        __m128i off = _mm_or_si128(_mm_subs_epu16(here, line), _mm_subs_epu16(line, here));
        off = larger(off, _mm_srli_epi32(off, 16));
        if (k == 4)
            off = larger(off, _mm_srli_epi64(off, 32));
        return _mm_and_si128(off, low);
    };
    constexpr std::size_t Out = 4;  // working samples a step
    std::size_t j = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        j = SpikesOfPairsWide(in, spikes, count, k, unit);
#endif
    for (; j + Out <= count; j += Out) {
        __m128i four = furthest(j * k);
        if (k == 4) {
            const __m128 first = _mm_castsi128_ps(four), second = _mm_castsi128_ps(furthest(j * k + 8));
            four = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
        }
        _mm_storeu_ps(spikes + j, _mm_mul_ps(_mm_cvtepi32_ps(four), units));
    }
    SpikesOneByOne(in + j * k, spikes + j, count - j, k, stride, unit);
    return true;
#else
    return false;
#endif
}

bool SpikesOfPairs(const float*, float*, std::size_t, unsigned, std::size_t, float)
{
    return false;
}

// The inputs whose lines lie wholly in this call are worked out in whole
// working samples; the few at either end one by one, against those the
// averager keeps.
template <typename Sample>
void SpikesOf(Averager& a, const Sample* samples, std::size_t count, std::size_t stride, float unit, unsigned pending,
                float* spikes)
{
    const unsigned k = a.Factor;
    std::size_t written = 0;
    using Sum = SumOf<Sample>;
    // The same sums as the whole working samples', so that the spikes do not
    // hang on where the calls begin.
    constexpr unsigned Kept = 2 * SpikeReach;
    auto take = [&](std::size_t i) {
        const Sum x = Sane(samples[i * stride]);
        if (a.Seen == Kept) {
            const auto off = static_cast<float>(OffLine(static_cast<Sum>(a.Recent[0]), static_cast<Sum>(a.Recent[SpikeReach]), x));
            a.PendingSpike = off > a.PendingSpike ? off : a.PendingSpike;
        }
        std::copy(a.Recent + 1, a.Recent + Kept, a.Recent);
        a.Recent[Kept - 1] = static_cast<float>(x);
        a.Seen = std::min(a.Seen + 1, Kept);
        if (++pending == k) {
            spikes[written++] = a.PendingSpike * unit;
            a.PendingSpike = 0;
            pending = 0;
        }
    };
    std::size_t i = 0;
    // One by one up to a working sample's start with the inputs its line needs in this call.
    while (i < count && (pending != 0 || i < Kept))
        take(i++);
    const std::size_t whole = (count - i) / k;
    if (whole > 0) {
        if (!SpikesOfPairs(samples + i * stride, spikes + written, whole, k, stride, unit))
            SpikesOneByOne(samples + i * stride, spikes + written, whole, k, stride, unit);
        written += whole;
        i += whole * k;
        for (unsigned r = 0; r < Kept; ++r)
            a.Recent[r] = static_cast<float>(Sane(samples[(i - Kept + r) * stride]));
    }
    while (i < count)
        take(i++);
}

}  // namespace

void FindSpikes(Averager& a, const float* samples, std::size_t count, std::size_t stride, float unit, unsigned pending,
                float* spikes)
{
    SpikesOf(a, samples, count, stride, unit, pending, spikes);
}

void FindSpikes(Averager& a, const std::int16_t* samples, std::size_t count, std::size_t stride, float unit,
                unsigned pending, float* spikes)
{
    SpikesOf(a, samples, count, stride, unit, pending, spikes);
}
