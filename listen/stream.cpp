// SPDX-License-Identifier: MIT
// Decoding as the samples come: a decoder a channel, and each tape decided
// from the channel that reads it best once every channel is past its end.
#include <algorithm>
#include <new>
#include <string_view>

#include "listen/listen.h"

namespace {

// A channel is past a tape once it has read this much beyond the tape's end.
constexpr double PastEnd = 0.05;
// Samples lost this long after a tape's last byte may have held more of it:
// the decoder settles an end about a second after it.
constexpr double LossReach = 2.0;
constexpr char LostReason[] = "samples lost in capture";

struct Channel {
    Decoder* Reader;
    Averager Averaging;
    std::size_t Taken;  // of its tapes, those already decided
    bool Busy;  // in a tape at the last look
    double BusySince;  // the earliest the tape it is in can have begun
    std::size_t Seen;  // its tapes at the last look
    unsigned Reopened;  // of its tapes, those reopened so far
};

// The group decided last, as each channel read it: a tape of it may yet be
// reopened, its signal back after it settled, and then it is decided again.
struct LastGroup {
    std::vector<std::vector<FoundTape>> Readings;  // a channel's, empty where it read none of it
    std::vector<std::size_t> Ends;  // for each channel, one past its last tape in the group
    std::vector<FoundTape> Published;  // as decided, numbered
};

}  // namespace

struct Stream {
    double Rate;
    unsigned Channels;  // in the source
    unsigned First;  // the first channel decoded, from 0
    std::vector<Channel> Decoded;
    std::vector<float> Working, Spikes;
    double Seconds;
    bool Finished;
    std::vector<double> Losses;
    unsigned Numbered;  // tapes decided so far
    std::vector<FoundTape> Decided;
    LastGroup Last;
    std::vector<FoundTape> Again;  // decided again since the last look
};

// How long after its signal stops a tape in a stream is taken to have ended.
constexpr double StreamSettleSeconds = 1.2;

Stream* StartStream(double rate, unsigned channels, unsigned channel)
{
    Stream* s = new (std::nothrow) Stream{};
    if (s == nullptr)
        return nullptr;
    s->Rate = rate;
    s->Channels = channels;
    s->First = channel == 0 ? 0 : channel - 1;
    const unsigned count = channel == 0 ? channels : 1;
    for (unsigned c = 0; c < count; ++c) {
        Decoder* d = StartDecoder(rate);
        if (d == nullptr) {
            ReleaseStream(s);
            return nullptr;
        }
        // A tape whose signal stops is settled this long after, within the
        // latency a stream promises, not at the stream's end.
        SetSettleSeconds(d, StreamSettleSeconds);
        s->Decoded.push_back(Channel{d, StartAverager(rate), 0, false, 0, 0, 0});
    }
    return s;
}

namespace {

// Whether a channel can no longer add to a group of tapes that ends at end.
bool PastGroup(const Stream& s, const Channel& c, double end)
{
    if (s.Finished)
        return true;
    return DecoderSeconds(c.Reader) >= end + PastEnd && (!c.Busy || c.BusySince > end);
}

void Damage(const Stream& s, FoundTape& tape)
{
    for (const double lost : s.Losses)
        if (lost >= tape.StartSeconds && lost <= tape.EndSeconds + LossReach) {
            // Where the loss fell in the image cannot be known: all of it after the signature is in doubt.
            // First, as it covers every span after it.
            const auto last = static_cast<std::uint32_t>(tape.Image.size() - 1);
            tape.Damage.insert(tape.Damage.begin(), DamagedSpan{TapeSignatureSize, last, lost, lost, LostReason});
        }
}

// The channel whose readings of a group read best, compared as the file's
// channels are; a channel that heard nothing of it is no reading of it,
// however little damage its silence has.
std::size_t Best(const std::vector<std::vector<FoundTape>>& readings)
{
    std::size_t best = readings.size();
    for (std::size_t i = 0; i < readings.size(); ++i)
        if (!readings[i].empty() && (best == readings.size() || ReadsBetter(readings[i], readings[best])))
            best = i;
    return best;
}

// Decides every group of tapes that every channel is past.
void Decide(Stream& s)
{
    const std::size_t channels = s.Decoded.size();
    std::vector<std::size_t> ends(channels);
    for (;;) {
        // The group begins with the earliest tape not yet decided, and takes in
        // every tape of any channel that overlaps it, until none does.
        double start = 0, end = 0;
        bool any = false;
        for (const Channel& c : s.Decoded) {
            const std::vector<FoundTape>& tapes = DecodedTapes(c.Reader);
            if (c.Taken < tapes.size() && (!any || tapes[c.Taken].StartSeconds < start)) {
                start = tapes[c.Taken].StartSeconds;
                end = tapes[c.Taken].EndSeconds;
                any = true;
            }
        }
        if (!any)
            return;
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t i = 0; i < channels; ++i) {
                const std::vector<FoundTape>& tapes = DecodedTapes(s.Decoded[i].Reader);
                std::size_t& upTo = ends[i];
                upTo = std::max(upTo, s.Decoded[i].Taken);
                while (upTo < tapes.size() && tapes[upTo].StartSeconds <= end) {
                    end = std::max(end, tapes[upTo].EndSeconds);
                    ++upTo;
                    grew = true;
                }
            }
        }
        for (const Channel& c : s.Decoded)
            if (!PastGroup(s, c, end))
                return;

        std::vector<std::vector<FoundTape>> readings(channels);
        for (std::size_t i = 0; i < channels; ++i) {
            const std::vector<FoundTape>& tapes = DecodedTapes(s.Decoded[i].Reader);
            readings[i].assign(tapes.begin() + static_cast<std::ptrdiff_t>(s.Decoded[i].Taken),
                               tapes.begin() + static_cast<std::ptrdiff_t>(ends[i]));
            s.Decoded[i].Taken = ends[i];
            // Only the last tape taken may yet change; the others' images are let go.
            ForgetTapes(s.Decoded[i].Reader, ends[i]);
        }
        const std::size_t best = Best(readings);
        s.Last = LastGroup{std::move(readings), ends, {}};
        for (FoundTape tape : s.Last.Readings[best]) {
            tape.Number = ++s.Numbered;
            Damage(s, tape);
            s.Last.Published.push_back(tape);
            s.Decided.push_back(std::move(tape));
        }
    }
}

// A channel's tape reopened: where it is of the group decided last, the group
// is decided again, and each of its tapes that now reads otherwise goes out
// again under its number. A tape not yet decided needs nothing: it is decided
// as it now stands.
void Reopen(Stream& s, std::size_t channel)
{
    const std::vector<FoundTape>& tapes = DecodedTapes(s.Decoded[channel].Reader);
    LastGroup& last = s.Last;
    if (last.Published.empty() || last.Ends[channel] != tapes.size() || last.Readings[channel].empty())
        return;
    last.Readings[channel].back() = tapes.back();
    const std::vector<FoundTape>& chosen = last.Readings[Best(last.Readings)];
    // A reading of other tapes than were decided cannot be told apart from them by number: kept as decided.
    if (chosen.size() != last.Published.size())
        return;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        FoundTape tape = chosen[i];
        tape.Number = last.Published[i].Number;
        Damage(s, tape);
        FoundTape& published = last.Published[i];
        if (tape.Image == published.Image && TapeReport(tape) == TapeReport(published))
            continue;
        published = tape;
        s.Again.push_back(std::move(tape));
    }
}

// What each channel is in now, and the earliest its tape can have begun.
void Look(Stream& s, double before)
{
    for (Channel& c : s.Decoded) {
        const std::vector<FoundTape>& tapes = DecodedTapes(c.Reader);
        const bool busy = DecoderBusy(c.Reader);
        if (busy && (!c.Busy || tapes.size() != c.Seen)) {
            // It began after the last look, and after the tape this channel ended last.
            c.BusySince = before;
            if (!tapes.empty())
                c.BusySince = std::max(c.BusySince, tapes.back().EndSeconds);
        }
        c.Busy = busy;
        c.Seen = tapes.size();
    }
}

}  // namespace

void FeedStream(Stream* s, const SourceBlock& block)
{
    const double before = s->Seconds;
    for (std::size_t i = 0; i < s->Decoded.size(); ++i) {
        Channel& c = s->Decoded[i];
        s->Working.resize(block.Frames / c.Averaging.Factor + 1);
        s->Spikes.resize(s->Working.size());
        const std::size_t at = s->First + i;
        float* const out = s->Working.data();
        float* const spikes = s->Spikes.data();
        const std::size_t count =
            block.Shorts.empty() || block.Frames == 0
                ? AverageDown(c.Averaging, block.Floats.data() + at, block.Frames, s->Channels, out, spikes)
                : AverageDown(c.Averaging, block.Shorts.data() + at, block.Frames, s->Channels, out, spikes);
        FeedWorkingSamples(c.Reader, out, spikes, count);
    }
    s->Seconds += static_cast<double>(block.Frames) / s->Rate;
    Look(*s, before);
    Decide(*s);
    for (std::size_t i = 0; i < s->Decoded.size(); ++i) {
        Channel& c = s->Decoded[i];
        if (ReopenedTapes(c.Reader) == c.Reopened)
            continue;
        c.Reopened = ReopenedTapes(c.Reader);
        Reopen(*s, i);
    }
}

void MarkLost(Stream* s, double seconds)
{
    s->Losses.push_back(seconds);
}

void FinishStream(Stream* s)
{
    for (Channel& c : s->Decoded)
        FinishDecoder(c.Reader);
    s->Finished = true;
    Decide(*s);
}

void TakeTapesDecidedAgain(Stream* s, std::vector<FoundTape>& tapes)
{
    for (FoundTape& tape : s->Again)
        tapes.push_back(std::move(tape));
    s->Again.clear();
}

void TakeDecidedTapes(Stream* s, std::vector<FoundTape>& tapes)
{
    for (FoundTape& tape : s->Decided)
        tapes.push_back(std::move(tape));
    s->Decided.clear();
}

const char* StreamSection(const Stream* s)
{
    for (const Channel& c : s->Decoded)
        if (c.Busy)
            return DecoderSection(c.Reader);
    return "searching";
}

double StreamSeconds(const Stream* s)
{
    return s->Seconds;
}

Decoder* FirstDecoder(Stream* s)
{
    return s->Decoded.front().Reader;
}

void ReleaseStream(Stream* s)
{
    for (Channel& c : s->Decoded)
        ReleaseDecoder(c.Reader);
    delete s;
}
