// SPDX-License-Identifier: MIT
// tpdecode: reads the tapes in a recording and writes each as an LVOV v2.0 image.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/tpdecode.h"
#include "decode/decode.h"

namespace {

constexpr char Version[] = "tpdecode 1.0";

const char Help[] =
    "Usage: tpdecode [OPTIONS] RECORDING [TAPE]\n"
    "       tpdecode [OPTIONS] --listen[=DEVICE] [TAPE]\n"
    "Reads the LVOV v2.0 tapes recorded in RECORDING (any audio file libsndfile\n"
    "reads; - for standard input) and writes each as an image: TAPE, or into\n"
    "the folder TAPE names, by default RECORDING with the extension .lvt;\n"
    "several tapes as that name with -1, -2, ... before its extension. A\n"
    "damaged tape is reported, and not written unless --salvage. A recording\n"
    "from a pipe or FIFO is decoded as it comes, each tape written as it ends\n"
    "and numbered, as when listening.\n"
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
    "  -f, --force         replace what tpdecode wrote before (an image, a CSV)\n"
    "                      or an empty file; never anything else\n"
    "      --listen[=DEVICE]  capture from the ALSA device (default: default),\n"
    "                      each tape written as it ends as TAPE-1.lvt, TAPE-2.lvt,\n"
    "                      ... (TAPE is tape.lvt by default); Ctrl-C ends it\n"
    "      --rate=N        ask the device for N Hz (44100 by default)\n"
    "      --seconds=N     stop listening after N seconds of sound\n"
    "      --record=FILE   keep the whole capture in FILE (.wav, .flac, ...)\n"
    "      --raw-format=RATE:BITS:CHANNELS  the stream is raw samples of that\n"
    "                      format (signed little-endian; 8 bits unsigned)\n"
    "  -q, --quiet         report only what is damaged or wrong\n"
    "  -v, --verbose       report the recording and each file written\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 when every tape found is clean and written, 1 when no tape\n"
    "was found or one is damaged, 2 for a usage error, a file that cannot be\n"
    "read as audio, or an output that exists or cannot be written.\n";

enum LongOnly {
    SalvageOption = 256,
    MergeOption,
    VersionOption,
    CyclesOption,
    ListenOption,
    RateOption,
    SecondsOption,
    RecordOption,
    RawFormatOption,
};

const option Options[] = {
    {"list", no_argument, nullptr, 'l'},
    {"channel", required_argument, nullptr, 'c'},
    {"salvage", no_argument, nullptr, SalvageOption},
    {"merge", no_argument, nullptr, MergeOption},
    {"cycles", required_argument, nullptr, CyclesOption},
    {"listen", optional_argument, nullptr, ListenOption},
    {"rate", required_argument, nullptr, RateOption},
    {"seconds", required_argument, nullptr, SecondsOption},
    {"record", required_argument, nullptr, RecordOption},
    {"raw-format", required_argument, nullptr, RawFormatOption},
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
    const char* ChannelText = nullptr;  // as it was given
    const char* Cycles = nullptr;
    const char* Device = nullptr;  // listening to it
    unsigned Rate = 0;
    double Seconds = 0;
    const char* Record = nullptr;
    bool Raw = false;
    RawFormat Layout{};
    bool Streamed = false;  // from a device, a pipe or a FIFO, decoded as it comes
    std::string Recording;
    std::string Tape;  // empty until it is chosen
    bool TapeGiven = false;
    FileIdentity RecordingFile{};  // never replaced, nor written as the CSV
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

constexpr char DefaultDevice[] = "default";
constexpr char DefaultListenTape[] = "tape.lvt";
constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
constexpr double LongestListen = 1e7;

// A decimal number from 0 to most; -1 when it is not one.
double ParseNumber(const char* text, double most)
{
    if ((*text < '0' || *text > '9') && *text != '.')
        return -1;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    return *end == '\0' && number <= most ? number : -1;
}

// A pipe, a FIFO, anything but a regular file or a folder, standard input
// too: read as it comes, never all at once.
bool IsStream(const std::string& recording)
{
    struct stat file {};
    const int found = recording == "-" ? fstat(STDIN_FILENO, &file) : stat(recording.c_str(), &file);
    return found == 0 && !S_ISREG(file.st_mode) && !S_ISDIR(file.st_mode);
}

int UsageError(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "tpdecode: %s%s\nTry 'tpdecode --help' for more information.\n", what, Shown(detail).c_str());
    return ExitTrouble;
}

void CannotWrite(const std::string& name, const char* why)
{
    std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(name), why).c_str());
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
            settings.ChannelText = optarg;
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
        case ListenOption:
            settings.Device = optarg != nullptr ? optarg : DefaultDevice;
            break;
        case RateOption: {
            const double rate = ParseNumber(optarg, HighestRate);
            if (rate < LowestRate)
                return UsageError("the rate must be a number of Hz from 4000 to 1000000, not ", optarg);
            settings.Rate = static_cast<unsigned>(rate);
            break;
        }
        case SecondsOption:
            settings.Seconds = ParseNumber(optarg, LongestListen);
            if (settings.Seconds <= 0)
                return UsageError("the seconds must be a number above 0, not ", optarg);
            break;
        case RecordOption:
            settings.Record = optarg;
            break;
        case RawFormatOption:
            settings.Raw = ParseRawFormat(optarg, settings.Layout);
            if (!settings.Raw || settings.Layout.Rate < LowestRate)
                return UsageError("the raw format must be RATE:BITS:CHANNELS, as 44100:16:2, not ", optarg);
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
    // Listening has no recording operand: the device is the recording.
    const int recordings = settings.Device != nullptr ? 0 : 1;
    if (operands < recordings)
        return UsageError("no recording given", "");
    if (operands > recordings + 1)
        return UsageError("too many operands, from ", argv[optind + recordings + 1]);
    if (recordings == 1)
        settings.Recording = argv[optind];
    settings.Streamed = settings.Device != nullptr || IsStream(settings.Recording);
    if (!settings.Streamed && (settings.Raw || settings.Seconds > 0 || settings.Record != nullptr))
        return UsageError("--raw-format, --seconds and --record are for listening and streams, not a file", "");
    if (settings.Device != nullptr && settings.Raw)
        return UsageError("--raw-format is for a stream, not for listening", "");
    if (settings.Device == nullptr && settings.Rate > 0)
        return UsageError("--rate is for listening", "");
    settings.TapeGiven = operands == recordings + 1;
    if (settings.TapeGiven) {
        settings.Tape = argv[optind + recordings];
        if (settings.Tape.empty())
            return UsageError("the tape's name is empty", "");
        // An image is only ever written to a file of its own, so - would be a file named so.
        if (settings.Tape == "-")
            return UsageError("TAPE cannot be standard output; for a file named -, give ./-", "");
    }
    return -1;
}

// The image's name: TAPE, or in the folder TAPE names, or where none is given
// beside the recording, named after it. Standard input, a pipe, a device or
// /dev/stdin has no name to give; returns -1 when the run goes on, or its exit status.
int ChooseTapeName(Settings& settings)
{
    // A TAPE that ends in / names a folder, never a file named inside one that is not there.
    if (settings.TapeGiven && settings.Tape.back() == '/' && !settings.List) {
        struct stat given {};
        const int why = stat(settings.Tape.c_str(), &given) != 0 ? errno : S_ISDIR(given.st_mode) ? 0 : ENOTDIR;
        if (why == ENOENT)
            std::fprintf(stderr, "tpdecode: folder '%s' does not exist\n", Shown(settings.Tape).c_str());
        else if (why == ENOTDIR)
            std::fprintf(stderr, "tpdecode: '%s' is not a folder\n", Shown(settings.Tape).c_str());
        else if (why != 0)
            CannotWrite(settings.Tape, std::strerror(why));
        if (why != 0)
            return ExitTrouble;
    }
    if (settings.Device != nullptr) {
        struct stat folder {};
        if (!settings.TapeGiven)
            settings.Tape = DefaultListenTape;
        else if (stat(settings.Tape.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            settings.Tape += (settings.Tape.back() == '/' ? "" : "/") + std::string(DefaultListenTape);
        return -1;
    }
    struct stat recording {};
    const bool fromInput = settings.Recording == "-";
    const bool found = !fromInput && stat(settings.Recording.c_str(), &recording) == 0;
    // A recording that is not found gets its name, and libsndfile's reason then.
    const bool named = !fromInput && (!found || S_ISREG(recording.st_mode)) && !IsSystemName(settings.Recording);
    struct stat tape {};
    const bool intoFolder = settings.TapeGiven && stat(settings.Tape.c_str(), &tape) == 0 && S_ISDIR(tape.st_mode);
    if ((!settings.TapeGiven || intoFolder) && !named && !settings.List)
        return UsageError("the recording has no file name to name the tape after: give TAPE", "");
    const std::string derived = DefaultTapeName(settings.Recording);
    if (!settings.TapeGiven)
        settings.Tape = derived;
    else if (intoFolder)
        settings.Tape += (settings.Tape.back() == '/' ? "" : "/") + derived.substr(derived.rfind('/') + 1);
    return -1;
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

// Reports the tapes found, then writes those chosen and puts them in place
// together with the CSV, if it is in outputs; returns the exit status.
int ReportAndWrite(const Settings& settings, const std::vector<FoundTape>& tapes, const RecordingInfo& info,
                   std::vector<OutputFile>& outputs)
{
    if (settings.Verbose)
        std::fprintf(stderr, "tpdecode: '%s': %.0f Hz, %u channel%s, %.3f s; the tapes come from channel %u\n",
                     Shown(settings.Recording).c_str(), info.Rate, info.Channels, info.Channels == 1 ? "" : "s",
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
            if (!clean && !settings.Salvage && !settings.List)
                std::fputs("  not written: damaged (--salvage writes it)\n", stderr);
            if (result.Takes.size() > 1)
                std::fprintf(stderr, "%s\n", MergeReport(result).c_str());
        }
        if (clean || settings.Salvage) {
            chosen.push_back(&tape);
            names.push_back(results.size() == 1 ? settings.Tape : NumberedTapeName(settings.Tape, tape.Number));
        }
    }
    if (tapes.empty())
        std::fprintf(stderr, "tpdecode: no tape found in '%s'\n", Shown(settings.Recording).c_str());

    std::size_t failed = 0;
    ErrorText error = nullptr;
    if (!settings.List)
        error = StageTapeFiles(chosen, names, settings.Force, settings.RecordingFile, outputs, failed);
    if (error == nullptr)
        error = PlaceOutputs(outputs, settings.Force, settings.RecordingFile, failed);
    if (error != nullptr) {
        CannotWrite(outputs[failed].Name, error);
        return ExitTrouble;
    }
    if (settings.Verbose)
        for (const OutputFile& out : outputs)
            std::fprintf(stderr, "tpdecode: wrote '%s'\n", Shown(out.Name).c_str());
    return damaged ? ExitDamaged : ExitClean;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.Known && b.Known && a.Device == b.Device && a.Inode == b.Inode;
}

// The descriptor a name stands for that the system gives an open file:
// /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N; -1 for any other.
int DescriptorNamed(const char* name)
{
    if (std::strcmp(name, "-") == 0 || std::strcmp(name, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (std::strcmp(name, "/dev/stderr") == 0)
        return STDERR_FILENO;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t length = std::strlen(folder);
        if (std::strncmp(name, folder, length) != 0 || name[length] < '0' || name[length] > '9')
            continue;
        char* end = nullptr;
        const long fd = std::strtol(name + length, &end, 10);
        return *end == '\0' && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

// The CSV's file: standard output or another open descriptor, written as it
// is, or FILE as any output file; the run ends with the status returned, or
// goes on with -1.
int OpenCycles(const Settings& settings, OutputFile& out, std::FILE*& file)
{
    const int named = DescriptorNamed(settings.Cycles);
    if (named >= 0) {
        if (SameFile(IdentifyDescriptor(named), settings.RecordingFile)) {
            CannotWrite(settings.Cycles, "it is the recording");
            return ExitTrouble;
        }
        const int own = named == STDOUT_FILENO ? -1 : dup(named);
        file = named == STDOUT_FILENO ? stdout : own >= 0 ? fdopen(own, "w") : nullptr;
        if (file == nullptr) {
            CannotWrite(settings.Cycles, std::strerror(errno));
            if (own >= 0)
                close(own);
            return ExitTrouble;
        }
        return -1;
    }
    out.Name = settings.Cycles;
    ErrorText error = OpenOutput(out, settings.Force, true, settings.RecordingFile);
    // The stream has a descriptor of its own, so that closing it leaves the output for CloseOutput.
    const int own = error == nullptr ? dup(out.Descriptor) : -1;
    if (error == nullptr && (own < 0 || (file = fdopen(own, "w")) == nullptr)) {
        error = std::strerror(errno);
        if (own >= 0)
            close(own);
    }
    if (error != nullptr) {
        CannotWrite(settings.Cycles, error);
        std::vector<OutputFile> discarded{out};
        DiscardOutputs(discarded);
        return ExitTrouble;
    }
    return -1;
}

// The half-cycles are complete and closed before anything is put in place.
ErrorText FinishCycles(CycleWriter* writer, std::FILE*& cycles, std::vector<OutputFile>& outputs)
{
    if (writer == nullptr)
        return nullptr;
    int failure = FinishCycleWriter(writer);
    const int closed = cycles == stdout ? std::fflush(stdout) : std::fclose(cycles);
    if (closed != 0 && failure == 0)
        failure = errno;
    cycles = nullptr;
    if (failure != 0)
        return std::strerror(failure);
    // Not synced: the CSV runs to many megabytes, and is there to be looked at, not kept.
    return outputs.empty() ? nullptr : CloseOutput(outputs.front(), false);
}

ListenSettings ListenSettingsOf(const Settings& settings)
{
    ListenSettings s{};
    s.Device = settings.Device;
    s.Path = settings.Recording.c_str();
    s.Name = settings.Device != nullptr ? settings.Device : settings.Recording.c_str();
    s.Raw = settings.Raw;
    s.Layout = settings.Layout;
    s.Rate = settings.Rate;
    s.Seconds = settings.Seconds;
    s.Record = settings.Record;
    s.Channel = settings.Channel;
    s.List = settings.List;
    s.Salvage = settings.Salvage;
    s.Merge = settings.Merge;
    s.Force = settings.Force;
    s.Quiet = settings.Quiet;
    s.Verbose = settings.Verbose;
    s.Tape = settings.Tape;
    return s;
}

// Listening writes each tape as it goes; the CSV is put in place at its end,
// unless it ended in trouble.
int ListenAndPlace(const Settings& settings, std::FILE*& cycles, CycleWriter* writer,
                   std::vector<OutputFile>& outputs)
{
    int status = Listen(ListenSettingsOf(settings), writer);
    if (const ErrorText error = FinishCycles(writer, cycles, outputs)) {
        CannotWrite(settings.Cycles, error);
        return ExitTrouble;
    }
    std::size_t failed = 0;
    if (status != ExitTrouble && !outputs.empty())
        if (const ErrorText error = PlaceOutputs(outputs, settings.Force, settings.RecordingFile, failed)) {
            CannotWrite(outputs[failed].Name, error);
            status = ExitTrouble;
        }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    GuardTemporaryFiles();
    Settings settings;
    int ended = ParseCommandLine(argc, argv, settings);
    if (ended >= 0)
        return ended;
    const bool fromInput = settings.Recording == "-";
    struct stat recording {};
    if (settings.Device == nullptr && !fromInput && stat(settings.Recording.c_str(), &recording) == 0 &&
        S_ISDIR(recording.st_mode)) {
        std::fprintf(stderr, "tpdecode: cannot read '%s' as audio: it is a folder\n", Shown(settings.Recording).c_str());
        return ExitTrouble;
    }
    ended = ChooseTapeName(settings);
    if (ended >= 0)
        return ended;
    if (settings.Device == nullptr)
        settings.RecordingFile =
            fromInput ? IdentifyDescriptor(STDIN_FILENO) : IdentifyFile(settings.Recording.c_str());

    // An image named after itself is refused for what it is, not for its name.
    if (!settings.Streamed && IsTapeImage(settings.Recording.c_str())) {
        std::fprintf(stderr, "tpdecode: %s\n",
                     CannotReadText(settings.Recording, Shown(settings.Recording), TapeImageGiven).c_str());
        return ExitTrouble;
    }
    // Refused before the recording is opened, which for a FIFO would wait for a writer.
    const FileIdentity tape = IdentifyFile(settings.Tape.c_str());
    if (!settings.List && tape.Known && SameFile(tape, settings.RecordingFile)) {
        CannotWrite(settings.Tape, "it is the recording");
        return ExitTrouble;
    }

    OutputFile cyclesOut{{}, {}, -1, false};
    std::FILE* cycles = nullptr;
    CycleWriter* cycleWriter = nullptr;
    if (settings.Cycles != nullptr) {
        ended = OpenCycles(settings, cyclesOut, cycles);
        if (ended >= 0)
            return ended;
        cycleWriter = StartCycleWriter(cycles);
    }
    std::vector<OutputFile> outputs;
    if (!cyclesOut.Name.empty())
        outputs.push_back(cyclesOut);

    int status = ExitTrouble;
    if (settings.Cycles != nullptr && cycleWriter == nullptr)
        CannotWrite(settings.Cycles, std::strerror(ENOMEM));
    else if (settings.Streamed)
        status = ListenAndPlace(settings, cycles, cycleWriter, outputs);
    else {
        const bool progress = !settings.Quiet && isatty(STDERR_FILENO);
        std::vector<FoundTape> tapes;
        RecordingInfo info{};
        const ErrorText error =
            DecodeRecordingFile(settings.Recording.c_str(), settings.Channel, tapes, info,
                                progress ? ShowProgress : nullptr, cycles ? CollectCycles : nullptr, cycleWriter);
        if (progress)
            ClearProgress();
        const ErrorText cyclesError = FinishCycles(cycleWriter, cycles, outputs);
        if (error != nullptr && settings.Channel > info.Channels && info.Channels > 0)
            std::fprintf(stderr, "tpdecode: '%s' has %u channel%s; there is no channel '%s'\n",
                         Shown(settings.Recording).c_str(), info.Channels, info.Channels == 1 ? "" : "s",
                         Shown(settings.ChannelText).c_str());
        else if (error != nullptr)
            std::fprintf(stderr, "tpdecode: %s\n",
                         CannotReadText(settings.Recording, Shown(settings.Recording), error).c_str());
        else if (cyclesError != nullptr)
            CannotWrite(settings.Cycles, cyclesError);
        else
            status = ReportAndWrite(settings, tapes, info, outputs);
    }
    if (cycles != nullptr && cycles != stdout)
        std::fclose(cycles);
    // A run that ends in trouble leaves nothing written, the CSV included.
    DiscardOutputs(outputs);
    return status;
}
