// SPDX-License-Identifier: MIT
// The decoder's front end: the input's samples made sane (a float one that is
// no number or far out of range is lost signal) and averaged down to the
// working rate. The work is done at a rate near 11 kHz, whatever the
// recording's: four samples a unit keep nearly all the signal a unit holds,
// and noise moves the grid less than at 8.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/input.h"

namespace {

constexpr double WorkingRate = 11025;

// The mean of each k input samples. The usual factors and strides get loops
// of their own, which the compiler unrolls and vectorizes.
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
