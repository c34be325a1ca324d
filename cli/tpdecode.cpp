// SPDX-License-Identifier: MIT
// tpdecode: reads the tapes in a recording and writes each as an LVOV v2.0 image.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/tpdecode.h"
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
    CycleWriter* cycleWriter = nullptr;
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
        cycleWriter = StartCycleWriter(cycles);
        if (cycleWriter == nullptr) {
            std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", settings.Cycles, std::strerror(ENOMEM));
            if (!cyclesToOutput) {
                std::fclose(cycles);
                DiscardCycles(opened, settings.Cycles);
            }
            return ExitTrouble;
        }
    }

    const bool progress = !settings.Quiet && isatty(STDERR_FILENO);
    std::vector<FoundTape> tapes;
    RecordingInfo info{};
    const ErrorText error = DecodeRecordingFile(settings.Recording.c_str(), settings.Channel, tapes, info,
                                                progress ? ShowProgress : nullptr, cycles ? CollectCycles : nullptr,
                                                cycleWriter);
    if (progress)
        ClearProgress();
    // The half-cycles are complete, or nothing is left of them where the run fails.
    int cyclesError = 0;
    if (cycles != nullptr) {
        cyclesError = FinishCycleWriter(cycleWriter);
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
