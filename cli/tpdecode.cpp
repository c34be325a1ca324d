// SPDX-License-Identifier: MIT
// tpdecode: reads the tapes in a recording and writes each as an LVOV v2.0 image.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/decode.h"

namespace {

enum ExitStatus { ExitClean = 0, ExitDamaged = 1, ExitTrouble = 2 };

constexpr char Version[] = "tpdecode 1.0";

const char Help[] =
    "Usage: tpdecode [OPTIONS] RECORDING [TAPE]\n"
    "Reads the LVOV v2.0 tapes recorded in RECORDING (any audio file libsndfile\n"
    "reads) and writes each as an image: TAPE, by default RECORDING with the\n"
    "extension .lvt; several tapes as TAPE's name with -1, -2, ... before its\n"
    "extension. A damaged tape is reported, and not written unless --salvage.\n"
    "\n"
    "  -l, --list          report what the recording holds; write nothing\n"
    "  -c, --channel=CH    read channel CH: left, right or a number from 1\n"
    "                      (by default every channel is read and the best kept)\n"
    "      --salvage       write damaged tapes too, lost bytes as 0x00\n"
    "      --merge         combine takes of the same tape into one image, each\n"
    "                      byte from a take that read it clean\n"
    "      --cycles=FILE   write every half-cycle measured to FILE as CSV\n"
    "                      (- for standard output): its start, length, level,\n"
    "                      class, and the tape, section, offset and bit it was\n"
    "                      read as; of the channel given, or the first\n"
    "  -f, --force         replace existing files\n"
    "  -q, --quiet         report only what is damaged or wrong\n"
    "  -v, --verbose       report the recording and each file written\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 when every tape found is clean and written, 1 when no tape\n"
    "was found or one is damaged, 2 for a usage error, a file that cannot be\n"
    "read as audio, or an output that exists or cannot be written.\n";

enum LongOnly { SalvageOption = 256, MergeOption, VersionOption, CyclesOption };

const option Options[] = {
    {"list", no_argument, nullptr, 'l'},
    {"channel", required_argument, nullptr, 'c'},
    {"salvage", no_argument, nullptr, SalvageOption},
    {"merge", no_argument, nullptr, MergeOption},
    {"cycles", required_argument, nullptr, CyclesOption},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

struct Settings {
    bool List = false;
    bool Salvage = false;
    bool Merge = false;
    bool Force = false;
    bool Quiet = false;
    bool Verbose = false;
    unsigned Channel = 0;  // 0: every channel, the best kept
    const char* Cycles = nullptr;
    std::string Recording;
    std::string Tape;
};

// "left", "right" or a channel number from 1; 0 when it is none of them.
unsigned ParseChannel(const char* text)
{
    if (std::strcmp(text, "left") == 0)
        return 1;
    if (std::strcmp(text, "right") == 0)
        return 2;
    if (*text < '1' || *text > '9')
        return 0;
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    return *end == '\0' && number <= 0xFFFF ? static_cast<unsigned>(number) : 0;
}

int UsageError(const char* what, const char* detail)
{
    std::fprintf(stderr, "tpdecode: %s%s\nTry 'tpdecode --help' for more information.\n", what, detail);
    return ExitTrouble;
}

// Returns -1 when the run goes on, or the exit status it ends with.
int ParseCommandLine(int argc, char** argv, Settings& settings)
{
    opterr = 0;
    for (;;) {
        const int option = getopt_long(argc, argv, ":lc:fqvh", Options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'l':
            settings.List = true;
            break;
        case 'c':
            settings.Channel = ParseChannel(optarg);
            if (settings.Channel == 0)
                return UsageError("the channel must be left, right or a number from 1, not ", optarg);
            break;
        case SalvageOption:
            settings.Salvage = true;
            break;
        case MergeOption:
            settings.Merge = true;
            break;
        case CyclesOption:
            settings.Cycles = optarg;
            break;
        case 'f':
            settings.Force = true;
            break;
        case 'q':
            settings.Quiet = true;
            break;
        case 'v':
            settings.Verbose = true;
            break;
        case 'h':
            std::fputs(Help, stdout);
            return ExitClean;
        case VersionOption:
            std::puts(Version);
            return ExitClean;
        case ':':
            return UsageError("an option needs a value: ", argv[optind - 1]);
        default:
            return UsageError("unknown option: ", argv[optind - 1]);
        }
    }
    const int operands = argc - optind;
    if (operands < 1)
        return UsageError("no recording given", "");
    if (operands > 2)
        return UsageError("too many operands, from ", argv[optind + 2]);
    settings.Recording = argv[optind];
    settings.Tape = operands == 2 ? argv[optind + 1] : DefaultTapeName(settings.Recording);
    if (settings.Tape.empty())
        return UsageError("the tape's name is empty", "");
    return -1;
}

// The CSV of the half-cycles, a row each, formatted by hand: a long recording
// has millions of them.
constexpr char CyclesHeader[] = "start_seconds,length_microseconds,level,class,tape,section,offset,bit\n";

// Digits two at a time: "00" to "99".
constexpr std::array<char, 200> DigitPairs = [] {
    std::array<char, 200> pairs{};
    for (unsigned i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

constexpr std::size_t LongestNumber = std::numeric_limits<std::uint64_t>::digits10 + 1;
constexpr std::size_t LongestTape = std::numeric_limits<unsigned>::digits10 + 1;
constexpr std::size_t LongestOffset = std::numeric_limits<std::int32_t>::digits10 + 1;

char* PutUnsigned(char* at, std::uint64_t value)
{
    std::size_t digits = 1;
    for (std::uint64_t power = 10; digits < LongestNumber && value >= power; power *= 10)
        ++digits;
    char* const end = at + digits;
    char* from = end;
    while (value >= 100) {
        from -= 2;
        std::memcpy(from, &DigitPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (value >= 10)
        std::memcpy(from - 2, &DigitPairs[2 * value], 2);
    else
        from[-1] = static_cast<char>('0' + value);
    return end;
}

constexpr std::size_t LongestName(const char* const* names, std::size_t count)
{
    std::size_t longest = 0;
    for (std::size_t i = 0; i < count; ++i)
        longest = std::max(longest, std::char_traits<char>::length(names[i]));
    return longest;
}

constexpr std::size_t Classes = std::size(HalfClassNames);
constexpr std::size_t Parts = std::size(TapePartNames);

// The parts of a row that are text: the level and class with the commas
// around them, or what it was read as; each copied whole in one fixed-size
// move, then only its own length counted.
struct Piece {
    char Text[32];
    std::size_t Length;
};
static_assert(sizeof "high," + LongestName(HalfClassNames, Classes) + 1 <= sizeof Piece::Text);
static_assert(LongestTape + 1 + LongestName(TapePartNames, Parts) + 1 + LongestOffset + 1 < sizeof Piece::Text);
static_assert(LongestNumber + 1 < sizeof Piece::Text);

Piece PieceOf(const char* before, const char* word, const char* after)
{
    Piece piece{};
    const int length = std::snprintf(piece.Text, sizeof piece.Text, "%s%s%s", before, word, after);
    piece.Length = static_cast<std::size_t>(length);
    return piece;
}

struct Pieces {
    Piece LevelAndClass[2][Classes];  // "high,short,"
    Piece Part[Parts];  // ",body,"
};

Pieces MakePieces()
{
    Pieces pieces{};
    for (std::size_t kind = 0; kind < Classes; ++kind) {
        pieces.LevelAndClass[0][kind] = PieceOf("low,", HalfClassNames[kind], ",");
        pieces.LevelAndClass[1][kind] = PieceOf("high,", HalfClassNames[kind], ",");
    }
    for (std::size_t part = 0; part < Parts; ++part)
        pieces.Part[part] = PieceOf(",", TapePartNames[part], ",");
    return pieces;
}

// Rows gather here and go out a buffer at a time.
struct CycleOutput {
    std::FILE* File;
    int Error;  // errno of the first write that failed, or 0
    std::size_t Used;
    char Buffer[1 << 16];
};

// Room a row may take: its three pieces (the whole second among them) copied
// whole, the length at its longest, the fraction and the separators.
constexpr std::size_t LongestRow = 3 * sizeof(Piece::Text) + LongestNumber + 16;

void FlushCycleOutput(CycleOutput& out)
{
    if (std::fwrite(out.Buffer, 1, out.Used, out.File) != out.Used && out.Error == 0)
        out.Error = errno;
    out.Used = 0;
}

unsigned long long Rounded(double value)
{
    return static_cast<unsigned long long>(std::max(0.0, value) + 0.5);
}

char* PutPiece(char* at, const Piece& piece)
{
    std::memcpy(at, piece.Text, sizeof piece.Text);
    return at + piece.Length;
}

// Neighbouring rows mostly share their whole second and what they were read
// as, so those parts are formatted once and copied after.
struct Repeated {
    std::uint64_t Second;
    Piece SecondText;  // "12."
    unsigned Tape;
    TapePart Part;
    std::int32_t Offset;
    Piece ReadAs;  // "1,body,1234,"
};

Repeated StartRepeats()
{
    Repeated repeated{};
    repeated.Second = std::numeric_limits<std::uint64_t>::max();
    repeated.Tape = std::numeric_limits<unsigned>::max();
    return repeated;
}

void WriteCycle(const HalfCycle& half, const Pieces& pieces, Repeated& repeated, CycleOutput& out)
{
    if (out.Used + LongestRow > sizeof out.Buffer)
        FlushCycleOutput(out);
    char* const line = out.Buffer + out.Used;
    char* at = line;
    // Seconds with six decimals, their fraction as three pairs of digits.
    constexpr std::uint32_t Micro = 1000000;
    const unsigned long long micros = Rounded(half.StartSeconds * Micro);
    if (micros / Micro != repeated.Second) {
        repeated.Second = micros / Micro;
        char* const end = PutUnsigned(repeated.SecondText.Text, repeated.Second);
        *end = '.';
        repeated.SecondText.Length = static_cast<std::size_t>(end + 1 - repeated.SecondText.Text);
    }
    at = PutPiece(at, repeated.SecondText);
    auto fraction = static_cast<std::uint32_t>(micros % Micro);
    for (unsigned pair = 3; pair > 0; --pair) {
        std::memcpy(at + 2 * (pair - 1), &DigitPairs[2 * (fraction % 100)], 2);
        fraction /= 100;
    }
    at += 6;
    *at++ = ',';
    at = PutUnsigned(at, Rounded(half.Microseconds));
    *at++ = ',';
    at = PutPiece(at, pieces.LevelAndClass[half.High][static_cast<std::size_t>(half.Class)]);
    if (half.Tape != repeated.Tape || half.Part != repeated.Part || half.Offset != repeated.Offset) {
        repeated.Tape = half.Tape;
        repeated.Part = half.Part;
        repeated.Offset = half.Offset;
        char* end = repeated.ReadAs.Text;
        if (half.Tape > 0)
            end = PutUnsigned(end, half.Tape);
        const Piece& part = pieces.Part[static_cast<std::size_t>(half.Part)];
        std::memcpy(end, part.Text, part.Length);
        end += part.Length;
        if (half.Offset >= 0)
            end = PutUnsigned(end, static_cast<std::uint32_t>(half.Offset));
        *end++ = ',';
        repeated.ReadAs.Length = static_cast<std::size_t>(end - repeated.ReadAs.Text);
    }
    at = PutPiece(at, repeated.ReadAs);
    if (half.Bit >= 0)
        *at++ = static_cast<char>('0' + half.Bit);
    *at++ = '\n';
    out.Used += static_cast<std::size_t>(at - line);
}

// The rows are written in a thread of their own: the decoder hands them over
// a batch at a time, and goes on decoding while they are formatted.
constexpr std::size_t CycleBatch = 16384;

struct CycleWriter {
    CycleOutput Output;
    std::vector<HalfCycle> Filling;  // the decoder's
    std::vector<HalfCycle> Handed;  // waiting for the writer
    bool Waiting;  // Handed holds a batch
    bool Done;
    std::mutex Lock;
    std::condition_variable Changed;
};

void Hand(CycleWriter& w)
{
    std::unique_lock<std::mutex> lock(w.Lock);
    w.Changed.wait(lock, [&] { return !w.Waiting; });
    std::swap(w.Filling, w.Handed);
    w.Waiting = true;
    w.Changed.notify_all();
    w.Filling.clear();
}

void CollectCycles(const HalfCycle* halves, std::size_t count, void* context)
{
    CycleWriter& w = *static_cast<CycleWriter*>(context);
    if (w.Filling.size() + count > CycleBatch)
        Hand(w);
    w.Filling.insert(w.Filling.end(), halves, halves + count);
}

void WriteCycles(CycleWriter& w)
{
    const Pieces pieces = MakePieces();
    Repeated repeated = StartRepeats();
    std::vector<HalfCycle> rows;
    rows.reserve(CycleBatch);  // it goes back to the decoder, which fills it without growing it
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.Lock);
            w.Changed.wait(lock, [&] { return w.Waiting || w.Done; });
            if (!w.Waiting)
                break;
            std::swap(rows, w.Handed);
            w.Waiting = false;
            w.Changed.notify_all();
        }
        for (const HalfCycle& half : rows)
            WriteCycle(half, pieces, repeated, w.Output);
        rows.clear();
    }
    FlushCycleOutput(w.Output);
}

void FinishCycles(CycleWriter& w, std::thread& writer)
{
    if (!w.Filling.empty())
        Hand(w);
    {
        std::lock_guard<std::mutex> lock(w.Lock);
        w.Done = true;
        w.Changed.notify_all();
    }
    writer.join();
}

bool SameFile(const struct stat& file, const char* path)
{
    struct stat named {};
    return stat(path, &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

// Whether a file written would be the recording itself: the half-cycles,
// opened for writing, would destroy it before it is read, and an image would
// replace it, even with --force, the way cp refuses to copy a file onto itself.
bool IsRecording(const char* path, bool toOutput, const std::string& recording)
{
    struct stat target {};
    const int found = toOutput ? fstat(STDOUT_FILENO, &target) : stat(path, &target);
    return found == 0 && S_ISREG(target.st_mode) && SameFile(target, recording.c_str());
}

// The CSV's file as it was opened, so that a run that fails can take away
// what it wrote: a regular file still under its name, never a device, a
// pipe, or a name that has come to mean another file.
struct OpenedCycles {
    bool Regular;
    struct stat File;
};

OpenedCycles Opened(std::FILE* file)
{
    OpenedCycles opened{};
    opened.Regular = fstat(fileno(file), &opened.File) == 0 && S_ISREG(opened.File.st_mode);
    return opened;
}

void DiscardCycles(const OpenedCycles& opened, const char* path)
{
    if (opened.Regular && SameFile(opened.File, path))
        std::remove(path);
}

void ShowProgress(double share)
{
    // Redrawn at whole percents only, so the terminal is not flooded.
    static int shown = -1;
    const int percent = static_cast<int>(share * 100);
    if (percent != shown) {
        shown = percent;
        std::fprintf(stderr, "\rtpdecode: reading %3d%%", percent);
    }
}

void ClearProgress()
{
    std::fputs("\r                      \r", stderr);
}

// Reports the tapes found and writes those chosen; returns the exit status.
int ReportAndWrite(const Settings& settings, const std::vector<FoundTape>& tapes, const RecordingInfo& info)
{
    if (settings.Verbose)
        std::fprintf(stderr, "tpdecode: '%s': %.0f Hz, %u channel%s, %.3f s; the tapes come from channel %u\n",
                     settings.Recording.c_str(), info.Rate, info.Channels, info.Channels == 1 ? "" : "s",
                     info.Seconds, info.Channel);

    // Without --merge every tape stands alone.
    std::vector<MergedTape> results;
    if (settings.Merge)
        results = MergeTakes(tapes);
    else
        for (const FoundTape& tape : tapes)
            results.push_back(MergedTape{tape, {tape.Number}, {}});

    bool damaged = results.empty();
    std::vector<const FoundTape*> chosen;
    std::vector<std::string> names;
    for (const MergedTape& result : results) {
        const FoundTape& tape = result.Tape;
        const bool clean = tape.Damage.empty();
        damaged = damaged || !clean;
        if (!clean || !settings.Quiet) {
            std::fprintf(stderr, "%s\n", TapeReport(tape).c_str());
            if (result.Takes.size() > 1)
                std::fprintf(stderr, "%s\n", MergeReport(result).c_str());
        }
        if (clean || settings.Salvage) {
            chosen.push_back(&tape);
            names.push_back(results.size() == 1 ? settings.Tape : NumberedTapeName(settings.Tape, tape.Number));
        }
    }
    if (tapes.empty())
        std::fprintf(stderr, "tpdecode: no tape found in '%s'\n", settings.Recording.c_str());

    if (!settings.List && !chosen.empty()) {
        for (const std::string& name : names)
            if (IsRecording(name.c_str(), false, settings.Recording)) {
                std::fprintf(stderr, "tpdecode: cannot write '%s': it is the recording\n", name.c_str());
                return ExitTrouble;
            }
        std::size_t failed = 0;
        if (const ErrorText writeError = WriteTapeFiles(chosen, names, settings.Force, failed)) {
            std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", names[failed].c_str(), writeError);
            return ExitTrouble;
        }
        if (settings.Verbose)
            for (const std::string& name : names)
                std::fprintf(stderr, "tpdecode: wrote '%s'\n", name.c_str());
    }
    return damaged ? ExitDamaged : ExitClean;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    const int ended = ParseCommandLine(argc, argv, settings);
    if (ended >= 0)
        return ended;

    std::FILE* cycles = nullptr;
    const bool cyclesToOutput = settings.Cycles != nullptr && std::strcmp(settings.Cycles, "-") == 0;
    static CycleWriter cycleWriter;
    std::thread writer;
    OpenedCycles opened{};
    if (settings.Cycles != nullptr) {
        if (IsRecording(settings.Cycles, cyclesToOutput, settings.Recording)) {
            std::fprintf(stderr, "tpdecode: cannot write '%s': it is the recording\n", settings.Cycles);
            return ExitTrouble;
        }
        cycles = cyclesToOutput ? stdout : std::fopen(settings.Cycles, "w");
        if (cycles == nullptr) {
            std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", settings.Cycles, std::strerror(errno));
            return ExitTrouble;
        }
        opened = Opened(cycles);
        if (std::fputs(CyclesHeader, cycles) == EOF)
            cycleWriter.Output.Error = errno;
        cycleWriter.Output.File = cycles;
        cycleWriter.Filling.reserve(CycleBatch);
        writer = std::thread(WriteCycles, std::ref(cycleWriter));
    }

    const bool progress = !settings.Quiet && isatty(STDERR_FILENO);
    std::vector<FoundTape> tapes;
    RecordingInfo info{};
    const ErrorText error = DecodeRecordingFile(settings.Recording.c_str(), settings.Channel, tapes, info,
                                                progress ? ShowProgress : nullptr, cycles ? CollectCycles : nullptr,
                                                &cycleWriter);
    if (progress)
        ClearProgress();
    // The half-cycles are complete, or nothing is left of them where the run fails.
    int cyclesError = 0;
    if (cycles != nullptr) {
        FinishCycles(cycleWriter, writer);
        cyclesError = cycleWriter.Output.Error;
        const int closed = cyclesToOutput ? std::fflush(stdout) : std::fclose(cycles);
        if (closed != 0 && cyclesError == 0)
            cyclesError = errno;
    }
    int status = ExitTrouble;
    if (error != nullptr)
        std::fprintf(stderr, "tpdecode: cannot read '%s' as audio: %s\n", settings.Recording.c_str(), error);
    else if (cyclesError != 0)
        std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", settings.Cycles, std::strerror(cyclesError));
    else
        status = ReportAndWrite(settings, tapes, info);
    // A run that ends in trouble leaves nothing written, the CSV included.
    if (status == ExitTrouble && cycles != nullptr && !cyclesToOutput)
        DiscardCycles(opened, settings.Cycles);
    return status;
}
