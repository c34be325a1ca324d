// SPDX-License-Identifier: MIT
// Assembling the tapes found: their images, their damage and their report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "decode/internal.h"

namespace {

// Of the tape's level: print-through lies some 30-40 dB below it, a dip that
// comes back as the tape's signal within 20.
constexpr float EchoShare = 0.1f;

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
    SettleTape(d);
    ByteFramer& f = d.Framer;
    f.InTape = true;
    f.Tape = FoundTape{};
    f.Tape.Number = NextTapeNumber(d);
    f.Tape.StartSeconds = start / d.Rate;
    f.Tape.Image.assign(BodyImageOffset, 0);
    std::copy(TapeSignature, TapeSignature + TapeSignatureSize, f.Tape.Image.begin());
    f.Timing = TapeTiming{};
}

void ByteRead(FoundTape& tape, std::uint32_t offset, std::uint8_t value)
{
    tape.Image.resize(offset + 1);
    tape.Image[offset] = value;
}

void HeaderByteRead(FoundTape& tape, std::uint32_t offset, std::uint8_t value)
{
    tape.Image[offset] = value;
}

void TypeRead(FoundTape& tape, std::uint8_t type)
{
    tape.Type = type;
    tape.Image[TypeImageOffset] = type;
}

void BytesUnknown(FoundTape& tape, std::uint32_t first, std::uint32_t end)
{
    if (tape.Image.size() < end)
        tape.Image.resize(end);
    std::fill(tape.Image.begin() + first, tape.Image.begin() + end, 0);
}

void LoseHeader(FoundTape& tape, std::uint32_t last, double start, double end, const char* reason)
{
    BytesUnknown(tape, TypeImageOffset, BodyImageOffset);
    tape.Type = 0;
    tape.Damage.erase(std::remove_if(tape.Damage.begin(), tape.Damage.end(),
                                     [](const DamagedSpan& span) { return span.FirstOffset <= BodyImageOffset; }),
                      tape.Damage.end());
    AddDamage(tape, TypeImageOffset, last, start, end, reason);
}

void AddDamage(FoundTape& tape, std::uint32_t first, std::uint32_t last, double start, double end, const char* reason)
{
    // Each offset is listed once: a span wholly inside one listed already adds
    // nothing, and those wholly inside the new one give way to it, their
    // times kept in its own.
    std::vector<DamagedSpan>& spans = tape.Damage;
    for (const DamagedSpan& span : spans)
        if (span.FirstOffset <= first && span.LastOffset >= last)
            return;
    const auto inside = [&](const DamagedSpan& span) { return span.FirstOffset >= first && span.LastOffset <= last; };
    for (const DamagedSpan& span : spans)
        if (inside(span)) {
            start = std::min(start, span.StartSeconds);
            end = std::max(end, span.EndSeconds);
        }
    spans.erase(std::remove_if(spans.begin(), spans.end(), inside), spans.end());
    // Kept in the order of the image; a span that continues the one before for the same reason joins it.
    auto at = tape.Damage.begin();
    while (at != tape.Damage.end() && at->FirstOffset < first)
        ++at;
    if (at != tape.Damage.begin()) {
        DamagedSpan& before = *(at - 1);
        if (before.LastOffset + 1 == first && before.Reason == reason) {
            before.LastOffset = std::max(before.LastOffset, last);
            before.EndSeconds = std::max(before.EndSeconds, end);
            return;
        }
    }
    tape.Damage.insert(at, DamagedSpan{first, last, start, end, reason});
}

void DamageDoubted(ByteFramer& f)
{
    DoubtedBytes& doubt = f.Timing.Doubted;
    if (!doubt.Pending)
        return;
    doubt.Pending = false;
    const auto end = std::min<std::size_t>(doubt.Last + 1, f.Tape.Image.size());
    if (doubt.First < end)
        std::fill(f.Tape.Image.begin() + doubt.First, f.Tape.Image.begin() + static_cast<std::ptrdiff_t>(end), 0);
    AddDamage(f.Tape, doubt.First, doubt.Last, doubt.Start, doubt.End, doubt.Trouble);
}

void EndTape(Decoder& d, bool open)
{
    ByteFramer& f = d.Framer;
    if (!f.InTape)
        return;
    SettleTape(d);
    DamageDoubted(f);
    FoundTape& tape = f.Tape;
    if (f.Timing.Broken) {
        // Nothing after a break in the timing is known to be where it was
        // written, nor the tape's length: the span runs past the image's end.
        tape.Damage.erase(std::remove_if(tape.Damage.begin(), tape.Damage.end(),
                                         [&](const DamagedSpan& span) { return span.FirstOffset >= f.Timing.BreakOffset; }),
                          tape.Damage.end());
        for (DamagedSpan& span : tape.Damage)
            span.LastOffset = std::min(span.LastOffset, f.Timing.BreakOffset - 1);
        const auto past = std::min(ImageLimit - 1, std::max(f.Timing.BreakOffset, static_cast<std::uint32_t>(tape.Image.size())));
        AddDamage(tape, f.Timing.BreakOffset, past, f.Timing.BreakStart, std::max(f.Timing.BreakStart, f.LastGoodEnd), TimingBreak);
        f.Timing.Broken = false;
    }
    tape.EndSeconds = f.LastGoodEnd / d.Rate;
    const double nominalFrame = UnitsPerByte * d.Edges.NominalUnit;
    tape.Speed = f.Timing.SpeedCount > 0 ? nominalFrame / (f.Timing.SpeedSum / f.Timing.SpeedCount) : 1.0;
    f.InTape = false;
    OpenEnd& ended = d.Ended;
    ended.Tape = std::move(tape);
    ended.Waiting = true;
    ended.LastEnd = f.LastGoodEnd;
    ended.Unit = d.Edges.Unit;
    ended.Level = f.Amplitude;
    ended.Since = HalfRun{};
    if (!open || d.SettleSeconds <= 0)
        SettleTape(d);
}

void SettleTape(Decoder& d)
{
    OpenEnd& ended = d.Ended;
    // Streams: whatever settles a tape ends the watch on the one before.
    d.Settled.Watching = false;
    if (!ended.Waiting)
        return;
    ended.Waiting = false;
    // Streams: settled for the time alone, it is watched on as a file's stays open.
    const double now = static_cast<double>(d.Edges.SampleIndex);
    if (now - ended.LastEnd > d.SettleSeconds * d.Rate)
        d.Settled = SettledWatch{true, ended.LastEnd, ended.Unit, ended.Level, ended.Since};
    FoundTape& tape = ended.Tape;
    // The spans were timed in samples while the tape was read.
    for (DamagedSpan& span : tape.Damage) {
        span.StartSeconds = span.StartSeconds / d.Rate;
        span.EndSeconds = span.EndSeconds / d.Rate;
    }
    d.Tapes.push_back(std::move(tape));
}

// Streams: the signal came back after a tape settled for the time alone, as
// WatchOpenEnd finds it for a tape still open: its end was a loss after all.
void ReopenSettled(Decoder& d, double at, double length)
{
    SettledWatch& watch = d.Settled;
    if (!watch.Watching || d.Tapes.empty() || !ReadsAsBytes(watch.Since, length / watch.Unit))
        return;
    watch.Watching = false;
    FoundTape& tape = d.Tapes.back();
    const auto past = static_cast<std::uint32_t>(tape.Image.size());
    AddDamage(tape, past, past, watch.LastEnd / d.Rate, at / d.Rate, SignalLost);
    ++d.Reopened;
}

void WatchOpenEnd(Decoder& d, double at, double length)
{
    OpenEnd& ended = d.Ended;
    // What comes back far below the tape's own level is no more of it: the
    // tape printed onto the turn beside it, an echo, another track's bleed.
    const bool echo = std::fabs(SignalMean(d.Edges, at - length, at)) < EchoShare * (ended.Waiting ? ended.Level : d.Settled.Level);
    if (echo) {
        ended.Since = HalfRun{};
        d.Settled.Since = HalfRun{};
        return;
    }
    if (!ended.Waiting) {
        ReopenSettled(d, at, length);
        return;
    }
    if (!ReadsAsBytes(ended.Since, length / ended.Unit))
        return;
    // The signal came back after the tape's end: its end was a loss, and how
    // much of its body followed is not known.
    FoundTape& tape = ended.Tape;
    const auto past = static_cast<std::uint32_t>(tape.Image.size());
    AddDamage(tape, past, past, ended.LastEnd, at, SignalLost);
    SettleTape(d);
}

namespace {

// The most bytes read clean first, then the fewest damaged.
auto Score(const std::vector<FoundTape>& tapes)
{
    long clean = 0, damaged = 0;
    for (const FoundTape& tape : tapes) {
        long lost = 0;
        for (const DamagedSpan& span : tape.Damage) {
            damaged += span.LastOffset - span.FirstOffset + 1;
            const long last = std::min<long>(span.LastOffset, static_cast<long>(tape.Image.size()) - 1);
            lost += std::max<long>(0, last - static_cast<long>(span.FirstOffset) + 1);
        }
        clean += static_cast<long>(tape.Image.size()) - lost;
    }
    return std::make_tuple(clean, -damaged);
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

}  // namespace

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
        // Offsets at or past the image's end stand for the tape beyond what could be read.
        const auto size = static_cast<std::uint32_t>(tape.Image.size());
        if (span.LastOffset >= size && span.FirstOffset >= size)
            std::snprintf(part, sizeof part, "%sthe rest of the tape, after offset %u", separator,
                          static_cast<unsigned>(size - 1));
        else if (span.LastOffset >= size && span.FirstOffset + 1 == size)
            std::snprintf(part, sizeof part, "%soffset %u and the rest of the tape", separator,
                          static_cast<unsigned>(span.FirstOffset));
        else if (span.LastOffset >= size)
            std::snprintf(part, sizeof part, "%soffsets %u-%u and the rest of the tape", separator,
                          static_cast<unsigned>(span.FirstOffset), static_cast<unsigned>(size - 1));
        else if (span.FirstOffset == span.LastOffset)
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
