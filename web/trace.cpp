// SPDX-License-Identifier: MIT
// The page's trace of a recording, kept in the worker while it reads: the
// working samples as the decoder received them and the half-cycles it
// measured (as tpdecode --cycles writes them), so that the page can draw any
// moment of the recording and sound it, and the sections of each tape for its
// timeline. Kept in chunks, within a budget, and given up quietly when memory
// runs out: the trace must never cost the reading itself.
#include "web/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include <emscripten/emscripten.h>

namespace {

// A half-cycle in 16 bytes: a long recording has millions of them.
struct KeptHalf {
    std::uint32_t Start;  // in ticks
    std::uint32_t Length;
    std::int32_t Offset;
    std::uint16_t Tape;
    std::int8_t Bit;
    std::uint8_t Flags;  // High, then the class and the part, three bits each
};
constexpr double TicksPerSecond = 100000;
constexpr unsigned ClassShift = 1;
constexpr unsigned PartShift = 4;
constexpr std::uint8_t FieldMask = 7;

// The whole trace of every channel stays within this; past it the trace
// stops, and the page says how far it goes.
constexpr double BudgetBytes = 768.0 * 1024 * 1024;
// The most half-cycles a second a tape's signal has: one a unit.
constexpr double HalvesPerSecond = 1e6 / UnitMicroseconds;
constexpr std::size_t ChunkItems = std::size_t{1} << 16;
// What must stay free for the decoder after each chunk is taken.
constexpr std::size_t SpareBytes = std::size_t{32} << 20;

template <typename Item>
struct Chunked {
    std::vector<Item*> Chunks;  // reserved in full at the start, so it never grows
    std::size_t Size;
    std::size_t Limit;
};

template <typename Item>
void StartChunked(Chunked<Item>& store, double items)
{
    store.Limit = static_cast<std::size_t>(items);
    store.Chunks.reserve(store.Limit / ChunkItems + 1);
}

template <typename Item>
bool Push(Chunked<Item>& store, const Item& item)
{
    if (store.Size >= store.Limit)
        return false;
    if (store.Size == store.Chunks.size() * ChunkItems) {
        Item* chunk = new (std::nothrow) Item[ChunkItems];
        // Room is left for the decoder: a chunk that leaves none is given back.
        char* spare = chunk == nullptr ? nullptr : new (std::nothrow) char[SpareBytes];
        // Touched, so that the compiler cannot leave the trial out.
        if (spare != nullptr)
            *static_cast<volatile char*>(spare) = 0;
        delete[] spare;
        if (spare == nullptr) {
            delete[] chunk;
            store.Limit = store.Size;
            return false;
        }
        store.Chunks.push_back(chunk);
    }
    store.Chunks[store.Size / ChunkItems][store.Size % ChunkItems] = item;
    ++store.Size;
    return true;
}

template <typename Item>
const Item& At(const Chunked<Item>& store, std::size_t index)
{
    return store.Chunks[index / ChunkItems][index % ChunkItems];
}

template <typename Item>
void Release(Chunked<Item>& store)
{
    for (Item* chunk : store.Chunks)
        delete[] chunk;
    store = Chunked<Item>{};
}

struct Segment {
    unsigned Tape;
    TapePart Part;
    double Start;
    double End;
};

struct Trace {
    Chunked<std::int16_t> Samples;
    Chunked<KeptHalf> Halves;
    double HalvesUntil;  // seconds: the half-cycles kept reach this far
    std::vector<Segment> Segments;
};

struct Traces {
    std::vector<Trace> Channels;
    double Rate;
    std::size_t Shown;
};

Traces g_traces;
std::vector<float> g_floats;
std::vector<double> g_doubles;

constexpr float SampleScale = 32767;

void Keep(const HalfCycle* halves, std::size_t count, void* context)
{
    Trace& t = *static_cast<Trace*>(context);
    for (std::size_t i = 0; i < count; ++i) {
        const HalfCycle& h = halves[i];
        const double end = h.StartSeconds + h.Microseconds / 1e6;
        if (h.Tape != 0 && h.Part != TapePart::None) {
            if (!t.Segments.empty() && t.Segments.back().Tape == h.Tape && t.Segments.back().Part == h.Part)
                t.Segments.back().End = end;
            else
                t.Segments.push_back(Segment{h.Tape, h.Part, h.StartSeconds, end});
        }
        const KeptHalf kept{static_cast<std::uint32_t>(std::lround(h.StartSeconds * TicksPerSecond)),
                            static_cast<std::uint32_t>(std::lround(h.Microseconds * TicksPerSecond / 1e6)),
                            h.Offset,
                            static_cast<std::uint16_t>(std::min<unsigned>(h.Tape, UINT16_MAX)),
                            h.Bit,
                            static_cast<std::uint8_t>(h.High | static_cast<unsigned>(h.Class) << ClassShift |
                                                      static_cast<unsigned>(h.Part) << PartShift)};
        if (Push(t.Halves, kept))
            t.HalvesUntil = end;
    }
}

const Trace* Shown()
{
    return g_traces.Shown < g_traces.Channels.size() ? &g_traces.Channels[g_traces.Shown] : nullptr;
}

// The first half-cycle that ends after `seconds`.
std::size_t FirstHalfAfter(const Trace& t, double seconds)
{
    const double tick = seconds * TicksPerSecond;
    std::size_t low = 0;
    std::size_t high = t.Halves.Size;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const KeptHalf& h = At(t.Halves, middle);
        if (static_cast<double>(h.Start) + h.Length <= tick)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

}  // namespace

void StartTraces(const std::vector<Decoder*>& decoders, double workingRate)
{
    ReleaseTraces();
    g_traces.Rate = workingRate;
    g_traces.Channels.resize(decoders.size());
    const double seconds = BudgetBytes / static_cast<double>(std::max<std::size_t>(1, decoders.size())) /
                           (workingRate * sizeof(std::int16_t) + HalvesPerSecond * sizeof(KeptHalf));
    for (std::size_t c = 0; c < decoders.size(); ++c) {
        Trace& t = g_traces.Channels[c];
        StartChunked(t.Samples, seconds * workingRate);
        StartChunked(t.Halves, seconds * HalvesPerSecond);
        TraceCycles(decoders[c], Keep, &t);
    }
}

void KeepWorking(std::size_t channel, const float* working, std::size_t count)
{
    Trace& t = g_traces.Channels[channel];
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = std::clamp(working[i] * SampleScale, -SampleScale, SampleScale);
        if (!Push(t.Samples, static_cast<std::int16_t>(std::lround(scaled))))
            return;
    }
}

void ShowTrace(std::size_t channel)
{
    g_traces.Shown = channel;
}

void ReleaseTraces()
{
    for (Trace& t : g_traces.Channels) {
        Release(t.Samples);
        Release(t.Halves);
    }
    g_traces = Traces{};
    g_floats = {};
    g_doubles = {};
}

extern "C" {

// The working rate of the samples kept, near 11 kHz.
EMSCRIPTEN_KEEPALIVE double PageTraceRate()
{
    return g_traces.Rate;
}

// How far into the recording both samples and half-cycles are kept.
EMSCRIPTEN_KEEPALIVE double PageTraceKeptSeconds()
{
    const Trace* t = Shown();
    if (t == nullptr)
        return 0;
    const double samples = static_cast<double>(t->Samples.Size) / g_traces.Rate;
    return t->Halves.Size < t->Halves.Limit ? samples : std::min(samples, t->HalvesUntil);
}

// The sections of the tapes, each as four numbers: the tape, its part (as
// TapePart counts), start and end seconds; returns how many.
EMSCRIPTEN_KEEPALIVE unsigned PageSegments()
{
    g_doubles.clear();
    const Trace* t = Shown();
    if (t == nullptr)
        return 0;
    for (const Segment& s : t->Segments)
        g_doubles.insert(g_doubles.end(), {static_cast<double>(s.Tape), static_cast<double>(s.Part), s.Start, s.End});
    return static_cast<unsigned>(t->Segments.size());
}

EMSCRIPTEN_KEEPALIVE const double* PageTraceNumbers()
{
    return g_doubles.data();
}

// The working samples from `from` to `to` seconds, at full scale 1.0, in
// PageTraceFloats; returns how many, counted from the sample at PageSamplesFirst.
EMSCRIPTEN_KEEPALIVE unsigned PageSignalSamples(double from, double to)
{
    g_floats.clear();
    const Trace* t = Shown();
    if (t == nullptr || to <= from)
        return 0;
    const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(from * g_traces.Rate)));
    const std::size_t end = std::min(t->Samples.Size, static_cast<std::size_t>(std::max(0.0, std::ceil(to * g_traces.Rate))));
    for (std::size_t i = first; i < end; ++i)
        g_floats.push_back(At(t->Samples, i) / SampleScale);
    return static_cast<unsigned>(g_floats.size());
}

EMSCRIPTEN_KEEPALIVE const float* PageTraceFloats()
{
    return g_floats.data();
}

// The half-cycles that overlap `from` to `to` seconds, each as eight numbers
// in PageTraceNumbers: start seconds, microseconds, tape, offset, bit, high,
// class and part, as --cycles gives them; returns how many.
EMSCRIPTEN_KEEPALIVE unsigned PageSignalHalves(double from, double to)
{
    g_doubles.clear();
    const Trace* t = Shown();
    if (t == nullptr)
        return 0;
    unsigned count = 0;
    for (std::size_t i = FirstHalfAfter(*t, from); i < t->Halves.Size; ++i, ++count) {
        const KeptHalf& h = At(t->Halves, i);
        const double start = h.Start / TicksPerSecond;
        if (start >= to)
            break;
        g_doubles.insert(g_doubles.end(), {start, h.Length * 1e6 / TicksPerSecond, static_cast<double>(h.Tape),
                                           static_cast<double>(h.Offset), static_cast<double>(h.Bit),
                                           static_cast<double>(h.Flags & 1),
                                           static_cast<double>(h.Flags >> ClassShift & FieldMask),
                                           static_cast<double>(h.Flags >> PartShift & FieldMask)});
    }
    return count;
}

}  // extern "C"
