// SPDX-License-Identifier: MIT
// Reading for the page, run in its worker: a decoder for each channel of a
// recording fed in blocks of samples, and the tapes listed as tpdecode lists
// them, alone or with their takes merged, with the names the page saves them under.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "cli/tpdecode.h"
#include "decode/decode.h"
#include "web/trace.h"

namespace {

// One recording being read: a decoder for each of its channels, fed from one
// block of interleaved samples that the page fills.
struct Reading {
    std::vector<Decoder*> Decoders;
    std::vector<Averager> Averagers;
    std::vector<float> Floats;
    std::vector<std::int16_t> Shorts;
    std::vector<float> Working, Spikes;
    std::size_t Best;  // the channel whose tapes are shown
};

// The tapes as last listed, each a group of takes or a tape alone.
struct Listing {
    std::vector<MergedTape> Tapes;
    std::vector<std::string> Names;
};

Reading g_reading;
Listing g_listing;
std::string g_text;

constexpr char DamagedSuffix[] = "-damaged";

void ReleaseReading()
{
    ReleaseTraces();
    for (Decoder* decoder : g_reading.Decoders)
        ReleaseDecoder(decoder);
    g_reading = Reading{};
    g_listing = Listing{};
}

void ChooseBest()
{
    for (std::size_t i = 0; i < g_reading.Decoders.size(); ++i)
        if (ReadsBetter(DecodedTapes(g_reading.Decoders[i]), DecodedTapes(g_reading.Decoders[g_reading.Best])))
            g_reading.Best = i;
    ShowTrace(g_reading.Best);
}

const std::vector<FoundTape>& ShownTapes()
{
    static const std::vector<FoundTape> none;
    return g_reading.Decoders.empty() ? none : DecodedTapes(g_reading.Decoders[g_reading.Best]);
}

// Room for a block of frames, its working samples included.
template <typename Sample>
Sample* Room(std::vector<Sample>& block, std::uint32_t frames)
{
    block.resize(static_cast<std::size_t>(frames) * g_reading.Decoders.size());
    g_reading.Working.resize(frames + 1);
    g_reading.Spikes.resize(frames + 1);
    return block.data();
}

template <typename Sample>
void Feed(const std::vector<Sample>& block, std::uint32_t frames)
{
    const std::size_t channels = g_reading.Decoders.size();
    for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t count =
            AverageDown(g_reading.Averagers[c], block.data() + c, frames, channels, g_reading.Working.data(),
                        g_reading.Spikes.data());
        KeepWorking(c, g_reading.Working.data(), count);
        FeedWorkingSamples(g_reading.Decoders[c], g_reading.Working.data(), g_reading.Spikes.data(), count);
    }
    ChooseBest();
}

// tpdecode's name for the tape, and for a damaged one the same with
// "-damaged" before the extension and always numbered, so that it never
// passes for the clean image of the recording.
std::string TapeName(const std::string& recording, const FoundTape& tape, std::size_t listed)
{
    std::string name = DefaultTapeName(recording);
    if (tape.Damage.empty())
        return listed == 1 ? name : NumberedTapeName(name, tape.Number);
    name = NumberedTapeName(name, tape.Number);
    const std::size_t extension = name.size() - (sizeof TapeExtension - 1);
    return name.substr(0, extension) + DamagedSuffix + name.substr(extension);
}

// Each tape named after its header as tpdecode --names names it, when the
// name is whole, "-damaged" before the extension for a damaged one; else as
// tpdecode names it by the recording. No two names are the same.
std::vector<std::string> TapeNames(const std::string& recording, const std::vector<MergedTape>& tapes)
{
    std::vector<std::string> names;
    std::set<std::string> used;
    for (const MergedTape& listed : tapes) {
        const std::string header = HeaderName(listed.Tape);
        if (header.empty()) {
            // A name after the recording that a header took already is numbered on.
            names.push_back(UnusedName(TapeName(recording, listed.Tape, tapes.size()), used));
            continue;
        }
        std::string name = UnusedName(header, used);
        if (!listed.Tape.Damage.empty()) {
            name = name.substr(0, name.size() - (sizeof TapeExtension - 1)) + DamagedSuffix + TapeExtension;
            used.insert(name);
        }
        names.push_back(name);
    }
    return names;
}

const MergedTape* Listed(unsigned index)
{
    return index < g_listing.Tapes.size() ? &g_listing.Tapes[index] : nullptr;
}

const DamagedSpan* Span(unsigned index, unsigned span)
{
    const MergedTape* listed = Listed(index);
    return listed && span < listed->Tape.Damage.size() ? &listed->Tape.Damage[span] : nullptr;
}

}  // namespace

extern "C" {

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
        g_reading.Averagers.push_back(StartAverager(sampleRate));
    }
    StartTraces(g_reading.Decoders, sampleRate / g_reading.Averagers.front().Factor);
    return true;
}

// Listening reports each tape once its end is known: a tape whose signal
// stopped is settled this long after its last byte, not at the recording's end.
EMSCRIPTEN_KEEPALIVE void PageSettleTapesWithin(double seconds)
{
    for (Decoder* decoder : g_reading.Decoders)
        SetSettleSeconds(decoder, seconds);
}

// Where the page puts the next frames, interleaved, as floats or as the
// sixteen-bit samples that tpdecode too reads untouched; valid until the next call.
EMSCRIPTEN_KEEPALIVE float* PageReadingFloats(std::uint32_t frames)
{
    return Room(g_reading.Floats, frames);
}

EMSCRIPTEN_KEEPALIVE std::int16_t* PageReadingShorts(std::uint32_t frames)
{
    return Room(g_reading.Shorts, frames);
}

EMSCRIPTEN_KEEPALIVE void PageFeedFloats(std::uint32_t frames)
{
    Feed(g_reading.Floats, frames);
}

EMSCRIPTEN_KEEPALIVE void PageFeedShorts(std::uint32_t frames)
{
    Feed(g_reading.Shorts, frames);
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

// Lists the tapes found so far as tpdecode does, with --merge or without;
// returns how many are listed.
EMSCRIPTEN_KEEPALIVE unsigned PageListTapes(bool merge, const char* recording)
{
    const std::vector<FoundTape>& tapes = ShownTapes();
    g_listing = Listing{};
    if (merge)
        g_listing.Tapes = MergeTakes(tapes);
    else
        for (const FoundTape& tape : tapes)
            g_listing.Tapes.push_back(MergedTape{tape, {tape.Number}, {}});
    g_listing.Names = TapeNames(recording, g_listing.Tapes);
    return static_cast<unsigned>(g_listing.Tapes.size());
}

// The listed tape's report line as tpdecode prints it; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* PageListedReport(unsigned index)
{
    const MergedTape* listed = Listed(index);
    g_text = listed ? TapeReport(listed->Tape) : std::string();
    return g_text.c_str();
}

// The line under a merged tape's report that says which take gave what, or "".
EMSCRIPTEN_KEEPALIVE const char* PageListedTakes(unsigned index)
{
    const MergedTape* listed = Listed(index);
    g_text = listed ? MergeReport(*listed) : std::string();
    return g_text.c_str();
}

EMSCRIPTEN_KEEPALIVE unsigned PageListedNumber(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? listed->Tape.Number : 0;
}

// Where the listed tape lies in the recording, from its first pilot to its last byte.
EMSCRIPTEN_KEEPALIVE double PageListedStart(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? listed->Tape.StartSeconds : 0;
}

EMSCRIPTEN_KEEPALIVE double PageListedEnd(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? listed->Tape.EndSeconds : 0;
}

// The numbers of the takes a listed tape was merged from, one a call; 0 past the last.
EMSCRIPTEN_KEEPALIVE unsigned PageListedTake(unsigned index, unsigned take)
{
    const MergedTape* listed = Listed(index);
    return listed && take < listed->Takes.size() ? listed->Takes[take] : 0;
}

EMSCRIPTEN_KEEPALIVE const char* PageListedName(unsigned index)
{
    return index < g_listing.Names.size() ? g_listing.Names[index].c_str() : "";
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* PageListedImage(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? listed->Tape.Image.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t PageListedImageSize(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? static_cast<std::uint32_t>(listed->Tape.Image.size()) : 0;
}

// A tape is damaged when any span of it is: then these describe each span.
EMSCRIPTEN_KEEPALIVE unsigned PageListedDamageCount(unsigned index)
{
    const MergedTape* listed = Listed(index);
    return listed ? static_cast<unsigned>(listed->Tape.Damage.size()) : 0;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t PageDamageFirst(unsigned index, unsigned span)
{
    const DamagedSpan* damage = Span(index, span);
    return damage ? damage->FirstOffset : 0;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t PageDamageLast(unsigned index, unsigned span)
{
    const DamagedSpan* damage = Span(index, span);
    return damage ? damage->LastOffset : 0;
}

EMSCRIPTEN_KEEPALIVE double PageDamageStart(unsigned index, unsigned span)
{
    const DamagedSpan* damage = Span(index, span);
    return damage ? damage->StartSeconds : 0;
}

EMSCRIPTEN_KEEPALIVE double PageDamageEnd(unsigned index, unsigned span)
{
    const DamagedSpan* damage = Span(index, span);
    return damage ? damage->EndSeconds : 0;
}

EMSCRIPTEN_KEEPALIVE const char* PageDamageReason(unsigned index, unsigned span)
{
    const DamagedSpan* damage = Span(index, span);
    return damage ? damage->Reason : "";
}

}  // extern "C"
