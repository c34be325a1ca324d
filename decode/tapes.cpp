// SPDX-License-Identifier: MIT
// Assembling the tapes found: their images, their damage and their report.
#include <cmath>
#include <cstdio>
#include <tuple>

#include "decode/internal.h"

namespace {

constexpr std::uint32_t BodyImageOffset = TapeSignatureSize + BodyOffset;

std::string Clock(double seconds)
{
    const long long millis = std::llround(std::max(0.0, seconds) * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60, millis % 1000);
    return text;
}

}  // namespace

void BeginTape(Decoder& d, double start)
{
    ByteFramer& f = d.Framer;
    f.InTape = true;
    f.Tape = FoundTape{};
    f.Tape.Number = static_cast<unsigned>(d.Tapes.size() + 1);
    f.Tape.StartSeconds = start / d.Rate;
    f.Tape.Image.assign(BodyImageOffset, 0);
    std::copy(TapeSignature, TapeSignature + TapeSignatureSize, f.Tape.Image.begin());
    std::fill(std::begin(f.TypeVotes), std::end(f.TypeVotes), 0u);
    f.HeaderFrames = 0;
    f.SpeedSum = 0;
    f.SpeedCount = 0;
}

void AddDamage(FoundTape& tape, std::uint32_t first, std::uint32_t last, double start, double end, const char* reason)
{
    // Kept in the order of the image; a span that continues the one before for the same reason joins it.
    auto at = tape.Damage.begin();
    while (at != tape.Damage.end() && at->FirstOffset < first)
        ++at;
    if (at != tape.Damage.begin()) {
        DamagedSpan& before = *(at - 1);
        if (before.LastOffset + 1 == first && before.Reason == reason) {
            before.LastOffset = last;
            before.EndSeconds = end;
            return;
        }
    }
    tape.Damage.insert(at, DamagedSpan{first, last, start, end, reason});
}

void EndTape(Decoder& d)
{
    ByteFramer& f = d.Framer;
    if (!f.InTape)
        return;
    FoundTape& tape = f.Tape;
    // The spans were timed in samples while the tape was read.
    for (DamagedSpan& span : tape.Damage) {
        span.StartSeconds = span.StartSeconds / d.Rate;
        span.EndSeconds = span.EndSeconds / d.Rate;
    }
    tape.EndSeconds = f.LastGoodEnd / d.Rate;
    const double nominalFrame = UnitsPerByte * d.Edges.NominalUnit;
    tape.Speed = f.SpeedCount > 0 ? nominalFrame / (f.SpeedSum / f.SpeedCount) : 1.0;
    d.Tapes.push_back(std::move(tape));
    f.InTape = false;
}

namespace {

// Clean tapes first, then the fewest damaged bytes, then the most bytes read.
auto Score(const std::vector<FoundTape>& tapes)
{
    long clean = 0, damaged = 0, bytes = 0;
    for (const FoundTape& tape : tapes) {
        clean += tape.Damage.empty();
        for (const DamagedSpan& span : tape.Damage)
            damaged += span.LastOffset - span.FirstOffset + 1;
        bytes += static_cast<long>(tape.Image.size());
    }
    return std::make_tuple(clean, -damaged, bytes);
}

}  // namespace

bool ReadsBetter(const std::vector<FoundTape>& tapes, const std::vector<FoundTape>& than)
{
    return Score(tapes) > Score(than);
}

namespace {

bool Lost(const FoundTape& tape, std::uint32_t offset)
{
    for (const DamagedSpan& span : tape.Damage)
        if (offset >= span.FirstOffset && offset <= span.LastOffset)
            return true;
    return false;
}

// The six header bytes, so that the tapes of a side can be told apart: a run
// of printable ASCII as text in double quotes, any other byte as 0xNN (a
// double quote among them, so the text needs no escapes), and one that did
// not decode clean as 0x??, each set apart by a space: "HELLO " or
// "AB" 0x00 0x??.
std::string HeaderText(const FoundTape& tape)
{
    constexpr std::uint32_t First = TapeSignatureSize + HeaderFieldOffset;
    std::string text;
    bool quoted = false;
    for (std::uint32_t offset = First; offset < First + HeaderFieldSize; ++offset) {
        const bool lost = offset >= tape.Image.size() || Lost(tape, offset);
        const unsigned byte = lost ? 0 : tape.Image[offset];
        if (!lost && byte >= 0x20 && byte < 0x7F && byte != '"') {
            if (!quoted)
                text += text.empty() ? "\"" : " \"";
            quoted = true;
            text += static_cast<char>(byte);
            continue;
        }
        if (quoted)
            text += '"';
        quoted = false;
        char hex[8];
        std::snprintf(hex, sizeof hex, lost ? "0x??" : "0x%02X", byte);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return quoted ? text + '"' : text;
}

}  // namespace

std::string TapeReport(const FoundTape& tape)
{
    const std::size_t body = tape.Image.size() > BodyImageOffset ? tape.Image.size() - BodyImageOffset : 0;
    char head[256];
    std::snprintf(head, sizeof head, "tape %u: %s-%s %s %s, %zu body bytes, speed %.1f%%, ", tape.Number,
                  Clock(tape.StartSeconds).c_str(), Clock(tape.EndSeconds).c_str(), TypeLabel(tape.Type),
                  HeaderText(tape).c_str(), body, tape.Speed * 100);
    std::string line = head;
    if (tape.Damage.empty())
        return line + "ok";
    line += "damaged:";
    const char* separator = " ";
    for (const DamagedSpan& span : tape.Damage) {
        char part[160];
        if (span.FirstOffset == span.LastOffset)
            std::snprintf(part, sizeof part, "%soffset %u", separator, static_cast<unsigned>(span.FirstOffset));
        else
            std::snprintf(part, sizeof part, "%soffsets %u-%u", separator, static_cast<unsigned>(span.FirstOffset),
                          static_cast<unsigned>(span.LastOffset));
        line += part;
        line += " at " + Clock(span.StartSeconds) + "-" + Clock(span.EndSeconds) + " (" + span.Reason + ")";
        separator = "; ";
    }
    return line;
}
