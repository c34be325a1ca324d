// SPDX-License-Identifier: MIT
// tpdecode's command line: its options and operands, read into the settings
// of the run, and the usage errors they can give.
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

namespace {

// Turns argv into a filled DecodeSettings, or into the exit status that ends the run.
// ParseCommandLine first takes the options one by one and checks each value alone, then
// TakeOperands shares out what is left between recordings and TAPE, which depends on whether -o or
// --listen was seen. Only then is it known whether the input is streamed, so the rules on which
// options go together come last. An error is reported through UsageError on the spot, and the
// first one ends the parsing.
constexpr char Version[] = "tpdecode 1.0";

// Printed with fputs, which adds no newline, so the text has to end with its own.
const char Help[] =
    "Usage: tpdecode [OPTIONS] RECORDING [TAPE]\n"
    "       tpdecode [OPTIONS] -o TAPE RECORDING...\n"
    "       tpdecode [OPTIONS] --listen[=DEVICE] [TAPE]\n"
    "Reads the LVOV v2.0 tapes recorded in RECORDING (any audio file libsndfile\n"
    "reads; - for standard input) and writes each as an image: TAPE, or into\n"
    "the folder TAPE names, by default RECORDING with the extension .lvt;\n"
    "several tapes as that name with -1, -2, ... before its extension. A\n"
    "damaged tape is reported, and not written unless --salvage. A recording\n"
    "from a pipe or FIFO is decoded as it comes, each tape written as it ends\n"
    "and numbered, as when listening. With -o every argument is a recording,\n"
    "decoded several at once, and no image is written unless all can be.\n"
    "\n"
    "  -o, --output=TAPE   the image, or the folder the images go into\n"
    "  -l, --list          report what the recording holds; write nothing\n"
    "  -c, --channel=CH    read channel CH: left, right or a number from 1\n"
    "                      (by default every channel is read and the best kept)\n"
    "      --salvage       write damaged tapes too, lost bytes as 0x00\n"
    "      --merge         combine takes of the same tape into one image, each\n"
    "                      byte from a take that read it clean, in any of the\n"
    "                      recordings given\n"
    "      --names         name each image after the name in its header\n"
    "      --json          report each tape as a line of JSON on standard output\n"
    "  -j, --jobs=N        decode N recordings at once (by default one a core)\n"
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

// Numbered from 256, above every character value, so that none can be mistaken for a short
// option's letter or for the ':' and '?' that getopt_long returns.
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
    NamesOption,
    JsonOption,
};

// A null flag makes getopt_long return the last column, so a long option with a letter there
// shares the case of its short form; that letter must also stand in the short option string.
// --listen takes its value only after an =, so in "--listen x" the x is an operand, the TAPE. The
// row of zeros ends the table.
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
    {"output", required_argument, nullptr, 'o'},
    {"names", no_argument, nullptr, NamesOption},
    {"json", no_argument, nullptr, JsonOption},
    {"jobs", required_argument, nullptr, 'j'},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

// "left", "right" or a channel number from 1; 0 when it is none of them.
unsigned ParseChannel(const char* text)
{
    if (std::strcmp(text, "left") == 0)
        return 1;
    if (std::strcmp(text, "right") == 0)
        return 2;
    // strtoul would also take leading spaces and a sign, and wrap -1 to a huge number, so the
    // first character must be a digit. 0 is kept out as well, since it is the answer for no
    // channel.
    if (*text < '1' || *text > '9')
        return 0;
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    // "2x" stops at the x and gives 0. A number too long for strtoul comes back as ULONG_MAX,
    // which is over the limit, so errno need not be looked at.
    return *end == '\0' && number <= 0xFFFF ? static_cast<unsigned>(number) : 0;
}

constexpr char DefaultDevice[] = "default";
// The bounds are doubles because ParseNumber returns one. The upper ones for the rate and the jobs
// also keep the later casts to unsigned in range. The longest listening is about 115 days.
constexpr double LowestRate = 4000;
constexpr double HighestRate = 1000000;
constexpr double LongestListen = 1e7;
constexpr double MostJobs = 4096;

// A plain decimal number from 0 to most, digits with at most one point (no
// sign, exponent or hexadecimal); -1 when it is not one.
double ParseNumber(const char* text, double most)
{
    // The shape is checked before strtod sees the text, as strtod alone would take "1e5", "0x10",
    // "inf" or a sign. For "12.5" digits is 2 and fraction 1, so the end is looked for at 2 + 1 +
    // 1 = 4. "5." and ".5" pass, a lone "." has no digit and is refused.
    const std::size_t digits = std::strspn(text, "0123456789");
    const std::size_t fraction = text[digits] == '.' ? std::strspn(text + digits + 1, "0123456789") : 0;
    if (digits + fraction == 0 || text[digits + (text[digits] == '.' ? 1 + fraction : 0)] != '\0')
        return -1;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // strtod follows the locale's decimal point: where that is a comma it stops at the dot, and
    // the text is refused instead of being cut short. A number too large becomes infinity, which
    // is over most.
    return *end == '\0' && number <= most ? number : -1;
}

// A pipe, a FIFO, anything but a regular file or a folder, standard input
// too: read as it comes, never all at once.
bool IsStream(const std::string& recording)
{
    // stat does not open the file, so a FIFO without a writer cannot hold the run up here.
    // Standard input redirected from a regular file is not a stream. A name that is not found
    // counts as a file, so that the reason is given where it is read.
    struct stat file {};
    const int found = recording == "-" ? fstat(STDIN_FILENO, &file) : stat(recording.c_str(), &file);
    return found == 0 && !S_ISREG(file.st_mode) && !S_ISDIR(file.st_mode);
}

// Lets TakeOperands report and return false in one statement; the status is dropped here, and
// ParseCommandLine gives ExitTrouble in its place.
bool Refused(const char* what, const std::string& detail)
{
    UsageError(what, detail);
    return false;
}

// RECORDING [TAPE], or with -o every operand a recording, or when listening
// none; false after a usage error is reported.
bool TakeOperands(int argc, char** argv, DecodeSettings& settings)
{
    // getopt_long has left optind at the first operand, so this holds only once the option loop
    // has run to its end.
    const int operands = argc - optind;
    char** first = argv + optind;
    if (settings.Output != nullptr) {
        settings.Tape = settings.Output;
        settings.TapeGiven = true;
        if (settings.Device != nullptr && operands > 0)
            return Refused("listening has no recording, yet one is given: ", first[0]);
        settings.Recordings.assign(first, first + operands);
    } else {
        // Listening has no recording operand: the device is the recording.
        const int recordings = settings.Device != nullptr ? 0 : 1;
        // With one recording, "a.wav t.lvt" is the most allowed; of three operands the third,
        // first[2], is named. When listening, first[0] is already TAPE.
        if (operands > recordings + 1)
            return Refused("too many operands, from ", first[recordings + 1]);
        // With no operand at all the list stays empty, and is refused below unless a device is
        // listened to.
        settings.Recordings.assign(first, first + std::min(operands, recordings));
        settings.TapeGiven = operands == recordings + 1;
        if (settings.TapeGiven)
            settings.Tape = first[recordings];
    }
    if (settings.Device == nullptr && settings.Recordings.empty())
        return Refused("no recording given", "");
    if (!settings.Recordings.empty())
        settings.Recording = settings.Recordings.front();
    if (settings.Recordings.size() < 2)
        return true;
    // "-" is refused by name, as IsStream says no to it when standard input is a regular file.
    for (const std::string& recording : settings.Recordings)
        if (recording == "-" || IsStream(recording))
            return Refused("several recordings are read from files only, not from ", recording);
    if (settings.Cycles != nullptr)
        return Refused("--cycles is for one recording", "");
    return true;
}

}  // namespace

// Detail may be text from the command line, so it goes through Shown, and control characters in it
// cannot upset the terminal. The status is the same each time, so a caller can return the call
// itself.
int UsageError(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "tpdecode: %s%s\nTry 'tpdecode --help' for more information.\n", what, Shown(detail).c_str());
    return ExitTrouble;
}

// Returns -1 when the run goes on, or the exit status it ends with.
int ParseCommandLine(int argc, char** argv, DecodeSettings& settings)
{
    // Silences getopt's own messages; the leading ':' in the option string makes a missing value
    // come back as ':' instead of '?', so that the two get different messages.
    opterr = 0;
    for (;;) {
        const int option = getopt_long(argc, argv, ":lc:o:j:fqvh", Options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'l':
            settings.List = true;
            break;
        case 'c':
            settings.Channel = ParseChannel(optarg);
            settings.ChannelText = optarg;
            // In the settings 0 means every channel, so a value that did not parse must end the
            // run here, or it would pass for no choice at all.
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
            // A malformed number is -1, which is below the lowest rate too, so one test covers
            // both. A fraction passes and is dropped by the cast: 44100.5 asks for 44100.
            if (rate < LowestRate)
                return UsageError("the rate must be a number of Hz from 4000 to 1000000, not ", optarg);
            settings.Rate = static_cast<unsigned>(rate);
            break;
        }
        case SecondsOption:
            settings.Seconds = ParseNumber(optarg, LongestListen);
            // 0 stands for no bound in the settings, so it cannot be asked for; -1 from a
            // malformed number is caught with it.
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
        case 'o':
            settings.Output = optarg;
            break;
        case NamesOption:
            settings.Names = true;
            break;
        case JsonOption:
            settings.Json = true;
            break;
        case 'j': {
            const double jobs = ParseNumber(optarg, MostJobs);
            // The test against 1 comes first, so that -1 is never cast to unsigned, which is
            // undefined. 2.5 differs from its cast, 2, and is refused.
            if (jobs < 1 || jobs != static_cast<unsigned>(jobs))
                return UsageError("the jobs must be a whole number from 1 to 4096, not ", optarg);
            settings.Jobs = static_cast<unsigned>(jobs);
            break;
        }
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
            // A value is missing only when the option is the last argument, and getopt has by then
            // stepped past it, so it stands just before optind.
            return UsageError("an option needs a value: ", argv[optind - 1]);
        default:
            return UsageError("unknown option: ", argv[optind - 1]);
        }
    }
    if (!TakeOperands(argc, argv, settings))
        return ExitTrouble;
    // The device is tested first because listening leaves Recording empty. Looking at the first
    // recording is enough, as TakeOperands has refused a stream among several.
    settings.Streamed = settings.Device != nullptr || IsStream(settings.Recording);
    // Whether an option was given is read from its setting having left its default, which works
    // because a zero for --seconds or --rate was refused above.
    if (!settings.Streamed && (settings.Raw || settings.Seconds > 0 || settings.Record != nullptr))
        return UsageError("--raw-format, --seconds and --record are for listening and streams, not a file", "");
    if (settings.Device != nullptr && settings.Raw)
        return UsageError("--raw-format is for a stream, not for listening", "");
    if (settings.Device == nullptr && settings.Rate > 0)
        return UsageError("--rate is for listening", "");
    if (settings.Streamed && settings.Names)
        return UsageError("--names is for recording files, not for listening or streams", "");
    // Compared by descriptor, not by name, so that /dev/stdout is caught as well as -.
    if (settings.Json && settings.Cycles != nullptr && DescriptorNamed(settings.Cycles) == STDOUT_FILENO)
        return UsageError("--json and --cycles - would both write standard output", "");
    // ChooseTapeName looks at the last character of a given TAPE, which an empty string does not
    // have, so -o "" has to be stopped here.
    if (settings.TapeGiven) {
        if (settings.Tape.empty())
            return UsageError("the tape's name is empty", "");
        // An image is only ever written to a file of its own, so - would be a file named so.
        if (settings.Tape == "-")
            return UsageError("TAPE cannot be standard output; for a file named -, give ./-", "");
    }
    // Negative, so that it cannot be mistaken for an exit status; main goes on only while the
    // result is below 0.
    return -1;
}
