// SPDX-License-Identifier: MIT
// The decoder's front end: the input's samples made sane (a float one that is
// no number or far out of range is lost signal) and averaged down to the
// working rate. The work is done at a rate near 11 kHz, whatever the
// recording's: four samples a unit keep nearly all the signal a unit holds,
// and noise moves the grid less than at 8.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/internal.h"

namespace {

constexpr double WorkingRate = 11025;

// The mean of each k input samples. The usual factors and strides get loops
// of their own, which the compiler unrolls and vectorizes.
// Sums of samples: exact integers for 16-bit ones, floats for the rest.
template <typename Sample>
using SumOf = std::conditional_t<std::is_integral_v<Sample>, std::int32_t, float>;

// A float sample that is not a number, infinite or far out of range makes its
// working sample not a number, which the decoder takes as lost signal.
inline std::int32_t Sane(std::int16_t sample)
{
    return sample;
}

inline float Sane(float sample)
{
    return std::fabs(sample) <= LargestSample ? sample : std::numeric_limits<float>::quiet_NaN();
}

template <unsigned K, std::size_t Stride, typename Sample>
void DecimateBy(const Sample* in, float* out, std::size_t count, float scale)
{
    for (std::size_t j = 0; j < count; ++j) {
        SumOf<Sample> sum = 0;
        for (unsigned t = 0; t < K; ++t)
            sum += Sane(in[(j * K + t) * Stride]);
        out[j] = static_cast<float>(sum) * scale;
    }
}

template <std::size_t Stride, typename Sample>
bool DecimateWithStride(const Sample* in, float* out, std::size_t count, unsigned k, float scale)
{
    switch (k) {
    case 1:
        DecimateBy<1, Stride>(in, out, count, scale);
        return true;
    case 2:
        DecimateBy<2, Stride>(in, out, count, scale);
        return true;
    case 4:
        DecimateBy<4, Stride>(in, out, count, scale);
        return true;
    case 5:
        DecimateBy<5, Stride>(in, out, count, scale);
        return true;
    case 6:
        DecimateBy<6, Stride>(in, out, count, scale);
        return true;
    }
    return false;
}

// One channel of 16-bit samples, two or four to a working sample, as 22.05,
// 44.1 and 48 kHz recordings give: SSE2 sums eight neighbouring pairs in one
// instruction. The sums are whole numbers well within a float's 24 bits, so
// they come out exactly as they add up one by one. False where it does not apply.
bool DecimatePairs([[maybe_unused]] const std::int16_t* in, [[maybe_unused]] float* out, [[maybe_unused]] std::size_t count,
                   [[maybe_unused]] unsigned k, [[maybe_unused]] std::size_t stride, [[maybe_unused]] float scale)
{
#if defined(__SSE2__)
    if (stride != 1 || (k != 2 && k != 4))
        return false;
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 scales = _mm_set1_ps(scale);
    constexpr std::size_t Out = 4;  // working samples a step
    std::size_t j = 0;
    for (; j + Out <= count; j += Out) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * k));
        __m128i sums = _mm_madd_epi16(first, ones);
        if (k == 4) {
            const __m128i second = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * k + 8)), ones);
            // The even pairs and the odd ones of the sixteen samples, side by side.
            const __m128 a = _mm_castsi128_ps(sums), b = _mm_castsi128_ps(second);
            sums = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                 _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
        _mm_storeu_ps(out + j, _mm_mul_ps(_mm_cvtepi32_ps(sums), scales));
    }
    for (; j < count; ++j) {
        std::int32_t sum = 0;
        for (unsigned t = 0; t < k; ++t)
            sum += in[j * k + t];
        out[j] = static_cast<float>(sum) * scale;
    }
    return true;
#else
    return false;
#endif
}

bool DecimatePairs(const float*, float*, std::size_t, unsigned, std::size_t, float)
{
    return false;
}

// The mean of each k input samples, times scale. The usual factors and
// strides get loops of their own, which the compiler unrolls.
template <typename Sample>
void Decimate(const Sample* in, float* out, std::size_t count, unsigned k, std::size_t stride, float scale)
{
    if (DecimatePairs(in, out, count, k, stride, scale))
        return;
    if (stride == 1 ? DecimateWithStride<1>(in, out, count, k, scale)
                    : stride == 2 && DecimateWithStride<2>(in, out, count, k, scale))
        return;
    for (std::size_t j = 0; j < count; ++j) {
        SumOf<Sample> sum = 0;
        for (unsigned t = 0; t < k; ++t)
            sum += Sane(in[(j * k + t) * stride]);
        out[j] = static_cast<float>(sum) * scale;
    }
}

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

// The spikes of the working samples Average writes from the same input,
// where `pending` of the first one's inputs came in calls before. The
// inputs whose neighbours both lie in this call are worked out in whole
// working samples; the few at either end one by one, against those the
// averager keeps.
template <typename Sample>
void FindSpikes(Averager& a, const Sample* samples, std::size_t count, std::size_t stride, float unit, unsigned pending,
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

// Averages count input samples into out, a working sample for every Factor
// of them; `unit` is what an input sample of 1 is worth. Returns how many
// working samples were written.
template <typename Sample>
std::size_t Average(Averager& a, const Sample* samples, std::size_t count, std::size_t stride, float unit, float* out,
                    float* spikes)
{
    if (a.Factor == 1)
        std::fill(spikes, spikes + count, 0.0f);
    else
        FindSpikes(a, samples, count, stride, unit, a.Pending, spikes);
    const unsigned k = a.Factor;
    const float scale = unit / static_cast<float>(k);
    std::size_t i = 0, written = 0;
    // Finish the working sample begun in the last call, then whole ones, then begin the next.
    if (a.Pending > 0) {
        for (; i < count && a.Pending < k; ++i, ++a.Pending)
            a.PendingSum += static_cast<float>(Sane(samples[i * stride]));
        if (a.Pending < k)
            return 0;
        out[written++] = a.PendingSum * scale;
        a.Pending = 0;
        a.PendingSum = 0;
    }
    const std::size_t whole = (count - i) / k;
    Decimate(samples + i * stride, out + written, whole, k, stride, scale);
    written += whole;
    for (i += whole * k; i < count; ++i, ++a.Pending)
        a.PendingSum += static_cast<float>(Sane(samples[i * stride]));
    return written;
}

}  // namespace

Averager StartAverager(double rate)
{
    return Averager{std::max(1u, static_cast<unsigned>(rate / WorkingRate + 0.01)), 0, 0, 0, {}, 0};
}

std::size_t AverageDown(Averager& a, const float* samples, std::size_t count, std::size_t stride, float* out,
                        float* spikes)
{
    return Average(a, samples, count, stride, 1.0f, out, spikes);
}

std::size_t AverageDown(Averager& a, const std::int16_t* samples, std::size_t count, std::size_t stride, float* out,
                        float* spikes)
{
    return Average(a, samples, count, stride, 1.0f / 32768, out, spikes);
}
