// SPDX-License-Identifier: MIT
// Judging a frame: each slot's leaning read from its units, the verdict on the
// frame they make (clean, or why not), and the statistics the verdict weighs
// the leanings against, learnt in one place from the pilot and the bytes.
#include <algorithm>
#include <cmath>

#include "decode/framer.h"

namespace {

// A byte's 44 units are eleven slots of four: the start, eight bits and two
// slots of stop. A slot is L L H H for a 0 and L H L H for a 1, so its second
// and third units alone tell which.
constexpr unsigned SlotsPerByte = UnitsPerByte / UnitsPerBit;
constexpr unsigned StartSlot = 0;
constexpr unsigned FirstStopSlot = 1 + BitsPerByte;

// A frame is clean when its start and stop are right, its units follow the
// ideal signal of its bits closely, each bit at a level of its own (a
// correlation of 1 is exact), and its level is near the tape's.
constexpr float MinFit = 0.6f;

// A bit is trusted when the noise seen so far would flip it with odds below
// e^-10: its log-likelihood ratio, 2 mean |x| / variance for a slot's value x.
constexpr float MinConfidence = 10;
constexpr float PilotStatsFollow = 1.0f / 64;

// The slots' statistics follow some two dozen frames.
constexpr float StartFollow = 1.0f / 24;
constexpr float StopFollow = StartFollow / (SlotsPerByte - FirstStopSlot);
constexpr float DataFollow = StartFollow / 4;

// However quiet the noise, a slot that leans this little, against the slots
// of its bit around it, was not read where the signal was whole: as where it
// comes back after a dropout; nor one that leans this little against the
// usual, where a worn spot's dip takes the short cycles down by 20 dB.
constexpr float MinShare = 0.15f;
constexpr float LeastShare = 0.04f;
// A slot teaches the statistics no more than this many deviations from the
// mean: a frame read where a dip tilts its level leans far off the usual.
constexpr float LearntDeviations = 3;

// The weakest percent of the data slots of each bit is followed; a slot that
// leans less than this share of them is an outlier of both bits.
constexpr float WeakQuantile = 0.01f;
constexpr float WeakStep = 0.1f;
constexpr float OutlierShare = 0.5f;
constexpr unsigned OutlierReach = 3;  // slots either side
constexpr float FaintestByte = 0.1f;  // of the tape's level: below, hiss
constexpr float LoudFrame = 4.0f;
constexpr float AmplitudeFollow = 1.0f / 32;

// A frame has signal where its level changes strongly this often: a byte
// changes level at least 24 times, the ringing after a tape's end once or twice.
constexpr unsigned SignalChanges = 6;

constexpr float HeldShare = 0.5f;  // of the bit's level: a unit that holds a level
// A frame below this share of the tape's level must hold this share of the
// signal's power in its units' means; a slot below it of its bit's usual
// leaning, this share of what its frame holds, which noise at the lowest
// signal-to-noise ratio that reads leaves it over twice.
constexpr float HeldLevel = 0.7f;
constexpr double HeldPower = 0.35;
constexpr double SlotHeldPower = 0.15;

// Whether a frame holds a half-cycle longer than any byte has: units that
// hold a level against the stronger bit's, as a deck that passes the short
// cycles far weaker leaves the long ones' tails under them.
bool HoldsTooLong(const float* v, float shift, float level)
{
    static_assert(LongestHalfUnits == 2, "three units in a row are looked for");
    const float held = HeldShare * level;
    // Each unit's level as a bit, 1 high and 2 low, so that three in a row
    // share one where they hold a level; one at zero against a level of
    // zero holds neither.
    int holds[UnitsPerByte];
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        const float x = v[u] - shift;
        const int above = x >= held, below = x <= -held;
        holds[u] = (above & ~below) | (below & ~above) << 1;
    }
    int found = 0;
    for (unsigned u = 2; u < UnitsPerByte; ++u)
        found |= holds[u] & holds[u - 1] & holds[u - 2];
    return found != 0;
}

// Whether the level fell away from a frame, or from a slot of it.
bool Faded(const float* v, float shift, double rms, float amplitude)
{
    const float faint = FaintFrame * amplitude;
    if (rms < faint)
        return true;
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        float slotPower = 0;
        for (unsigned k = 0; k < UnitsPerBit; ++k)
            slotPower += (v[s * UnitsPerBit + k] - shift) * (v[s * UnitsPerBit + k] - shift);
        if (slotPower < UnitsPerBit * faint * faint)
            return true;
    }
    return false;
}

// The frame its units make, judged by their values alone, and by the jumps
// the grid took where `jumps`.
Frame DecodeFrame(const ByteFramer& f, const UnitValue* units, bool jumps)
{
    float v[UnitsPerByte];
    float sum = 0, squares = 0;
    const float polarity = static_cast<float>(f.Polarity);
    for (unsigned u = 0; u < UnitsPerByte; ++u)
        v[u] = units[u].Value * polarity;
    for (unsigned u = 0; u < UnitsPerByte; ++u) {
        sum += v[u];
        squares += v[u] * v[u];
    }
    // Every slot of a byte is two units low and two high, so its mean is zero:
    // what the frame has besides is a shift of zero, as where a gap begins.
    // The slots' leanings and the fit take differences, which it leaves alone.
    const float shift = sum / UnitsPerByte;
    const double power = std::max(0.0f, squares - sum * shift);
    Frame frame{};
    unsigned slots = 0;
    double bitFit[2] = {};
    bool doubtful = false, outlying = false;
    const double rms = std::sqrt(power / UnitsPerByte);
    // Leanings are measured against the frame's own level, so that a worn
    // spot's dip and the level coming back leave the noise measured as it is.
    const float perLevel = rms > 0 ? static_cast<float>(1 / rms) : 0.0f;
    // Every slot begins low and ends high, whatever its bit: how far each
    // rises across it.
    float edges[SlotsPerByte];
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const float* slot = v + s * UnitsPerBit;
        const float x = (slot[1] - slot[2]) * perLevel;
        slots |= static_cast<unsigned>(x > 0) << s;
        bitFit[x > 0] += -slot[0] + std::fabs(slot[1] - slot[2]) + slot[3];
        frame.Slots[s] = x;
        edges[s] = (slot[3] - slot[0]) * perLevel;
    }
    // A bit is trusted when the noise seen so far would flip it with odds below
    // e^-10, however low the level. Nor may a slot lean far less than the
    // slots of its own frame read as the same bit, as a deck may pass its
    // short cycles weaker than its long ones, and more so in a worn spot's
    // dip; nor a data bit far less than the weakest of its bit's usually do
    // against those around it: a click, or two recordings mixed, is neither.
    float mean[2] = {};
    unsigned count[2] = {};
    float weakest[2], strongest[2] = {};
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const unsigned bit = slots >> s & 1u;
        mean[bit] += std::fabs(frame.Slots[s]);
        ++count[bit];
        strongest[bit] = std::max(strongest[bit], std::fabs(frame.Slots[s]));
    }
    for (unsigned bit = 0; bit < 2; ++bit)
        mean[bit] = count[bit] > 0 ? mean[bit] / static_cast<float>(count[bit]) : 0.0f;
    // How closely the units follow the ideal signal of the bits where each
    // bit has a level of its own, as a deck's tilt and a worn spot's spacing
    // loss leave the short cycles far weaker than the long ones: the share of
    // the frame's power that signal holds, as a correlation.
    double explained = 0;
    for (unsigned bit = 0; bit < 2; ++bit)
        if (count[bit] > 0)
            explained += bitFit[bit] * bitFit[bit] / (UnitsPerBit * count[bit]);
    const bool follows = bitFit[0] >= 0 && bitFit[1] >= 0 && explained >= MinFit * MinFit * power;
    // What a slot must lean, against the usual, to need no look at the slots
    // around it: most frames' every slot does.
    float noiseBar[2], plainBar[2], outlierBar[2];
    for (unsigned bit = 0; bit < 2; ++bit) {
        const float usual = f.SlotMean[bit];
        weakest[bit] = usual > 0 ? OutlierShare * f.WeakSlot[bit] / usual : 0.0f;
        noiseBar[bit] = usual > 0 ? MinConfidence * f.SlotVariance[bit] / (2 * usual) : INFINITY;
        plainBar[bit] = std::max(noiseBar[bit], MinShare * usual);
        outlierBar[bit] = weakest[bit] * std::min(strongest[bit], usual);
    }
    // A slot that leans strong but whose ends fall across it, by more than
    // the noise explains, as where samples were lost inside the frame and
    // the rest of it came early, is off the byte's grid however its middle
    // leans: at the tape's level, as a worn spot's spacing loss and its edge
    // inside a frame leave a dip's slots weak, and their ends level. Not the
    // last, whose end meets the next frame or the tape's end, where a deck's
    // ringing may pull it down.
    bool edgesOff = false;
    for (unsigned s = 0; s + 1 < SlotsPerByte && rms >= HeldLevel * f.Amplitude; ++s) {
        const unsigned bit = slots >> s & 1u;
        edgesOff |= edges[s] < -std::min(noiseBar[0], noiseBar[1]) && std::fabs(frame.Slots[s]) >= HeldLevel * f.SlotMean[bit];
    }
    for (unsigned s = 0; s < SlotsPerByte; ++s) {
        const float x = std::fabs(frame.Slots[s]);
        const unsigned bit = slots >> s & 1u;
        // No slot around can make one outlying that is not against the strongest.
        const bool data = s != StartSlot && s < FirstStopSlot;
        if (x >= plainBar[bit] && (!data || x >= outlierBar[bit]))
            continue;
        // The slot of the same bit nearest it on each side, as a dip's edge
        // may lower the level within a frame, and a dip the short cycles far
        // more than the long ones: what the slot is judged against is the
        // weaker side, never more than the usual, as a frame's noise may make
        // its neighbours lean strong. A side with none of the bit has the
        // level of its nearest slot, as the usual leanings of the two bits
        // stand to each other.
        const float usual = f.SlotMean[bit], other = f.SlotMean[bit ^ 1u];
        float sides[2] = {}, around = INFINITY;
        bool near[2] = {};
        for (unsigned o = s > OutlierReach ? s - OutlierReach : 0; o <= std::min(SlotsPerByte - 1, s + OutlierReach); ++o)
            if (o != s && (slots >> o & 1u) == bit && (o < s || !near[1])) {
                sides[o > s] = std::fabs(frame.Slots[o]);
                near[o > s] = true;
            }
        const bool flanked = near[0] && near[1];
        if (!near[0] && s > 0 && other > 0) {
            sides[0] = std::fabs(frame.Slots[s - 1]) * usual / other;
            near[0] = true;
        }
        if (!near[1] && s + 1 < SlotsPerByte && other > 0) {
            sides[1] = std::fabs(frame.Slots[s + 1]) * usual / other;
            near[1] = true;
        }
        for (unsigned side = 0; side < 2; ++side)
            if (near[side])
                around = std::min(around, sides[side]);
        const float reference = std::min(around, usual);
        doubtful |= x < std::max({noiseBar[bit], MinShare * reference, LeastShare * usual});
        // An outlier is weaker than both sides, where a level that falls or
        // rises leaves one side as weak; each side a slot of its bit, as a
        // dip's spacing loss takes the short cycles down further than the
        // long ones, which the usual leanings do not tell.
        if (data && flanked && x < outlierBar[bit])
            outlying = outlying || x < weakest[bit] * reference;
    }
    frame.Bits = slots;
    frame.Value = static_cast<std::uint8_t>(slots >> 1);
    frame.Level = static_cast<float>(rms);
    const bool framed = !(slots >> StartSlot & 1u) && (slots >> FirstStopSlot) == 3u;
    const double start = units[0].Start, end = units[UnitsPerByte - 1].End;
    frame.Start = start;
    frame.End = end;
    auto touches = [&](const std::deque<BadSpan>& spans) {
        return !spans.empty() && std::any_of(spans.begin(), spans.end(), [&](const BadSpan& span) {
            return span.Start < end && span.End > start;
        });
    };
    const bool bad = touches(f.BadSamples);
    const bool click = touches(f.Clicks);
    // A slot leans twice its level, against the frame's.
    const bool broken = (jumps && touches(f.Jumps)) || (framed && HoldsTooLong(v, shift, std::max(mean[0], mean[1]) * static_cast<float>(rms) / 2));
    if (bad)
        frame.Trouble = "bad samples";
    else if (click)
        frame.Trouble = "click";
    else if (broken)
        frame.Trouble = TimingBreak;
    else if (!framed || edgesOff)
        frame.Trouble = FramingError;
    else if (rms > LoudFrame * f.Amplitude || !follows || doubtful)
        frame.Trouble = "noise";
    else if (outlying) {
        frame.Trouble = "noise";
        frame.Outlying = true;
    }
    // However low its level, a frame that reads clean is; one that does not
    // is a dropout where the level fell away, for the frame or a slot of it.
    if (frame.Trouble != nullptr && !bad && !click && Faded(v, shift, rms, f.Amplitude))
        frame.Trouble = Dropout;
    frame.Good = frame.Trouble == nullptr;
    // A clean frame has signal; any other where it changes level strongly, or
    // where it is framed and shaped as a byte, however faint: a worn spot's
    // deep dip still holds bytes.
    frame.Signal = frame.Good || (framed && follows && rms >= FaintestByte * f.Amplitude);
    if (!frame.Signal) {
        const float strong = StrongUnit * f.Amplitude;
        unsigned changes = 0;
        for (unsigned u = 1; u < UnitsPerByte; ++u) {
            const float a = v[u - 1] - shift, b = v[u] - shift;
            changes += a * b < 0 && std::fabs(a) >= strong && std::fabs(b) >= strong;
        }
        frame.Signal = changes >= SignalChanges;
    }
    return frame;
}

// The share of the power the signal has over the span of the units from
// `first` on that their means hold: nearly all on the grid, at any level and
// in a dip, less where noise spreads each unit's samples; a grid half a unit
// off the signal's changes makes each unit the mean of two levels, which
// holds little of it. Negative where the samples are no longer kept.
double HeldShareOf(const Decoder& d, const UnitValue* units, unsigned count)
{
    double held = 0, mean = 0, spread = 0;
    for (unsigned u = 0; u < count; ++u) {
        const UnitValue& unit = units[u];
        held += static_cast<double>(unit.Value) * unit.Value * (unit.End - unit.Start);
        mean += static_cast<double>(unit.Value) * (unit.End - unit.Start);
    }
    const double start = units[0].Start, end = units[count - 1].End;
    held -= mean * mean / (end - start);
    return SignalSpread(d.Edges, start, end, spread) && spread > 0 ? held / spread : -1;
}

}  // namespace

// A frame read well below the tape's level may be one the grid reads half a
// unit off the signal's changes, after a splice, where a byte reads another's
// bits; a slot of a frame at the tape's level that leans far less than its
// bit's usual, and holds far less of its signal than the frame does, one the
// grid reads ever further off after a step in the speed. Noise spreads every
// slot's samples alike.
Frame ReadUnits(const Decoder& d, const UnitValue* units, bool jumps)
{
    const ByteFramer& f = d.Framer;
    Frame frame = DecodeFrame(f, units, jumps);
    if (!frame.Good)
        return frame;
    const bool level = frame.Level >= HeldLevel * f.Amplitude;
    auto strong = [&](unsigned s) { return std::fabs(frame.Slots[s]) >= HeldLevel * f.SlotMean[frame.Bits >> s & 1u]; };
    // At the tape's level, a frame whose every slot leans strong holds its
    // signal whatever the shares: they are worked out only where asked for,
    // as nearly every frame is such.
    if (level) {
        bool weak = false;
        for (unsigned s = 0; s < SlotsPerByte; ++s)
            weak |= !strong(s);
        if (!weak)
            return frame;
    }
    const double whole = HeldShareOf(d, units, UnitsPerByte);
    bool held = whole < 0 || level || whole >= HeldPower;
    // In a dip a deck's spacing loss leaves the short cycles weak and their
    // slots holding less: slots are weighed so only at the tape's level.
    for (unsigned s = 0; held && level && whole > 0 && s < SlotsPerByte; ++s) {
        if (strong(s))
            continue;
        const double share = HeldShareOf(d, units + s * UnitsPerBit, UnitsPerBit);
        held = share < 0 || share >= SlotHeldPower * whole;
    }
    if (!held) {
        frame.Good = false;
        frame.Trouble = FramingError;
    }
    return frame;
}

Frame ReadFrame(const Decoder& d, std::uint64_t first)
{
    // The frame's units lie in one run of the history but where it wraps round.
    UnitValue units[UnitsPerByte];
    const ByteFramer& f = d.Framer;
    const std::uint64_t at = first % UnitHistory;
    const unsigned straight = static_cast<unsigned>(std::min<std::uint64_t>(UnitsPerByte, UnitHistory - at));
    if (straight == UnitsPerByte)
        return ReadUnits(d, f.Units + at, true);
    std::copy(f.Units + at, f.Units + at + straight, units);
    std::copy(f.Units, f.Units + (UnitsPerByte - straight), units + straight);
    return ReadUnits(d, units, true);
}

// Whether a byte's start, a long half at the low level, begins here. Its
// second unit may have drooped towards zero where the signal was AC-coupled.
bool StartsAByte(const ByteFramer& f, std::uint64_t first)
{
    if (first + 1 >= f.UnitCount || first < f.SessionStart)
        return false;
    const float low = (UnitAt(f, first).Value + UnitAt(f, first + 1).Value) * static_cast<float>(f.Polarity);
    return low < -2 * StrongUnit * f.Amplitude;
}

// Whether a byte's whole start, two units low and two high, is there: the
// ringing after a tape's last byte has nothing like it, however short the
// rest of the frame is.
bool BeginsAByte(const ByteFramer& f, std::uint64_t first)
{
    if (!StartsAByte(f, first) || first + 3 >= f.UnitCount)
        return false;
    const float high = (UnitAt(f, first + 2).Value + UnitAt(f, first + 3).Value) * static_cast<float>(f.Polarity);
    return high > 2 * StrongUnit * f.Amplitude;
}

namespace {

void FollowMean(ByteFramer& f, unsigned bit, float x, float share, const float* bounds)
{
    f.SlotMean[bit] += std::clamp(x - f.SlotMean[bit], -bounds[bit], bounds[bit]) * share;
}

// The noise is how two neighbouring slots of one bit lean apart, which a
// level that falls or tilts across a worn spot's dip changes only a little:
// a dip takes the short cycles down far more than the long ones, and their
// leanings off the usual are no noise.
void FollowSpread(ByteFramer& f, unsigned bit, float a, float b, float share, const float* bounds)
{
    const float step = std::clamp(a - b, -bounds[bit], bounds[bit]);
    f.SlotVariance[bit] += (step * step / 2 - f.SlotVariance[bit]) * share;
}

}  // namespace

// Each pair of a pilot's units leans like a slot of a 1. Its noise is learnt
// from how the leanings of one pair and the next differ, which a level that
// falls or rises, as into a worn spot's dip, changes only a little: what the
// bytes after are judged against is not the noise of a falling level.
void FollowPilot(ByteFramer& f, float lean)
{
    f.SlotMean[1] += (lean - f.SlotMean[1]) * PilotStatsFollow;
    if (f.PilotLeaning > 0) {
        const float step = lean - f.PilotLeaning;
        f.SlotVariance[1] += (step * step / 2 - f.SlotVariance[1]) * PilotStatsFollow;
    }
    f.PilotLeaning = lean;
}

// The usual leanings are learnt from each slot by its leaning towards its
// bit, the noise from pairs of neighbouring slots of one bit: the start's 0
// and the stop's 1s, which every frame has, and the data slots more lightly,
// as they read, with what their neighbours put into them. Folding a reading's
// own leanings to their size makes the noise look smaller only where it is far
// too large for any bit to be trusted.
void FollowNoise(ByteFramer& f, const Frame& frame)
{
    const float bounds[2] = {LearntDeviations * std::sqrt(f.SlotVariance[0]), LearntDeviations * std::sqrt(f.SlotVariance[1])};
    // A pair's step may be as large as two slots' deviations either way.
    const float steps[2] = {bounds[0] * std::sqrt(2.0f), bounds[1] * std::sqrt(2.0f)};
    // A slot leans towards its bit by its sign times the bit's: a product, as
    // a branch on bits that come at random would often be missed.
    constexpr float Towards[2] = {-1, 1};
    float lean[SlotsPerByte];
    for (unsigned s = 0; s < SlotsPerByte; ++s)
        lean[s] = frame.Slots[s] * Towards[frame.Bits >> s & 1u];
    FollowMean(f, 0, lean[StartSlot], StartFollow, bounds);
    for (unsigned s = FirstStopSlot; s < SlotsPerByte; ++s)
        FollowMean(f, 1, lean[s], StopFollow, bounds);
    FollowSpread(f, 1, lean[FirstStopSlot], lean[FirstStopSlot + 1], StartFollow, steps);
    for (unsigned s = StartSlot + 1; s < FirstStopSlot; ++s) {
        const unsigned bit = frame.Bits >> s & 1u;
        FollowMean(f, bit, lean[s], DataFollow, bounds);
        // Each data slot with the slot before it, where that holds the same
        // bit; elsewhere with a share of nothing, which leaves the noise as
        // it was, as a branch on bits that come at random would often be missed.
        const float share = s == StartSlot + 1 ? StartFollow : DataFollow;
        const bool same = (frame.Bits >> (s - 1) & 1u) == bit;
        FollowSpread(f, bit, lean[s], lean[s - 1], share * static_cast<float>(same), steps);
    }
}

// The weakest data slots are those of frames clean but for being outliers: a
// dip's weak frames would make any slot look usual, and a frame no outlier
// may teach would never let the weakest be learnt where they are weaker.
void FollowWeakest(ByteFramer& f, const Frame& frame)
{
    // A quantile followed by steps: down where a slot leans less, up a little where more.
    for (unsigned s = StartSlot + 1; s < FirstStopSlot; ++s) {
        float& weak = f.WeakSlot[frame.Bits >> s & 1u];
        weak += std::fabs(frame.Slots[s]) < weak ? -WeakStep * (1 - WeakQuantile) : WeakStep * WeakQuantile;
    }
}

void FollowLevel(ByteFramer& f, const Frame& frame)
{
    FollowNoise(f, frame);
    FollowWeakest(f, frame);
    f.Amplitude += (frame.Level - f.Amplitude) * AmplitudeFollow;
}

// Each pair of pilot units leans like a slot of a 1; the noise is learnt from
// them until frames come, starting from a guess on the safe side, and the long
// cycles are taken to lean alike until the header shows them. A square wave's
// slot leans twice its level.
void LearnNoiseAfresh(ByteFramer& f)
{
    constexpr float Ideal = 2;
    std::fill(std::begin(f.SlotMean), std::end(f.SlotMean), Ideal);
    std::fill(std::begin(f.SlotVariance), std::end(f.SlotVariance), Ideal * Ideal / 100);
    // Until the data shows its weakest slots, none is an outlier.
    std::fill(std::begin(f.WeakSlot), std::end(f.WeakSlot), 0.0f);
    f.PilotLeaning = 0;
}
