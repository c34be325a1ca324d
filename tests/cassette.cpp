// SPDX-License-Identifier: MIT
// A model of a cassette chain, tape to deck to sound card, applied to a
// recording of one tape as tpwell writes it (any rate; its square wave is
// resampled to the output rate). Deterministic for a given seed.
//   cassette [OPTION...] IN OUT
// On the tape (T in seconds of the tape at nominal speed):
//   --hiss SNR           hiss SNR dB below the square wave, on the tape: it dips with the signal
//   --dip T,MS,DB        spacing loss from T for MS ms (3 ms edges on either side): DB dB on
//                        the short cycles (1333 Hz), half as many on the long ones
//   --print SECONDS,DB   print-through: the tape's last SECONDS come back DB dB down after its end
//   --tail SECONDS       the tape runs on this long after its signal (print-through's SECONDS + 1)
// The deck:
//   --speed F            playback speed (1 nominal; 0.95 plays 5 % slow)
//   --step T,PCT         the speed changes by PCT % from T on (a capstan slip)
//   --wow W,F[,S,HZ]     wow of depth W (a fraction) over S seconds (2), flutter F at HZ (8)
//   --eq TILT[,HP,LP,Q]  replay equalisation: long cycles TILT dB above the short ones, a
//                        high-pass at HP Hz (100), a low-pass at LP Hz (5000) ringing with Q (1.5)
//   --worn               a worn deck, seeded: a dip every 2-5 s (6-20 dB, 5-60 ms), hiss 35 dB
//                        down, equalisation with 2-5 dB of tilt either way, wow and flutter
// The capture (T in seconds of the recording, before any cut):
//   --level DBFS         the square wave's peak (-6)
//   --noise SNR          white noise of the sound card, SNR dB below the square wave
//   --click T,AMP[,N]    AMP of full scale added to N samples (1) from T
//   --splice T,MS        MS ms cut out at T
//   --drop T,N           N samples missing at T
//   --replay T,N         the N samples before T given again at T
// And --rate HZ (44100), --float (32-bit float samples; 16-bit otherwise), --seed N (1), and
//   --bytes              each frame on standard output: its offset, start (s), level and SNR (dB,
//                        in 300-3000 Hz), and margin: its weakest slot's lean (second unit less
//                        third, by its bit) over the spread of the same measure on the noise
//                        around it; Gaussian noise flips a slot of margin 4 with odds e^-10
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ErrorText = const char*;
using Samples = std::vector<float>;

enum { Done = 0, Failed = 2 };

constexpr double Pi = 3.14159265358979323846;
constexpr double UnitSeconds = 375e-6;
constexpr double ShortHertz = 1 / (2 * UnitSeconds);
// tpwell's layout in units: the header block after the first pilot, the
// body's first frame after the gap and the second pilot; 44 units a frame.
constexpr double HeaderUnits = 20480;
constexpr double BodyUnits = 30400;
constexpr int FrameUnits = 44;
constexpr int HeaderFrames = 16;
constexpr int SignatureBytes = 9;
constexpr double DipEdgeSeconds = 0.003;
// The spacing loss's kernel is cut where what it leaves out is some 1.6 % of it.
constexpr double KernelWidths = 40;
constexpr double NepersPerDb = 1 / 8.685889638;

struct Dip {
    double at, seconds, db;
};
struct Edit {
    char kind;  // 's'plice, 'd'rop, 'r'eplay, 'c'lick
    double at, amount, count;
};
struct Options {
    double rate = 44100, level = -6, speed = 1, hiss = -1, noise = -1, tail = -1;
    double printSeconds = 0, printDb = 0;
    double wow = 0, flutter = 0, wowSeconds = 2, flutterHertz = 8, wowPhase = 0, flutterPhase = 0;
    bool eq = false, worn = false, floats = false, bytes = false;
    double tilt = 0, highPass = 100, lowPass = 5000, q = 1.5;
    unsigned long seed = 1;
    std::vector<Dip> dips;
    std::vector<std::pair<double, double>> steps;  // tape seconds, factor
    std::vector<Edit> edits;
};

// splitmix64, and Box-Muller: the same numbers on every machine.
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
Random Stream(unsigned long seed, std::uint64_t salt)
{
    return Random{static_cast<std::uint64_t>(seed) * 0x2545F4914F6CDD1Dull + salt};
}

double Gain(double db)
{
    return std::pow(10.0, db / 20);
}

// A second-order section, a0 taken out.
struct Biquad {
    double b0, b1, b2, a1, a2;
};
Biquad Normalised(double b0, double b1, double b2, double a0, double a1, double a2)
{
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}
// The cookbook's sections (bilinear transform), at frequency f of rate.
Biquad LowPass(double f, double q, double rate)
{
    const double w = 2 * Pi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + a, -2 * c, 1 - a);
}
Biquad HighPass(double f, double q, double rate)
{
    const double w = 2 * Pi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + a, -2 * c, 1 - a);
}
Biquad FirstHighPass(double f, double rate)
{
    const double k = std::tan(Pi * f / rate);
    return {1 / (1 + k), -1 / (1 + k), 0, (k - 1) / (k + 1), 0};
}
Biquad HighShelf(double f, double db, double rate)
{
    const double a = std::pow(10.0, db / 40), w = 2 * Pi * f / rate, c = std::cos(w);
    const double s = std::sin(w) / 2 * std::sqrt(2.0) * 2 * std::sqrt(a);
    return Normalised(a * ((a + 1) + (a - 1) * c + s), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - s),
                      (a + 1) - (a - 1) * c + s, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - s);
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

// A shelf around the two cycles' geometric mean, its gain found by halving
// until the long cycles stand TILT dB above the short ones.
Biquad Tilt(double tilt, double rate)
{
    const double centre = ShortHertz / std::sqrt(2.0);
    double low = -30, high = 30;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        const Biquad f = HighShelf(centre, mid, rate);
        const double got = ResponseDb(f, ShortHertz / 2, rate) - ResponseDb(f, ShortHertz, rate);
        (got > tilt ? low : high) = mid;
    }
    return HighShelf(centre, (low + high) / 2, rate);
}

// The square wave from -1 to 1 at the output rate, each sample the mean of
// the input over its span, so that edges fall between samples where they fall.
Samples Resampled(const Samples& in, double inRate, double outRate)
{
    float low = *std::min_element(in.begin(), in.end()), high = *std::max_element(in.begin(), in.end());
    if (high <= low)
        high = low + 1;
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
// with it, exp(-a f): a zero-phase Cauchy kernel, made wider as the dip deepens.
void SpacingLoss(Samples& x, const std::vector<double>& depth, double rate)
{
    const Samples in = x;
    const long n = static_cast<long>(x.size());
    for (long i = 0; i < n; ++i) {
        if (depth[static_cast<std::size_t>(i)] < 0.01)
            continue;
        const double a = depth[static_cast<std::size_t>(i)] * NepersPerDb / ShortHertz;
        const double width = a / (2 * Pi) * rate;
        const long reach = static_cast<long>(std::ceil(KernelWidths * width)) + 1;
        double sum = 0, weights = 0;
        for (long k = -reach; k <= reach; ++k) {
            const double w = 1 / (width * width + static_cast<double>(k * k));
            sum += w * in[static_cast<std::size_t>(std::clamp(i - k, 0L, n - 1))];
            weights += w;
        }
        x[static_cast<std::size_t>(i)] = static_cast<float>(sum / weights);
    }
}

// Each dip's depth over the tape, with raised-cosine edges.
std::vector<double> DipDepths(const std::vector<Dip>& dips, std::size_t size, double rate)
{
    std::vector<double> depth(size, 0.0);
    for (const Dip& d : dips) {
        const double from = d.at - DipEdgeSeconds, to = d.at + d.seconds + DipEdgeSeconds;
        const std::size_t last = std::min(size, static_cast<std::size_t>(std::max(0.0, to * rate)));
        for (std::size_t i = static_cast<std::size_t>(std::max(0.0, from * rate)); i < last; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double edge = std::clamp(std::min(t - from, to - t) / DipEdgeSeconds, 0.0, 1.0);
            depth[i] = std::max(depth[i], d.db * (1 - std::cos(Pi * edge)) / 2);
        }
    }
    return depth;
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
            if (p >= step.first * o.rate)
                speed *= step.second;
        p += speed;
    }
    return at;
}

Samples Played(const Samples& tape, const std::vector<double>& at)
{
    Samples out(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(at[i]);
        const double w = at[i] - static_cast<double>(j);
        out[i] = static_cast<float>(tape[j] + (tape[j + 1] - tape[j]) * w);
    }
    return out;
}

void ReplayChain(Samples& x, const Options& o)
{
    if (!o.eq)
        return;
    Filter(x, FirstHighPass(o.highPass, o.rate));
    Filter(x, Tilt(o.tilt, o.rate));
    Filter(x, LowPass(o.lowPass, o.q, o.rate));
}

void WornDeck(Options& o)
{
    Random r = Stream(o.seed, 1);
    for (double t = Between(r, 0.5, 3); t < 600; t += Between(r, 2, 5))
        o.dips.push_back({t, Between(r, 0.005, 0.060), Between(r, 6, 20)});
    if (o.hiss < 0)
        o.hiss = 35;
    o.eq = true;
    o.tilt = Between(r, 2, 5) * (Uniform(r) < 0.5 ? -1 : 1);
    o.highPass = Between(r, 60, 150);
    o.lowPass = Between(r, 3500, 6000);
    o.q = Between(r, 0.9, 1.8);
    o.wow = Between(r, 0.003, 0.012);
    o.wowSeconds = Between(r, 1.5, 3);
    o.flutter = Between(r, 0.001, 0.003);
    o.flutterHertz = Between(r, 6, 12);
    o.wowPhase = Between(r, 0, 2 * Pi);
    o.flutterPhase = Between(r, 0, 2 * Pi);
}

// Mean of x over output samples [from, to).
double Mean(const std::vector<double>& sum, std::size_t from, std::size_t to)
{
    return to > from ? (sum[to] - sum[from]) / static_cast<double>(to - from) : 0;
}
std::vector<double> Sums(const Samples& x)
{
    std::vector<double> sum(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        sum[i + 1] = sum[i] + x[i];
    return sum;
}

// A slot's four unit means, and the bit it holds.
struct Slot {
    double unit[4];
    bool one;
};
double Dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// The frames of a tape as tpwell lays it out, read in the signal and the
// noise as played apart, before anything the capture adds. A slot leans
// along the difference of the mean 1 and mean 0 slots of its frame and the
// two frames on either side, less what they share: a reader given the true
// timing that learns its references locally and reads at any level.
void PrintFrames(const Samples& clean, double inRate, const Samples& signal, const Samples& noise,
                 const std::vector<double>& at, const Options& o, double amplitude)
{
    constexpr int Slots = FrameUnits / 4, Around = 2;
    const double units = static_cast<double>(clean.size()) / inRate / UnitSeconds;
    const long frames = std::lround((units - BodyUnits) / FrameUnits) + HeaderFrames;
    if (frames < HeaderFrames) {
        std::puts("# not a tape as tpwell lays it out");
        return;
    }
    Samples s = signal, n = noise;
    for (Samples* x : {&s, &n}) {
        Filter(*x, HighPass(300, std::sqrt(0.5), o.rate));
        Filter(*x, LowPass(3000, std::sqrt(0.5), o.rate));
    }
    const std::vector<double> ss = Sums(s), ns = Sums(n);
    // The output sample that reads the tape at this many units.
    const auto sample = [&](double unit) {
        const double p = (unit * UnitSeconds) * o.rate;
        return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), p) - at.begin());
    };
    const float middle = (*std::max_element(clean.begin(), clean.end()) + *std::min_element(clean.begin(), clean.end())) / 2;
    const auto first = [&](long f) {
        return f < HeaderFrames ? HeaderUnits + FrameUnits * f : BodyUnits + FrameUnits * (f - HeaderFrames);
    };
    std::vector<Slot> slots(static_cast<std::size_t>(frames * Slots));
    for (long f = 0; f < frames; ++f)
        for (int k = 0; k < Slots; ++k) {
            Slot& slot = slots[static_cast<std::size_t>(f * Slots + k)];
            const double u = first(f) + 4 * k;
            for (int j = 0; j < 4; ++j)
                slot.unit[j] = Mean(ss, sample(u + j), sample(u + j + 1));
            slot.one = clean[std::min(clean.size() - 1, static_cast<std::size_t>((u + 1.5) * UnitSeconds * inRate))] > middle;
        }
    std::puts("# frame offset start_s level_db snr_db margin");
    for (long f = 0; f < frames; ++f) {
        const std::size_t a = sample(first(f)), b = std::min(sample(first(f) + FrameUnits), at.size());
        if (b <= a + 2)
            break;
        double reference[2][4] = {}, count[2] = {}, d[4], m[4];
        const long from = std::max(f - Around, f < HeaderFrames ? 0L : long{HeaderFrames});
        for (long g = from; g <= std::min(f + Around, (f < HeaderFrames ? HeaderFrames : frames) - 1); ++g)
            for (int k = 0; k < Slots; ++k) {
                const Slot& slot = slots[static_cast<std::size_t>(g * Slots + k)];
                count[slot.one] += 1;
                for (int j = 0; j < 4; ++j)
                    reference[slot.one][j] += slot.unit[j];
            }
        for (int j = 0; j < 4; ++j) {
            const double one = reference[1][j] / count[1], zero = reference[0][j] / count[0];
            d[j] = one - zero, m[j] = (one + zero) / 2;
        }
        // What the two have in common taken out, the lean holds at any level.
        const double common = Dot(d, m) / Dot(m, m);
        for (int j = 0; j < 4; ++j)
            d[j] -= common * m[j];
        const double size = std::sqrt(Dot(d, d));
        for (double& v : d)
            v /= size;
        // The same lean of the noise alone, at every start within the frame.
        const std::size_t unit = std::max<std::size_t>(1, sample(first(f) + 1) - a);
        double spread = 0, sp = 0, np = 0, margin = 1e9, shifts = 0;
        for (std::size_t i = a; i < b && i + 4 * unit <= at.size(); ++i, ++shifts) {
            const double x[4] = {Mean(ns, i, i + unit), Mean(ns, i + unit, i + 2 * unit), Mean(ns, i + 2 * unit, i + 3 * unit),
                                 Mean(ns, i + 3 * unit, i + 4 * unit)};
            spread += Dot(x, d) * Dot(x, d);
        }
        spread = std::sqrt(spread / std::max(shifts, 1.0)) + 1e-12;
        for (int k = 0; k < Slots; ++k) {
            const Slot& slot = slots[static_cast<std::size_t>(f * Slots + k)];
            margin = std::min(margin, (slot.one ? 1 : -1) * Dot(slot.unit, d) / spread);
        }
        for (std::size_t i = a; i < b; ++i)
            sp += double(s[i]) * s[i], np += double(n[i]) * n[i];
        std::printf("%ld %ld %.6f %.1f %.1f %.1f\n", f, std::max<long>(f, SignatureBytes), static_cast<double>(a) / o.rate,
                    10 * std::log10(sp / static_cast<double>(b - a) / (amplitude * amplitude) + 1e-30),
                    10 * std::log10(sp / (np + 1e-30)), margin);
    }
}

ErrorText Read(const char* path, Samples& samples, double& rate)
{
    SF_INFO info{};
    SNDFILE* in = sf_open(path, SFM_READ, &info);
    if (!in)
        return "cannot open the recording";
    Samples all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(in, all.data(), info.frames);
    sf_close(in);
    if (got != info.frames || info.frames < 2)
        return "cannot read the recording";
    samples.clear();
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels))
        samples.push_back(all[i]);
    rate = info.samplerate;
    return nullptr;
}

ErrorText Write(const char* path, const Samples& x, const Options& o)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(o.rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | (o.floats ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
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
        std::size_t n = static_cast<std::size_t>(std::lround(e.kind == 's' ? e.amount / 1000 * rate : e.amount));
        if (e.kind == 'c') {
            n = static_cast<std::size_t>(std::max(1.0, e.count));
            for (std::size_t i = at; i < std::min(x.size(), at + n); ++i)
                x[i] += static_cast<float>(e.amount);
        } else if (e.kind == 'r') {
            n = std::min(n, at);
            x.insert(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at - n), x.begin() + static_cast<long>(at));
        } else {
            x.erase(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(std::min(x.size(), at + n)));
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
    Samples signal = Resampled(clean, inRate, o.rate);
    const std::size_t end = signal.size();
    if (o.tail < 0)
        o.tail = o.printSeconds > 0 ? o.printSeconds + 1 : 0;
    signal.resize(end + static_cast<std::size_t>(o.tail * o.rate) + 2, 0.0f);
    const std::size_t echo = std::min(end, static_cast<std::size_t>(o.printSeconds * o.rate));
    for (std::size_t i = 0; i < echo && end + i < signal.size(); ++i)
        signal[end + i] += static_cast<float>(Gain(-o.printDb)) * signal[end - echo + i];
    Samples noise(signal.size(), 0.0f);
    if (o.hiss >= 0) {
        Random r = Stream(o.seed, 2);
        for (auto& v : noise)
            v = static_cast<float>(Gain(-o.hiss) * Gauss(r));
    }
    const std::vector<double> depth = DipDepths(o.dips, signal.size(), o.rate);
    const std::vector<double> at = Positions(o, signal.size());
    const double amplitude = Gain(o.level);
    Samples parts[2] = {signal, noise};
    for (Samples& x : parts) {
        SpacingLoss(x, depth, o.rate);
        x = Played(x, at);
        ReplayChain(x, o);
        for (auto& v : x)
            v = static_cast<float>(v * amplitude);
    }
    if (o.noise >= 0) {
        Random r = Stream(o.seed, 3);
        for (auto& v : parts[1])
            v += static_cast<float>(amplitude * Gain(-o.noise) * Gauss(r));
    }
    if (o.bytes)
        PrintFrames(clean, inRate, parts[0], parts[1], at, o, amplitude);
    Samples out(parts[0].size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = parts[0][i] + parts[1][i];
    Capture(out, o.edits, o.rate);
    return Write(outPath, out, o);
}

// Up to four numbers separated by commas; how many were given.
int Numbers(const char* text, double* v)
{
    int n = 0;
    for (char* end = nullptr; n < 4; text = end + 1) {
        v[n] = std::strtod(text, &end);
        if (end == text)
            return -1;
        ++n;
        if (*end != ',')
            return *end ? -1 : n;
    }
    return -1;
}

// The options into o; the names of the input and the output last.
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
        const auto takes = [&](int least, int most) { return n >= least && n <= most; };
        if (name == "--rate" && takes(1, 1) && v[0] >= 8000)
            o.rate = v[0];
        else if (name == "--seed" && takes(1, 1))
            o.seed = static_cast<unsigned long>(v[0]);
        else if ((name == "--level" || name == "--speed" || name == "--hiss" || name == "--noise" || name == "--tail") && takes(1, 1))
            (name == "--level" ? o.level : name == "--speed" ? o.speed : name == "--hiss" ? o.hiss : name == "--noise" ? o.noise : o.tail) = v[0];
        else if (name == "--dip" && takes(3, 3))
            o.dips.push_back({v[0], v[1] / 1000, v[2]});
        else if (name == "--print" && takes(2, 2))
            o.printSeconds = v[0], o.printDb = v[1];
        else if (name == "--step" && takes(2, 2))
            o.steps.emplace_back(v[0], 1 + v[1] / 100);
        else if (name == "--wow" && (takes(2, 2) || takes(4, 4)))
            o.wow = v[0], o.flutter = v[1], o.wowSeconds = n == 4 ? v[2] : 2, o.flutterHertz = n == 4 ? v[3] : 8;
        else if (name == "--eq" && (takes(1, 1) || takes(4, 4)))
            o.eq = true, o.tilt = v[0], o.highPass = n == 4 ? v[1] : 100, o.lowPass = n == 4 ? v[2] : 5000, o.q = n == 4 ? v[3] : 1.5;
        else if (name == "--click" && takes(2, 3))
            o.edits.push_back({'c', v[0], v[1], n == 3 ? v[2] : 1});
        else if ((name == "--splice" || name == "--drop" || name == "--replay") && takes(2, 2))
            o.edits.push_back({name[2], v[0], v[1], 0});
        else
            return "an option unknown, or not with its numbers";
    }
    return i == argc - 2 && o.speed > 0 ? nullptr : "usage: cassette [OPTION...] IN OUT (see the source's head)";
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
