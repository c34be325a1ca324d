// SPDX-License-Identifier: MIT
// A model of a cassette chain, tape to deck to sound card, applied to a recording of one tape
// as tpwell writes it (its square wave resampled to the output rate); one seed, one recording.
//   cassette [OPTION...] IN OUT
// On the tape (T in seconds of the tape at nominal speed):
//   --hiss SNR           hiss SNR dB below the square wave, on the tape: it dips with the signal
//   --dip T,MS,DB        spacing loss from T for MS ms (and 3 ms edges outside): DB dB on the
//                        short cycles (1333 Hz), half as many on the long ones
//   --print SECONDS,DB   print-through: the tape's last SECONDS again, DB dB down, after its end
//                        (the tape and its hiss run on for SECONDS + 1)
// The deck:
//   --speed F            playback speed (0.95 plays 5 % slow);  --step T,PCT  PCT % more from T
//   --wow W,F            wow of depth W (a fraction) over 2 s, flutter of depth F at 8 Hz
//   --eq TILT[,HP,LP,Q]  replay equalisation: long cycles TILT dB above the short ones, a
//                        high-pass at HP Hz (100), a low-pass at LP Hz (5000) ringing with Q (1.5)
//   --worn               seeded: a dip every 2-5 s (6-20 dB, 5-60 ms), hiss 35 dB down (unless
//                        --hiss), equalisation with 2-5 dB of tilt either way, wow and flutter
// The sound card (T in seconds of the recording before any cut):
//   --level DBFS (-6), the square wave's peak;  --noise SNR, white noise SNR dB below it
//   --click T,AMP[,N]    AMP of full scale added to N samples (1) from T
//   --splice T,MS, --drop T,N, --replay T,N: MS ms cut out, N samples lost, the N before T again
// And --rate HZ (44100), --float (32-bit float samples, else 16-bit), --seed N (1), and
//   --bytes   each frame's offset, start (s), level and SNR (dB, in 300-3000 Hz) and margin (see
//             PrintFrames) on standard output
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ErrorText = const char*;
using Samples = std::vector<float>;

enum { Done = 0, Failed = 2 };

constexpr double Pi = 3.14159265358979323846;
constexpr double UnitSeconds = 375e-6;
constexpr double ShortHertz = 1 / (2 * UnitSeconds);
// tpwell's layout in units: the header block's 16 frames after the first
// pilot, the body's first frame after the gap and the second pilot.
constexpr double HeaderUnits = 20480;
constexpr double BodyUnits = 30400;
constexpr int FrameUnits = 44;
constexpr int SlotUnits = 4;
constexpr int HeaderFrames = 16;
constexpr int SignatureBytes = 9;
constexpr double DipEdgeSeconds = 0.003;
// The spacing loss's kernel is cut where what it leaves out is some 1.6 % of it.
constexpr double KernelWidths = 40;
constexpr double DbPerNeper = 8.685889638;

struct Dip {
    double at, seconds, db;
};
struct Edit {
    char kind;  // 'c'lick, 's'plice, 'd'rop, 'r'eplay
    double at, amount, count;
};
struct Options {
    double rate = 44100, level = -6, speed = 1, hiss = -1, noise = -1, printSeconds = 0, printDb = 0;
    double wow = 0, flutter = 0, wowSeconds = 2, flutterHertz = 8, wowPhase = 0, flutterPhase = 0;
    double tilt = 0, highPass = 100, lowPass = 5000, q = 1.5;
    bool eq = false, worn = false, floats = false, bytes = false;
    unsigned long seed = 1;
    std::vector<Dip> dips;
    std::vector<std::pair<double, double>> steps;  // from tape seconds, the speed times this
    std::vector<Edit> edits;
};

// splitmix64 and Box-Muller: the same numbers on every machine.
struct Random {
    std::uint64_t state;
};
double Uniform(Random& r)
{
    std::uint64_t z = (r.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
}
double Between(Random& r, double low, double high)
{
    return low + (high - low) * Uniform(r);
}
double Gauss(Random& r)
{
    const double u = 1 - Uniform(r);
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * Pi * Uniform(r));
}
double Gain(double db)
{
    return std::pow(10.0, db / 20);
}

// A second-order section, a0 taken out: the cookbook's, by the bilinear transform.
struct Biquad {
    double b0, b1, b2, a1, a2;
};
Biquad LowPass(double f, double q, double rate)
{
    const double w = 2 * Pi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q);
    return {(1 - c) / 2 / (1 + a), (1 - c) / (1 + a), (1 - c) / 2 / (1 + a), -2 * c / (1 + a), (1 - a) / (1 + a)};
}
Biquad HighPass(double f, double rate)
{
    const double k = std::tan(Pi * f / rate);
    return {1 / (1 + k), -1 / (1 + k), 0, (k - 1) / (k + 1), 0};
}
Biquad HighShelf(double f, double db, double rate)
{
    const double a = std::pow(10.0, db / 40), w = 2 * Pi * f / rate, c = std::cos(w);
    const double s = std::sin(w) * std::sqrt(2 * a), a0 = (a + 1) - (a - 1) * c + s;
    return {a * ((a + 1) + (a - 1) * c + s) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0, a * ((a + 1) + (a - 1) * c - s) / a0,
            2 * ((a - 1) - (a + 1) * c) / a0, ((a + 1) - (a - 1) * c - s) / a0};
}
double ResponseDb(const Biquad& f, double hertz, double rate)
{
    const std::complex<double> z = std::polar(1.0, -2 * Pi * hertz / rate);
    return 20 * std::log10(std::abs((f.b0 + f.b1 * z + f.b2 * z * z) / (1.0 + f.a1 * z + f.a2 * z * z)));
}
void Filter(Samples& x, const Biquad& f)
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : x) {
        const double y = f.b0 * v + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1, x1 = v, y2 = y1, y1 = y;
        v = static_cast<float>(y);
    }
}

// A shelf between the two cycles, its gain found by halving until the long
// cycles stand TILT dB above the short ones.
Biquad Tilt(double tilt, double rate)
{
    double low = -30, high = 30;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        const Biquad f = HighShelf(ShortHertz / std::sqrt(2.0), mid, rate);
        (ResponseDb(f, ShortHertz / 2, rate) - ResponseDb(f, ShortHertz, rate) > tilt ? low : high) = mid;
    }
    return HighShelf(ShortHertz / std::sqrt(2.0), (low + high) / 2, rate);
}

// The square wave from -1 to 1 at the output rate, each sample the mean of
// the input over its span, so that edges fall between samples where they fall.
Samples Resampled(const Samples& in, double inRate, double outRate)
{
    const float low = *std::min_element(in.begin(), in.end()), high = std::max(*std::max_element(in.begin(), in.end()), low + 1e-6f);
    std::vector<double> sum(in.size() + 1, 0.0);
    for (std::size_t i = 0; i < in.size(); ++i)
        sum[i + 1] = sum[i] + (2.0 * in[i] - low - high) / (high - low);
    const auto integral = [&](double x) {
        const std::size_t i = std::min(static_cast<std::size_t>(x), in.size() - 1);
        return sum[i] + (x - static_cast<double>(i)) * (sum[i + 1] - sum[i]);
    };
    const double step = inRate / outRate;
    Samples out(static_cast<std::size_t>(static_cast<double>(in.size()) / step));
    for (std::size_t j = 0; j < out.size(); ++j)
        out[j] = static_cast<float>((integral(static_cast<double>(j + 1) * step) - integral(static_cast<double>(j) * step)) / step);
    return out;
}

// Spacing loss lowers each frequency by a number of dB that grows in step
// with it, exp(-a f): a zero-phase Cauchy kernel, wider as the dip deepens
// (to DB over its raised-cosine edges). Dips that overlap, the later wins.
void SpacingLoss(Samples& x, const std::vector<Dip>& dips, double rate)
{
    const Samples in = x;
    const long n = static_cast<long>(x.size());
    for (const Dip& d : dips) {
        const double from = d.at - DipEdgeSeconds, to = d.at + d.seconds + DipEdgeSeconds;
        for (long i = std::max(0L, std::lround(from * rate)); i < std::min(n, std::lround(to * rate)); ++i) {
            const double t = static_cast<double>(i) / rate, edge = std::clamp(std::min(t - from, to - t) / DipEdgeSeconds, 0.0, 1.0);
            const double width = d.db * (1 - std::cos(Pi * edge)) / 2 / DbPerNeper / ShortHertz / (2 * Pi) * rate;
            const long reach = static_cast<long>(std::ceil(KernelWidths * width)) + 1;
            double sum = 0, weights = 0;
            for (long k = -reach; k <= reach; ++k) {
                const double w = 1 / (width * width + static_cast<double>(k * k) + 1e-9);
                sum += w * in[static_cast<std::size_t>(std::clamp(i - k, 0L, n - 1))];
                weights += w;
            }
            x[static_cast<std::size_t>(i)] = static_cast<float>(sum / weights);
        }
    }
}

// Playback: where on the tape (in tape samples) each output sample is read.
std::vector<double> Positions(const Options& o, std::size_t tapeSize)
{
    std::vector<double> at;
    double p = 0;
    for (std::size_t i = 0; p < static_cast<double>(tapeSize - 1); ++i) {
        at.push_back(p);
        const double t = static_cast<double>(i) / o.rate;
        double speed = o.speed * (1 + o.wow * std::sin(2 * Pi * t / o.wowSeconds + o.wowPhase) +
                                  o.flutter * std::sin(2 * Pi * o.flutterHertz * t + o.flutterPhase));
        for (const auto& step : o.steps)
            speed *= p >= step.first * o.rate ? step.second : 1;
        p += speed;
    }
    return at;
}

// Played back: read at those places, then the deck's replay equalisation.
Samples Played(const Samples& tape, const std::vector<double>& at, const Options& o)
{
    Samples out(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(at[i]);
        out[i] = static_cast<float>(tape[j] + (tape[j + 1] - tape[j]) * (at[i] - static_cast<double>(j)));
    }
    if (o.eq) {
        Filter(out, HighPass(o.highPass, o.rate));
        Filter(out, Tilt(o.tilt, o.rate));
        Filter(out, LowPass(o.lowPass, o.q, o.rate));
    }
    return out;
}

void WornDeck(Options& o)
{
    Random r{o.seed * 3u + 1};
    for (double t = Between(r, 0.5, 3); t < 600; t += Between(r, 2, 5))
        o.dips.push_back({t, Between(r, 0.005, 0.060), Between(r, 6, 20)});
    o.hiss = o.hiss < 0 ? 35 : o.hiss;
    o.eq = true;
    o.tilt = Between(r, 2, 5) * (Uniform(r) < 0.5 ? -1 : 1);
    o.highPass = Between(r, 60, 150), o.lowPass = Between(r, 3500, 6000), o.q = Between(r, 0.9, 1.8);
    o.wow = Between(r, 0.003, 0.012), o.wowSeconds = Between(r, 1.5, 3), o.wowPhase = Between(r, 0, 2 * Pi);
    o.flutter = Between(r, 0.001, 0.003), o.flutterHertz = Between(r, 6, 12), o.flutterPhase = Between(r, 0, 2 * Pi);
}

std::vector<double> Sums(const Samples& x)
{
    std::vector<double> sum(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        sum[i + 1] = sum[i] + x[i];
    return sum;
}
// The mean over output samples [from, to), from Sums.
double Mean(const std::vector<double>& sum, std::size_t from, std::size_t to)
{
    return to > from ? (sum[to] - sum[from]) / static_cast<double>(to - from) : 0;
}

// The frames of a tape as tpwell lays it out, in the signal and the noise as
// played apart, before the sound card. A slot's lean is taken along the
// difference of the mean 1 and mean 0 slots of its frame and the two frames
// on either side, less what the two share: what a reader given the true
// timing that learns its references locally would read, at any level. The
// margin is a frame's weakest slot's lean over the spread of the same lean
// in the noise: Gaussian noise flips a slot of margin 4 with odds e^-10.
void PrintFrames(const Samples& clean, double inRate, Samples s, Samples n, const std::vector<double>& at, const Options& o)
{
    constexpr long Slots = FrameUnits / SlotUnits, Around = 2;
    const long frames = std::lround((static_cast<double>(clean.size()) / inRate / UnitSeconds - BodyUnits) / FrameUnits) + HeaderFrames;
    for (Samples* x : {&s, &n}) {
        Filter(*x, HighPass(300, o.rate));
        Filter(*x, LowPass(3000, std::sqrt(0.5), o.rate));
    }
    const std::vector<double> ss = Sums(s), ns = Sums(n);
    // The output sample that reads the tape at this many units.
    const auto sample = [&](double unit) {
        return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), unit * UnitSeconds * o.rate) - at.begin());
    };
    const auto first = [](long f) { return f < HeaderFrames ? HeaderUnits + FrameUnits * f : BodyUnits + FrameUnits * (f - HeaderFrames); };
    const float middle = (*std::max_element(clean.begin(), clean.end()) + *std::min_element(clean.begin(), clean.end())) / 2;
    // Each slot's unit means, then whether it holds a 1.
    std::vector<double> slots(static_cast<std::size_t>(std::max(0L, frames * Slots * (SlotUnits + 1))));
    for (long k = 0; k < frames * Slots; ++k) {
        const double u = first(k / Slots) + SlotUnits * (k % Slots);
        double* slot = &slots[static_cast<std::size_t>(k * (SlotUnits + 1))];
        for (int j = 0; j < SlotUnits; ++j)
            slot[j] = Mean(ss, sample(u + j), sample(u + j + 1));
        slot[SlotUnits] = clean[std::min(clean.size() - 1, static_cast<std::size_t>((u + 1.5) * UnitSeconds * inRate))] > middle;
    }
    std::puts("# frame offset start_s level_db snr_db margin");
    for (long f = 0; f < frames; ++f) {
        const std::size_t a = sample(first(f)), b = std::min(sample(first(f) + FrameUnits), at.size());
        if (b <= a + 2)
            break;
        double sum[2][SlotUnits] = {}, count[2] = {}, d[SlotUnits], m[SlotUnits], dm = 0, mm = 0, dd = 0;
        const long section = f < HeaderFrames ? 0 : HeaderFrames, end = f < HeaderFrames ? HeaderFrames : frames;
        for (long k = std::max(f - Around, section) * Slots; k < std::min(f + Around + 1, end) * Slots; ++k) {
            const double* slot = &slots[static_cast<std::size_t>(k * (SlotUnits + 1))];
            count[slot[SlotUnits] > 0] += 1;
            for (int j = 0; j < SlotUnits; ++j)
                sum[slot[SlotUnits] > 0][j] += slot[j];
        }
        for (int j = 0; j < SlotUnits; ++j) {
            d[j] = sum[1][j] / count[1] - sum[0][j] / count[0], m[j] = (sum[1][j] / count[1] + sum[0][j] / count[0]) / 2;
            dm += d[j] * m[j], mm += m[j] * m[j];
        }
        for (int j = 0; j < SlotUnits; ++j)
            d[j] -= dm / mm * m[j], dd += d[j] * d[j];
        // The same lean in the noise alone, at every start within the frame.
        const std::size_t unit = std::max<std::size_t>(1, sample(first(f) + 1) - a);
        double spread = 0, shifts = 0, margin = 1e9, sp = 0, np = 0;
        for (std::size_t i = a; i < b && i + SlotUnits * unit <= at.size(); ++i, ++shifts) {
            double lean = 0;
            for (std::size_t j = 0; j < SlotUnits; ++j)
                lean += d[j] * Mean(ns, i + j * unit, i + (j + 1) * unit);
            spread += lean * lean;
        }
        spread = std::sqrt(spread / std::max(shifts, 1.0)) + 1e-12 * std::sqrt(dd);
        for (long k = f * Slots; k < (f + 1) * Slots; ++k) {
            const double* slot = &slots[static_cast<std::size_t>(k * (SlotUnits + 1))];
            double lean = 0;
            for (int j = 0; j < SlotUnits; ++j)
                lean += d[j] * slot[j];
            margin = std::min(margin, (slot[SlotUnits] > 0 ? lean : -lean) / spread);
        }
        for (std::size_t i = a; i < b; ++i)
            sp += double(s[i]) * s[i], np += double(n[i]) * n[i];
        std::printf("%ld %ld %.6f %.1f %.1f %.1f\n", f, std::max<long>(f, SignatureBytes), static_cast<double>(a) / o.rate,
                    10 * std::log10(sp / static_cast<double>(b - a) / (Gain(o.level) * Gain(o.level)) + 1e-30),
                    10 * std::log10(sp / (np + 1e-30)), margin);
    }
}

ErrorText Read(const char* path, Samples& samples, double& rate)
{
    SF_INFO info{};
    SNDFILE* in = sf_open(path, SFM_READ, &info);
    if (!in)
        return "cannot open the recording";
    const std::size_t frames = static_cast<std::size_t>(info.frames), channels = static_cast<std::size_t>(info.channels);
    samples.assign(frames * channels, 0.0f);
    const bool read = sf_readf_float(in, samples.data(), info.frames) == info.frames && frames > 1;
    sf_close(in);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = samples[i * channels];
    samples.resize(frames);
    rate = info.samplerate;
    return read ? nullptr : "cannot read the recording";
}

ErrorText Write(const char* path, const Samples& x, const Options& o)
{
    SF_INFO info{0, static_cast<int>(o.rate), 1, SF_FORMAT_WAV | (o.floats ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16), 0, 0};
    SNDFILE* out = sf_open(path, SFM_WRITE, &info);
    if (!out)
        return "cannot create the output";
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const bool written = sf_writef_float(out, x.data(), static_cast<sf_count_t>(x.size())) == static_cast<sf_count_t>(x.size());
    if (sf_close(out) != 0 || !written)
        return "cannot write the output";
    return nullptr;
}

// The sound card's faults, the latest first so that each time is the recording's own.
void Capture(Samples& x, std::vector<Edit> edits, double rate)
{
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    for (const Edit& e : edits) {
        const std::size_t at = std::min(x.size(), static_cast<std::size_t>(std::lround(e.at * rate)));
        const std::size_t n = static_cast<std::size_t>(std::lround(e.kind == 's' ? e.amount / 1000 * rate : e.amount));
        const auto place = [&](std::size_t i) { return x.begin() + static_cast<long>(std::min(i, x.size())); };
        if (e.kind == 'c') {
            for (std::size_t i = at; i < std::min(x.size(), at + static_cast<std::size_t>(std::max(1.0, e.count))); ++i)
                x[i] += static_cast<float>(e.amount);
        } else if (e.kind == 'r') {
            const Samples again(place(at - std::min(n, at)), place(at));
            x.insert(place(at), again.begin(), again.end());
        } else {
            x.erase(place(at), place(at + n));
        }
    }
}

ErrorText Run(Options& o, const char* inPath, const char* outPath)
{
    Samples clean;
    double inRate = 0;
    if (ErrorText error = Read(inPath, clean, inRate))
        return error;
    if (o.worn)
        WornDeck(o);
    // On the tape: the signal, print-through after it, and hiss over it all.
    Samples tape[2] = {Resampled(clean, inRate, o.rate), {}};
    const std::size_t end = tape[0].size();
    tape[0].resize(end + static_cast<std::size_t>((o.printSeconds > 0 ? o.printSeconds + 1 : 0) * o.rate) + 2, 0.0f);
    const std::size_t echo = std::min({end, static_cast<std::size_t>(o.printSeconds * o.rate), tape[0].size() - end});
    for (std::size_t i = 0; i < echo; ++i)
        tape[0][end + i] += static_cast<float>(Gain(-o.printDb)) * tape[0][end - echo + i];
    tape[1].assign(tape[0].size(), 0.0f);
    Random hiss{o.seed * 3u + 2}, noise{o.seed * 3u + 3};
    for (auto& v : tape[1])
        v = o.hiss >= 0 ? static_cast<float>(Gain(-o.hiss) * Gauss(hiss)) : 0.0f;
    // The deck plays the signal and the noise apart, for the frames' report.
    const std::vector<double> at = Positions(o, tape[0].size());
    Samples parts[2];
    for (int k = 0; k < 2; ++k) {
        SpacingLoss(tape[k], o.dips, o.rate);
        parts[k] = Played(tape[k], at, o);
        for (auto& v : parts[k])
            v = static_cast<float>(v * Gain(o.level) + (k == 1 && o.noise >= 0 ? Gain(o.level - o.noise) * Gauss(noise) : 0));
    }
    if (o.bytes)
        PrintFrames(clean, inRate, parts[0], parts[1], at, o);
    for (std::size_t i = 0; i < parts[0].size(); ++i)
        parts[0][i] += parts[1][i];
    Capture(parts[0], o.edits, o.rate);
    return Write(outPath, parts[0], o);
}

// One to four numbers separated by commas; how many, or -1.
int Numbers(const char* text, double* v)
{
    for (int n = 0; n < 4; ++n) {
        char* end = nullptr;
        v[n] = std::strtod(text, &end);
        if (end == text || (*end && *end != ','))
            return -1;
        if (!*end)
            return n + 1;
        text = end + 1;
    }
    return -1;
}

// The options into o; the input's and the output's names are the last two.
ErrorText Parse(int argc, char** argv, Options& o)
{
    int i = 1;
    for (; i < argc - 2; ++i) {
        const std::string name = argv[i];
        if (name == "--float" || name == "--worn" || name == "--bytes") {
            (name == "--float" ? o.floats : name == "--worn" ? o.worn : o.bytes) = true;
            continue;
        }
        double v[4];
        const int n = Numbers(argv[++i], v);
        const bool one = n == 1, two = n == 2, four = n == 4;
        if (name == "--rate" && one && v[0] >= 8000)
            o.rate = v[0];
        else if (name == "--seed" && one && v[0] >= 0)
            o.seed = static_cast<unsigned long>(v[0]);
        else if ((name == "--level" || name == "--hiss" || name == "--noise") && one)
            (name == "--level" ? o.level : name == "--hiss" ? o.hiss : o.noise) = v[0];
        else if (name == "--speed" && one && v[0] > 0)
            o.speed = v[0];
        else if (name == "--dip" && n == 3)
            o.dips.push_back({v[0], v[1] / 1000, v[2]});
        else if (name == "--print" && two)
            o.printSeconds = v[0], o.printDb = v[1];
        else if (name == "--step" && two && v[1] > -100)
            o.steps.emplace_back(v[0], 1 + v[1] / 100);
        else if (name == "--wow" && two)
            o.wow = v[0], o.flutter = v[1];
        else if (name == "--eq" && (one || four))
            o.eq = true, o.tilt = v[0], o.highPass = four ? v[1] : 100, o.lowPass = four ? v[2] : 5000, o.q = four ? v[3] : 1.5;
        else if (name == "--click" && (two || n == 3))
            o.edits.push_back({'c', v[0], v[1], n == 3 ? v[2] : 1});
        else if ((name == "--splice" || name == "--drop" || name == "--replay") && two && v[1] >= 0)
            o.edits.push_back({name[2], v[0], v[1], 0});
        else
            return "an option unknown, or not with its numbers";
    }
    return i == argc - 2 ? nullptr : "usage: cassette [OPTION...] IN OUT (the options are in its source's head)";
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    ErrorText error = Parse(argc, argv, o);
    if (!error)
        error = Run(o, argv[argc - 2], argv[argc - 1]);
    if (error) {
        std::fprintf(stderr, "cassette: %s\n", error);
        return Failed;
    }
    return Done;
}
