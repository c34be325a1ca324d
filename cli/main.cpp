// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "convert/convert.h"
#include "tape/tape.h"

namespace {

// Runs one conversion from the command line: the arguments become an input name, two output levels
// and an output name, which go to ConvertTapeFile in a single call. Wrong usage ends the run
// before any conversion starts, with a status different from that of a failed conversion.
enum ExitStatus { ExitSuccess = 0, ExitUsage = 3, ExitConversionFailed = 4 };

constexpr std::uint32_t DefaultLowLevel = 0;
constexpr std::uint32_t DefaultHighLevel = 255;

const char Banner[] =
    "'Tapewell' v1.0\n"
    "~~~~~~~~~~";

const char Usage[] =
    "USAGE: TPWELL.EXE <InFile> [LowLevel/HighLevel] [FileName]\n"
    "       where  InFile - input LVOV file either CLOAD or BLOAD\n"
    "            LowLevel - low output level (0 by default)\n"
    "           HighLevel - high output level (255 by default)\n"
    "            FileName - name of file if InFile.wav isn't good\n"
    "       if You wish to inverse output wave than You may use\n"
    "       the 255/0 instead of the 0/255 by default ;-)\n";

}  // namespace

int main(int argc, char** argv)
{
    // These stand when no levels argument is given, since ScanLevels is then not called.
    std::uint32_t LowLevel = DefaultLowLevel;
    std::uint32_t HighLevel = DefaultHighLevel;

    std::puts(Banner);
    if (argc <= 1) {
        std::puts(Usage);
        return ExitUsage;
    }

    // Arguments are positional; anything after the third is ignored.
    const std::string inName = argv[1];
    if (argc > 2 && !ScanLevels(argv[2], LowLevel, HighLevel)) {
        std::puts("Unable to recognize the levels parameter, must be a Num/Num !");
        return ExitUsage;
    }
    // An output name can only follow a levels argument: with argc 2 or 3 the name is derived from
    // the input's, with 4 it is argv[3].
    const std::string outName = argc > 3 ? std::string(argv[3]) : DeriveWaveName(inName);

    std::printf("Exporting '%s' with levels %u/%u into '%s'\n\n", inName.c_str(), static_cast<unsigned>(LowLevel),
                static_cast<unsigned>(HighLevel), outName.c_str());

    // A null result means success; otherwise it is the message to print.
    if (ErrorText error = ConvertTapeFile(inName.c_str(), LowLevel, HighLevel, outName.c_str())) {
        std::printf("\nError: %s !\n", error);
        return ExitConversionFailed;
    }
    std::puts("\nExported successfully!");
    return ExitSuccess;
}
