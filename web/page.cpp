// SPDX-License-Identifier: MIT
// What the page asks of the C++ besides running tpwell's own main: the
// recording's layout and the output name for playing, and for reading the
// decoder fed with the samples the browser delivers, so the page restates nothing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "cli/cli.h"
#include "decode/decode.h"
#include "signal/signal.h"
#include "tape/tape.h"
#include "wave/wave.h"

namespace {

struct Section {
    const char* Name;
    std::uint32_t Units;  // for the body, the units of one byte
};

constexpr unsigned SectionCount = 5;
constexpr unsigned BodySection = SectionCount - 1;
constexpr Section Sections[SectionCount] = {
    {"first pilot", UnitsPerShortCycle * FirstPilotCycles},
    {"header", UnitsPerByte * (TypeByteRepeats + HeaderFieldSize)},
    {"gap", UnitsPerShortCycle * GapPairs},
    {"second pilot", UnitsPerShortCycle * SecondPilotCycles},
    {"body", UnitsPerByte},
};
static_assert(Sections[0].Units + Sections[1].Units + Sections[2].Units + Sections[3].Units == UnitsBeforeBody,
              "the sections before the body make up all that comes before it");

std::string g_waveName;

// One recording being read: a decoder for each of its channels, fed from one
// block of interleaved samples that the page fills.
struct Reading {
    std::vector<Decoder*> Decoders;
    std::vector<float> Block;
    std::size_t Best;  // the channel whose tapes are shown
};

Reading g_reading;
std::string g_text;

void ReleaseReading()
{
    for (Decoder* decoder : g_reading.Decoders)
        ReleaseDecoder(decoder);
    g_reading.Decoders.clear();
    g_reading.Block = std::vector<float>();
    g_reading.Best = 0;
}

void ChooseBest()
{
    for (std::size_t i = 0; i < g_reading.Decoders.size(); ++i)
        if (ReadsBetter(DecodedTapes(g_reading.Decoders[i]), DecodedTapes(g_reading.Decoders[g_reading.Best])))
            g_reading.Best = i;
}

const std::vector<FoundTape>& ShownTapes()
{
    static const std::vector<FoundTape> none;
    return g_reading.Decoders.empty() ? none : DecodedTapes(g_reading.Decoders[g_reading.Best]);
}

const FoundTape* ShownTape(unsigned index)
{
    const std::vector<FoundTape>& tapes = ShownTapes();
    return index < tapes.size() ? &tapes[index] : nullptr;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE unsigned PageSampleRate()
{
    return WaveSampleRate;
}

// Bytes past these are never read by the tool, so the page need not hold them.
EMSCRIPTEN_KEEPALIVE unsigned PageImageSizeRead()
{
    return TapeSignatureSize + MaxPayloadSize;
}

EMSCRIPTEN_KEEPALIVE unsigned PageSectionCount()
{
    return SectionCount;
}

EMSCRIPTEN_KEEPALIVE const char* PageSectionName(unsigned section)
{
    return section < SectionCount ? Sections[section].Name : "";
}

// The samples of a section in the recording of an image file of imageSize bytes.
EMSCRIPTEN_KEEPALIVE std::uint32_t PageSectionSamples(unsigned section, std::uint32_t imageSize)
{
    if (section >= SectionCount)
        return 0;
    std::uint32_t units = Sections[section].Units;
    if (section == BodySection) {
        const std::uint32_t sizeRead = std::min<std::uint32_t>(imageSize, PageImageSizeRead());
        const std::uint32_t bodyStart = TapeSignatureSize + BodyOffset;
        units *= sizeRead > bodyStart ? sizeRead - bodyStart : 0;
    }
    return units * SamplesPerUnit;
}

// The name the tool writes to when it is given none; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* PageWaveName(const char* InFile)
{
    g_waveName = DeriveWaveName(InFile);
    return g_waveName.c_str();
}

// Starts reading a recording at this rate; false when memory runs out.
EMSCRIPTEN_KEEPALIVE bool PageStartReading(double sampleRate, unsigned channels)
{
    ReleaseReading();
    for (unsigned c = 0; c < channels; ++c) {
        g_reading.Decoders.push_back(StartDecoder(sampleRate));
        if (g_reading.Decoders.back() == nullptr) {
            g_reading.Decoders.pop_back();
            ReleaseReading();
            return false;
        }
    }
    return true;
}

// Listening reports each tape once its end is known: a tape whose signal
// stopped is settled this long after its last byte, not at the recording's end.
EMSCRIPTEN_KEEPALIVE void PageSettleTapesWithin(double seconds)
{
    for (Decoder* decoder : g_reading.Decoders)
        SetSettleSeconds(decoder, seconds);
}

// Where the page puts the next frames, interleaved; valid until the next call.
EMSCRIPTEN_KEEPALIVE float* PageReadingBlock(std::uint32_t frames)
{
    g_reading.Block.resize(static_cast<std::size_t>(frames) * g_reading.Decoders.size());
    return g_reading.Block.data();
}

EMSCRIPTEN_KEEPALIVE void PageFeedReading(std::uint32_t frames)
{
    const std::size_t channels = g_reading.Decoders.size();
    for (std::size_t c = 0; c < channels; ++c)
        FeedDecoder(g_reading.Decoders[c], g_reading.Block.data() + c, frames, channels);
    ChooseBest();
}

EMSCRIPTEN_KEEPALIVE void PageFinishReading()
{
    for (Decoder* decoder : g_reading.Decoders)
        FinishDecoder(decoder);
    ChooseBest();
}

EMSCRIPTEN_KEEPALIVE void PageReleaseReading()
{
    ReleaseReading();
}

EMSCRIPTEN_KEEPALIVE const char* PageReadingSection()
{
    return g_reading.Decoders.empty() ? "" : DecoderSection(g_reading.Decoders[g_reading.Best]);
}

EMSCRIPTEN_KEEPALIVE double PageReadingSeconds()
{
    return g_reading.Decoders.empty() ? 0 : DecoderSeconds(g_reading.Decoders[g_reading.Best]);
}

// The channel the tapes come from, counted from 1 as tpdecode counts.
EMSCRIPTEN_KEEPALIVE unsigned PageReadingChannel()
{
    return static_cast<unsigned>(g_reading.Best) + 1;
}

EMSCRIPTEN_KEEPALIVE unsigned PageTapeCount()
{
    return static_cast<unsigned>(ShownTapes().size());
}

// The tape's report line as tpdecode prints it; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* PageTapeReport(unsigned index)
{
    const FoundTape* tape = ShownTape(index);
    g_text = tape ? TapeReport(*tape) : std::string();
    return g_text.c_str();
}

EMSCRIPTEN_KEEPALIVE bool PageTapeClean(unsigned index)
{
    const FoundTape* tape = ShownTape(index);
    return tape && tape->Damage.empty();
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* PageTapeImage(unsigned index)
{
    const FoundTape* tape = ShownTape(index);
    return tape ? tape->Image.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t PageTapeImageSize(unsigned index)
{
    const FoundTape* tape = ShownTape(index);
    return tape ? static_cast<std::uint32_t>(tape->Image.size()) : 0;
}

// The file name tpdecode gives the tape of this recording: numbered when there are several.
EMSCRIPTEN_KEEPALIVE const char* PageTapeName(const char* recording, unsigned index)
{
    const FoundTape* tape = ShownTape(index);
    g_text = DefaultTapeName(recording);
    if (tape && ShownTapes().size() > 1)
        g_text = NumberedTapeName(g_text, tape->Number);
    return g_text.c_str();
}

}  // extern "C"
