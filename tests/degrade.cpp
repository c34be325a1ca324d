// SPDX-License-Identifier: MIT
// What the decoder's test matrix needs beyond sox, through libsndfile:
//   degrade tape OUT SIZE SEED [TYPE]   an image of SIZE payload bytes (seeded, with runs of 0x00 and 0xFF)
//   degrade wow IN OUT [SLOW FAST]      played with a speed of 1 + SLOW sin(2 pi t / 2 s) + FAST sin(2 pi 8 Hz t)
//   degrade why FILE                    prints why libsndfile cannot open FILE; status 1 when it can
//   degrade dip IN OUT FROM TO DB       the level DB lower from FROM to TO seconds (-inf: silence)
//   degrade poison IN OUT AT KIND       a 32-bit float copy with the sample at AT seconds nan, inf or huge
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using ErrorText = const char*;

enum { Done = 0, Opened = 1, Failed = 2 };

// A cassette deck's wow (slow drift over a couple of seconds) and flutter (a fast wobble).
constexpr double WowDepth = 0.02;
constexpr double WowPeriodSeconds = 2.0;
constexpr double FlutterDepth = 0.004;
constexpr double FlutterHertz = 8.0;

constexpr double Pi = 3.14159265358979323846;

constexpr char Signature[] = "LVOV/2.0/";

ErrorText MakeTape(const char* path, unsigned long size, unsigned long seed, unsigned type)
{
    if (size < 7 || size > 65536 || type > 255)
        return "SIZE must be 7 to 65536 and TYPE 0 to 255";
    std::vector<unsigned char> payload(size);
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (auto& byte : payload) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state >> 11);
    }
    payload[0] = static_cast<unsigned char>(type);
    // Runs of equal bytes: all-long and all-short bit cells, and no edge a reader can count on.
    const std::size_t body = 7;
    const std::size_t run = (size - body) / 10;
    for (std::size_t i = 0; i < run; ++i) {
        payload[body + (size - body) / 3 + i] = 0x00;
        payload[body + 2 * (size - body) / 3 + i] = 0xFF;
    }

    FILE* out = std::fopen(path, "wb");
    if (!out)
        return "cannot create the tape";
    std::fwrite(Signature, 1, sizeof Signature - 1, out);
    std::fwrite(payload.data(), 1, payload.size(), out);
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed)
        return "cannot write the tape";
    return nullptr;
}

double SpeedAt(double seconds, double slow, double fast)
{
    return 1.0 + slow * std::sin(2 * Pi * seconds / WowPeriodSeconds) + fast * std::sin(2 * Pi * FlutterHertz * seconds);
}

// The whole recording is read at once: the matrix's recordings last well under a minute.
ErrorText Wow(const char* inPath, const char* outPath, double slow, double fast)
{
    SF_INFO info{};
    SNDFILE* in = sf_open(inPath, SFM_READ, &info);
    if (!in)
        return "cannot open the recording";
    const std::size_t channels = static_cast<std::size_t>(info.channels);
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(in, samples.data(), info.frames);
    sf_close(in);
    if (got != info.frames || info.frames < 2)
        return "cannot read the recording";

    // Each output frame moves the reading position on by the speed at that moment.
    std::vector<float> played;
    const double last = static_cast<double>(info.frames - 1);
    double position = 0;
    for (std::size_t frame = 0; position < last; ++frame) {
        const std::size_t before = static_cast<std::size_t>(position);
        const double weight = position - static_cast<double>(before);
        for (std::size_t c = 0; c < channels; ++c) {
            const float a = samples[before * channels + c];
            const float b = samples[(before + 1) * channels + c];
            played.push_back(static_cast<float>(a + (b - a) * weight));
        }
        position += SpeedAt(static_cast<double>(frame) / info.samplerate, slow, fast);
    }

    SF_INFO outInfo = info;
    outInfo.frames = 0;
    SNDFILE* out = sf_open(outPath, SFM_WRITE, &outInfo);
    if (!out)
        return "cannot create the output";
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t frames = static_cast<sf_count_t>(played.size() / channels);
    const bool written = sf_writef_float(out, played.data(), frames) == frames;
    if (sf_close(out) != 0 || !written)
        return "cannot write the output";
    return nullptr;
}

// The whole recording, as floats around zero; info is filled in.
ErrorText ReadWhole(const char* path, SF_INFO& info, std::vector<float>& samples)
{
    info = SF_INFO{};
    SNDFILE* in = sf_open(path, SFM_READ, &info);
    if (!in)
        return "cannot open the recording";
    samples.assign(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels), 0.0f);
    const sf_count_t got = sf_readf_float(in, samples.data(), info.frames);
    sf_close(in);
    return got == info.frames ? nullptr : "cannot read the recording";
}

ErrorText WriteWhole(const char* path, SF_INFO info, const std::vector<float>& samples, bool clip)
{
    info.frames = 0;
    SNDFILE* out = sf_open(path, SFM_WRITE, &info);
    if (!out)
        return "cannot create the output";
    // An integer file clips what lies out of range; a float file takes every value as it is.
    if (clip)
        sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(info.channels));
    const bool written = sf_writef_float(out, samples.data(), frames) == frames;
    if (sf_close(out) != 0 || !written)
        return "cannot write the output";
    return nullptr;
}

// The frame at this time, within the recording.
std::size_t FrameAt(double seconds, const SF_INFO& info)
{
    const double frame = std::floor(seconds * info.samplerate + 0.5);
    if (!(frame > 0))
        return 0;
    return std::min(static_cast<std::size_t>(frame), static_cast<std::size_t>(info.frames));
}

// A worn or dirty spot: every channel DB lower over the span, in the input's own format.
ErrorText Dip(const char* inPath, const char* outPath, double from, double to, double db)
{
    SF_INFO info;
    std::vector<float> samples;
    if (ErrorText error = ReadWhole(inPath, info, samples))
        return error;
    const float gain = static_cast<float>(std::pow(10.0, db / 20));
    const std::size_t channels = static_cast<std::size_t>(info.channels);
    for (std::size_t i = FrameAt(from, info) * channels; i < FrameAt(to, info) * channels; ++i)
        samples[i] *= gain;
    return WriteWhole(outPath, info, samples, true);
}

// One bad sample, on every channel, in a 32-bit float file of the same rate.
ErrorText Poison(const char* inPath, const char* outPath, double at, const std::string& kind)
{
    float bad;
    if (kind == "nan")
        bad = std::numeric_limits<float>::quiet_NaN();
    else if (kind == "inf")
        bad = std::numeric_limits<float>::infinity();
    else if (kind == "huge")
        bad = 1e30f;
    else
        return "KIND must be nan, inf or huge";
    SF_INFO info;
    std::vector<float> samples;
    if (ErrorText error = ReadWhole(inPath, info, samples))
        return error;
    const std::size_t frame = FrameAt(at, info);
    if (frame >= static_cast<std::size_t>(info.frames))
        return "AT lies past the recording's end";
    for (std::size_t c = 0; c < static_cast<std::size_t>(info.channels); ++c)
        samples[frame * static_cast<std::size_t>(info.channels) + c] = bad;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return WriteWhole(outPath, info, samples, false);
}

int Why(const char* path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file) {
        sf_close(file);
        return Opened;
    }
    std::puts(sf_strerror(nullptr));
    return Done;
}

double Number(const char* text)
{
    return std::strtod(text, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    ErrorText error = "usage: degrade tape OUT SIZE SEED [TYPE] | wow IN OUT [SLOW FAST] | why FILE"
                      " | dip IN OUT FROM TO DB | poison IN OUT AT KIND";
    if (command == "tape" && (argc == 5 || argc == 6))
        error = MakeTape(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                         argc == 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 0)) : 0xD0u);
    else if (command == "wow" && (argc == 4 || argc == 6))
        error = Wow(argv[2], argv[3], argc == 6 ? Number(argv[4]) : WowDepth, argc == 6 ? Number(argv[5]) : FlutterDepth);
    else if (command == "dip" && argc == 7)
        error = Dip(argv[2], argv[3], Number(argv[4]), Number(argv[5]), Number(argv[6]));
    else if (command == "poison" && argc == 6)
        error = Poison(argv[2], argv[3], Number(argv[4]), argv[5]);
    else if (command == "why" && argc == 3)
        return Why(argv[2]);
    if (error) {
        std::fprintf(stderr, "degrade: %s\n", error);
        return Failed;
    }
    return Done;
}
