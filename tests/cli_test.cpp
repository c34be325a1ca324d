// SPDX-License-Identifier: MIT
// The built tool run as a user runs it: whole standard output, exit status,
// and every file in its folder afterwards, one table row per case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// The tool's texts, written out here rather than taken from its sources.
const std::string Banner = "'Tapewell' v1.0\n~~~~~~~~~~\n";
const std::string Usage =
    "USAGE: TPWELL.EXE <InFile> [LowLevel/HighLevel] [FileName]\n"
    "       where  InFile - input LVOV file either CLOAD or BLOAD\n"
    "            LowLevel - low output level (0 by default)\n"
    "           HighLevel - high output level (255 by default)\n"
    "            FileName - name of file if InFile.wav isn't good\n"
    "       if You wish to inverse output wave than You may use\n"
    "       the 255/0 instead of the 0/255 by default ;-)\n"
    "\n";
const std::string BadLevels = "Unable to recognize the levels parameter, must be a Num/Num !\n";
// Ends in a carriage return without a newline, so on a terminal the next text starts over this
// line. Failed therefore begins its text with a newline.
const std::string Saving = "  Wave has been done. Saving it...\r";
// Follows Saving once the output has been opened and written. Cases where the output cannot be
// opened expect Saving without it, and cases that fail on closing expect it before the error.
const std::string Tick = "\xFB\n";
const std::string Exported = "\nExported successfully!\n";

// The levels are the numbers as the tool understood them, not the argument as typed: "+5/-0" is
// announced as 5/0 and "-1/0" as 4294967295/0.
std::string Announce(const std::string& in, const std::string& levels, const std::string& out)
{
    return "Exporting '" + in + "' with levels " + levels + " into '" + out + "'\n\n";
}

std::string Readed(std::size_t n)
{
    return "Well, readed all " + std::to_string(n) + " bytes of the source file.\n";
}

// Needs at least one byte, because the label is chosen from payload[0]. The size covers the sample
// data without the WAV header: 20 payload bytes give (44 * 20 + 30092) * 3 = 92916.
std::string Synthesized(const Bytes& payload)
{
    const std::size_t n = payload.size();
    const char* label = payload[0] == 0xD0 ? "BSAVE" : payload[0] == 0xD3 ? "CSAVE" : "UNKNOWN";
    return "Preparing " + std::to_string((44 * n + 30092) * 3) + " bytes of memory for the target waveform...\n" +
           "Generating " + label + " header...\n" + "Generating body (rest of other datas)...\n";
}

std::string Failed(const std::string& text)
{
    return "\nError: " + text + " !\n";
}

// The size must be at least 1, since the first byte is overwritten with the type. The second
// argument of SomeBytes changes with both size and type, so that payloads are not all built from
// the same call.
Bytes Payload(std::uint8_t type, std::size_t size)
{
    Bytes payload = SomeBytes(size, size + type);
    payload[0] = type;
    return payload;
}

// Default payload of CliCase and Converts. Its 20 bytes make 92916 bytes of sound, or 92960 with
// the 44-byte header, and several cases below depend on that size.
const Bytes Csave = Payload(0xD3, 20);

struct CliCase {
    std::string Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Files;          // written into the folder first
    // May stay empty, so the test checks it before calling. It runs after Files are written, which
    // lets a case link to one of them.
    std::function<void(const std::string&)> Prepare;  // then anything else the case needs there
    // Has no default, so whoever builds a case must set it: 0 for a conversion, 3 for the usage
    // text or rejected levels, 4 for a failure after the announcement.
    int Status;
    std::string Out;
    std::string Wave;  // where the recording must be written; empty when nothing may be
    // What the recording must contain, which is less than the input file holds when the payload is
    // cut at 65536 bytes.
    Bytes Payload = Csave;
    // Sample values as stored in the wave, a single byte each. An announced level of 300 is stored
    // as 300 - 256 = 44.
    std::uint8_t Low = 0;
    std::uint8_t High = 255;
    ToolSetting Setting;
    std::string Incomplete;  // a file left holding the first Setting.FileSizeLimit bytes of the recording's WAV
};

// GoogleTest prints the parameter through this operator, so a failing case shows its name instead
// of a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const CliCase& c)
{
    return out << c.Name;
}

// A whole successful conversion of payload from in to out.
CliCase Converts(std::string name, std::vector<std::string> args, std::string levels, std::uint8_t low,
                 std::uint8_t high, const std::string& out, Bytes payload = Csave)
{
    // Whatever lies past 65536 payload bytes is never read.
    const Bytes read(payload.begin(), payload.begin() + static_cast<long>(std::min<std::size_t>(payload.size(), 65536)));
    CliCase c;
    c.Name = std::move(name);
    // The file gets the whole payload while the expected texts and wave use only the part that is
    // read: 70000 bytes go in, 65536 are expected back. This line and the Out line use args[0], so
    // both must stay ahead of the move of args.
    c.Files = {{args[0], MakeTape(payload)}};
    c.Status = 0;
    c.Out = Banner + Announce(args[0], levels, out) + Readed(read.size()) + Synthesized(read) + Saving + Tick + Exported;
    c.Args = std::move(args);
    c.Wave = out;
    c.Payload = read;
    c.Low = low;
    c.High = high;
    return c;
}

// The banner is followed directly by the error, with no announcement, because the levels are
// judged before any file is named. Wave stays empty, so the folder must come out unchanged.
CliCase Rejected(const std::string& levels)
{
    CliCase c;
    c.Name = "levels '" + levels + "' are rejected";
    c.Args = {"tape.lvt", levels};
    c.Files = {{"tape.lvt", MakeTape(Csave)}};
    c.Status = 3;
    c.Out = Banner + BadLevels;
    return c;
}

// Fails with text after the input was announced under in, into out.
CliCase Fails(std::string name, std::vector<std::string> args, std::map<std::string, std::string> files,
              const std::string& out, const std::string& afterAnnounce)
{
    CliCase c;
    c.Name = std::move(name);
    // Reads args[0], so it must come before args is moved. The announced levels are fixed at
    // 0/255, so this helper suits only cases that run with those levels. Wave is left empty: a
    // failure may not leave a recording behind.
    c.Out = Banner + Announce(args[0], "0/255", out) + afterAnnounce;
    c.Args = std::move(args);
    c.Files = std::move(files);
    c.Status = 4;
    return c;
}

// The output from reading the tape to generating the body. The tool opens its output only after
// this, so failures on the output side expect all of it first. The payload must not be empty, as
// Synthesized looks at its first byte.
std::string Synthesis(const Bytes& payload)
{
    return Readed(payload.size()) + Synthesized(payload);
}

// Builds the whole table in a fixed order. The position of a case becomes the number at the front
// of its test name, so inserting a case renumbers those after it.
std::vector<CliCase> Cases()
{
    const std::string tape = MakeTape(Csave);
    const std::string synth = Synthesis(Csave);
    std::vector<CliCase> cases;

    CliCase usage;
    usage.Name = "no arguments print the usage";
    usage.Status = 3;
    usage.Out = Banner + Usage;
    cases.push_back(usage);

    // Levels as the C scanner reads "%u/%u".
    cases.push_back(Converts("default levels", {"tape.lvt"}, "0/255", 0, 255, "tape.wav"));
    cases.push_back(Converts("inverted levels", {"tape.lvt", "255/0"}, "255/0", 255, 0, "tape.wav"));
    cases.push_back(Converts("text after the levels", {"tape.lvt", "0/255xyz"}, "0/255", 0, 255, "tape.wav"));
    cases.push_back(Converts("blank after the slash", {"tape.lvt", "0/ 255"}, "0/255", 0, 255, "tape.wav"));
    // %u skips any white space before a number, newlines and form feeds included, but not before
    // the slash, which is why "0 /255" is in the rejected list.
    cases.push_back(
        Converts("every blank before numbers", {"tape.lvt", " \t\n\v\f\r7/\r\n\t9"}, "7/9", 7, 9, "tape.wav"));
    cases.push_back(Converts("signed levels", {"tape.lvt", "+5/-0"}, "5/0", 5, 0, "tape.wav"));
    // The announcement shows the full 32-bit value, while the wave keeps its low byte: 4294967295
    // becomes 255.
    cases.push_back(Converts("minus one wraps", {"tape.lvt", "-1/0"}, "4294967295/0", 255, 0, "tape.wav"));
    cases.push_back(Converts("two to the 32nd wraps", {"tape.lvt", "4294967296/255"}, "0/255", 0, 255, "tape.wav"));
    // Both numbers are taken modulo 2^32 and not capped at a maximum. Their low bytes are the
    // samples: 1661992959 gives 255 and 119304647 gives 199.
    cases.push_back(Converts("long digit strings wrap", {"tape.lvt", "99999999999999999999/111111111111111111111111111111"},
                             "1661992959/119304647", 255, 199, "tape.wav"));
    // The digits wrap first and the sign is applied afterwards: 4294967301 becomes 5, minus 5
    // becomes 4294967291, and its low byte is 251.
    cases.push_back(Converts("negated long digit string", {"tape.lvt", "-4294967301/2"}, "4294967291/2", 251, 2,
                             "tape.wav"));
    cases.push_back(Converts("levels above 255", {"tape.lvt", "300/0"}, "300/0", 44, 0, "tape.wav"));
    cases.push_back(Converts("high level 256", {"tape.lvt", "1/256"}, "1/256", 1, 0, "tape.wav"));
    cases.push_back(Converts("equal levels are flat", {"tape.lvt", "128/128"}, "128/128", 128, 128, "tape.wav"));
    // Each text breaks one rule: the slash must follow the first number at once, a sign must touch
    // its digits, and both numbers must be there. "0x10/0" fails because decimal reading stops
    // after the 0 and finds an x where the slash belongs. An empty argument is rejected too and
    // does not mean the default levels.
    for (const char* levels : {"0-255", "abc", "0 /255", "", "/255", "0/", "- 1/0", "+/1", "0x10/0", "0/-"})
        cases.push_back(Rejected(levels));

    // The output name.
    cases.push_back(Converts("extension replaced", {"tape.lvt.bak"}, "0/255", 0, 255, "tape.lvt.wav"));
    cases.push_back(Converts("extension added", {"tape"}, "0/255", 0, 255, "tape.wav"));
    cases.push_back(Converts("dot file", {".hidden"}, "0/255", 0, 255, ".wav"));
    // The last dot counts even when it belongs to a folder, so everything from ".dir/tape" on is
    // replaced and the recording lands beside the folder, not in it.
    cases.push_back(Converts("dot in a folder name", {"old.dir/tape"}, "0/255", 0, 255, "old.wav"));
    // The only dot is the first character, so nothing is left in front of the new extension.
    cases.push_back(Converts("leading dot slash", {"./tape"}, "0/255", 0, 255, ".wav"));
    cases.push_back(Converts("given name is kept", {"tape.lvt", "0/255", "out.snd"}, "0/255", 0, 255, "out.snd"));
    cases.push_back(
        Converts("fourth argument ignored", {"tape.lvt", "255/0", "out.wav", "more"}, "255/0", 255, 0, "out.wav"));
    // The folders take 120 + 1 + 120 + 1 + 120 = 362 characters, so the whole path passes 255
    // while each single name stays short enough for common file systems.
    const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c');
    cases.push_back(Converts("names longer than 255", {deep + "/tape.lvt"}, "0/255", 0, 255, deep + "/tape.wav"));
    CliCase replaced = Converts("existing output replaced", {"tape.lvt"}, "0/255", 0, 255, "tape.wav");
    // Longer than the 92960 bytes of the new WAV. If the old file were overwritten without being
    // cut, 7040 of its bytes would remain at the end.
    replaced.Files["tape.wav"] = std::string(100000, 'x');
    cases.push_back(replaced);

    // The payload.
    for (std::size_t n = 0; n < 7; ++n) {
        // A prefix of 0 to 6 bytes. The tape is still read and its size reported, but the tool
        // stops before it announces any memory, so Synthesized is not expected.
        const Bytes shortPayload(Csave.begin(), Csave.begin() + static_cast<long>(n));
        cases.push_back(Fails("payload of " + std::to_string(n) + " bytes", {"tape.lvt"},
                              {{"tape.lvt", MakeTape(shortPayload)}}, "tape.wav",
                              Readed(n) + Failed("Incomplete tape header")));
    }
    // The shortest payload that converts, one byte past the failing range above: (44 * 7 + 30092)
    // * 3 = 91200 bytes of sound.
    cases.push_back(Converts("payload of 7 bytes", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0xD3, 7)));
    cases.push_back(Converts("payload of 8 bytes", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0xD3, 8)));
    cases.push_back(Converts("BSAVE type", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0xD0, 30)));
    cases.push_back(Converts("unknown type", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0x42, 30)));
    cases.push_back(Converts("largest payload", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0xD0, 65536)));
    // The last 4464 bytes are ignored without a message, and the tool reports 65536 bytes as read.
    cases.push_back(Converts("payload cut at 65536", {"tape.lvt"}, "0/255", 0, 255, "tape.wav", Payload(0xD0, 70000)));

    // The input.
    cases.push_back(Fails("missing input", {"none.lvt"}, {}, "none.wav", Failed("Unable to open file")));
    // An empty argument still counts as an argument, so the run gets as far as the announcement
    // instead of printing the usage.
    cases.push_back(Fails("empty input name", {""}, {}, ".wav", Failed("Unable to open file")));
    cases.push_back(Fails("empty input file", {"tape.lvt"}, {{"tape.lvt", ""}}, "tape.wav",
                          Failed("Unable to read file signature")));
    // One byte short of the nine-byte signature. That is reported as a read failure, not as a
    // wrong signature.
    cases.push_back(Fails("eight bytes", {"tape.lvt"}, {{"tape.lvt", "LVOV/2.0"}}, "tape.wav",
                          Failed("Unable to read file signature")));
    cases.push_back(Fails("lower case signature", {"tape.lvt"}, {{"tape.lvt", "lvov/2.0/" + tape.substr(9)}},
                          "tape.wav", Failed("Not the LVOV v2.0 file")));
    cases.push_back(Fails("another version", {"tape.lvt"}, {{"tape.lvt", "LVOV/2.1/" + tape.substr(9)}}, "tape.wav",
                          Failed("Not the LVOV v2.0 file")));
    // Every byte of the signature counts, the last one too.
    for (std::size_t i = 0; i < 9; ++i) {
        std::string wrong = tape;
        // Flipping the lowest bit always yields a different byte, so exactly one position is wrong
        // in each round.
        wrong[i] = static_cast<char>(wrong[i] ^ 1);
        cases.push_back(Fails("signature byte " + std::to_string(i) + " differs", {"tape.lvt"}, {{"tape.lvt", wrong}},
                              "tape.wav", Failed("Not the LVOV v2.0 file")));
    }
    // The folder can be opened and only reading from it fails, hence the signature message and not
    // the one about opening.
    CliCase folderInput = Fails("folder as input", {"tape.dir"}, {}, "tape.wav", Failed("Unable to read file signature"));
    folderInput.Prepare = [](const std::string& folder) { fs::create_directory(folder + "/tape.dir"); };
    cases.push_back(folderInput);
    cases.push_back(Fails("null device as input", {"/dev/null"}, {}, "/dev/null.wav",
                          Failed("Unable to read file signature")));
    // Unlike the null device it supplies as many bytes as asked for, all zero, so the read
    // succeeds and the comparison fails.
    cases.push_back(Fails("zero device as input", {"/dev/zero"}, {}, "/dev/zero.wav", Failed("Not the LVOV v2.0 file")));
    // Longer than Linux accepts for a path, so opening fails whatever the folder holds. It serves
    // as an input name here and as an output name below.
    const std::string huge(5000, 'n');
    cases.push_back(Fails("input name too long to open", {huge}, {}, huge + ".wav", Failed("Unable to open file")));

    // The output.
    cases.push_back(Fails("empty output name", {"tape.lvt", "0/255", ""}, {{"tape.lvt", tape}}, "",
                          synth + Saving + Failed("Unable to open waveform file")));
    cases.push_back(Fails("output folder missing", {"tape.lvt", "0/255", "none/out.wav"}, {{"tape.lvt", tape}},
                          "none/out.wav", synth + Saving + Failed("Unable to open waveform file")));
    CliCase folderOutput = Fails("folder as output", {"tape.lvt", "0/255", "out.dir"}, {{"tape.lvt", tape}},
                                 "out.dir", synth + Saving + Failed("Unable to open waveform file"));
    folderOutput.Prepare = [](const std::string& folder) { fs::create_directory(folder + "/out.dir"); };
    cases.push_back(folderOutput);
    cases.push_back(Fails("dot as output", {"tape.lvt", "0/255", "."}, {{"tape.lvt", tape}}, ".",
                          synth + Saving + Failed("Unable to open waveform file")));
    cases.push_back(Fails("output name too long to open", {"tape.lvt", "0/255", huge}, {{"tape.lvt", tape}}, huge,
                          synth + Saving + Failed("Unable to open waveform file")));
    // /dev/full opens normally but refuses data for lack of space. The error is expected from
    // closing, after Tick.
    cases.push_back(Fails("full device", {"tape.lvt", "0/255", "/dev/full"}, {{"tape.lvt", tape}}, "/dev/full",
                          synth + Saving + Tick + Failed("Unable to close waveform file")));
    // One byte short of the whole file: the writes fit in the limit, only the final flush of the buffer fails.
    CliCase sizeLimit = Fails("final flush over the file-size limit", {"tape.lvt"}, {{"tape.lvt", tape}}, "tape.wav",
                              synth + Saving + Tick + Failed("Unable to close waveform file"));
    // 44 + 92916 - 1 = 92959 bytes. The formula follows the size of Csave, so the limit stays one
    // byte short if that payload changes.
    sizeLimit.Setting.FileSizeLimit = 44 + (44 * Csave.size() + 30092) * 3 - 1;
    // The cut file stays in the folder after the failure. Naming it here makes the test check it
    // and expect it, while Wave stays empty because no complete recording exists.
    sizeLimit.Incomplete = "tape.wav";
    cases.push_back(sizeLimit);

    // The output never overwrites the input.
    const std::string same = Failed("Output file is the input file");
    // Nothing follows the announcement but the error: the two files are compared before the tape
    // is read. A tape already ending in .wav gets its own name as the default output.
    cases.push_back(Fails("derived name is the input", {"tape.wav"}, {{"tape.wav", tape}}, "tape.wav", same));
    cases.push_back(
        Fails("given name is the input", {"tape.lvt", "0/255", "./tape.lvt"}, {{"tape.lvt", tape}}, "./tape.lvt", same));
    // The two names differ as text, so this is caught only by looking at which file they lead to.
    CliCase symlinked = Fails("output links to the input", {"tape.lvt", "0/255", "link.wav"}, {{"tape.lvt", tape}},
                              "link.wav", same);
    symlinked.Prepare = [](const std::string& folder) { fs::create_symlink("tape.lvt", folder + "/link.wav"); };
    cases.push_back(symlinked);
    CliCase hardLinked = Fails("output is a hard link to the input", {"tape.lvt", "0/255", "link.wav"},
                               {{"tape.lvt", tape}}, "link.wav", same);
    // Neither name is a symbolic link here, so resolving links would not reveal that both are the
    // same file.
    hardLinked.Prepare = [](const std::string& folder) {
        fs::create_hard_link(folder + "/tape.lvt", folder + "/link.wav");
    };
    cases.push_back(hardLinked);
    CliCase linkedInput = Fails("input is a link to the output", {"link.lvt", "0/255", "tape.lvt"},
                                {{"tape.lvt", tape}}, "tape.lvt", same);
    linkedInput.Prepare = [](const std::string& folder) { fs::create_symlink("tape.lvt", folder + "/link.lvt"); };
    cases.push_back(linkedInput);
    // Files that are not regular: opening them to read or write would block or destroy them.
    CliCase fifo = Fails("a FIFO is input and output", {"tape.fifo", "0/255", "tape.fifo"}, {}, "tape.fifo", same);
    fifo.Prepare = [](const std::string& folder) {
        // A failed mkfifo must stop the case, since without the FIFO the run would test a missing
        // input instead.
        if (mkfifo((folder + "/tape.fifo").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
    };
    cases.push_back(fifo);
    CliCase pipeBoth = Fails("a pipe is input and output", {"/dev/stdin", "0/255", "/dev/stdin"}, {}, "/dev/stdin", same);
    pipeBoth.Setting.Stdin = tape;
    cases.push_back(pipeBoth);
    // Differs from the earlier null device case, where the derived output was /dev/null.wav and
    // therefore another file.
    cases.push_back(Fails("null device is input and output", {"/dev/null", "0/255", "/dev/null"}, {}, "/dev/null", same));
    CliCase pipeInput = Converts("a pipe as input", {"/dev/stdin", "0/255", "out.wav"}, "0/255", 0, 255, "out.wav");
    // Converts has listed args[0] as a file to write. An absolute path replaces the folder when
    // joined to it, so the test would write to the real /dev/stdin if this entry stayed. The tape
    // arrives through Setting.Stdin instead.
    pipeInput.Files.clear();
    pipeInput.Setting.Stdin = tape;
    cases.push_back(pipeInput);
    return cases;
}

// Every entry below folder: file contents, link targets and folders.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // Links must be tested first, because the other checks follow a link and would describe
        // its target. FIFOs are only labelled, since reading one with no writer would block.
        if (entry.is_symlink())
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_fifo())
            entries[name] = "FIFO";
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = ReadFile(entry.path().string());
    }
    return entries;
}

// Holds no state of its own; each test takes its case from GetParam and works in a new TempFolder.
class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExitsAndWritesExactly)
{
    const CliCase& c = GetParam();
    TempFolder folder;
    for (const auto& [name, content] : c.Files) {
        const fs::path path = fs::path(folder.Path) / name;
        // Some names contain folders, such as "old.dir/tape", and these must exist before the file
        // can be written.
        fs::create_directories(path.parent_path());
        WriteFile(path.string(), content);
    }
    if (c.Prepare)
        c.Prepare(folder.Path);
    // Taken after all preparation and before the run. It becomes the expected result, to which
    // only the recording or the incomplete file is added below.
    auto expected = Snapshot(folder.Path);

    const ToolRun run = RunTool(c.Args, folder.Path, c.Setting);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, c.Out);
    // Error messages belong on standard output, so standard error must stay empty even in failing
    // cases.
    EXPECT_EQ(run.Err, "");

    auto after = Snapshot(folder.Path);
    if (!c.Wave.empty()) {
        const std::string wave = ReadFile(folder.Path + "/" + c.Wave);
        EXPECT_EQ(CheckWave(wave, c.Payload, c.Low, c.High), "");
        // CheckWave has already judged the content, so the file is entered as found. This replaces
        // any earlier content under that name, and the last comparison then covers everything else
        // in the folder.
        expected[fs::path(c.Wave).lexically_normal().string()] = wave;
    }
    if (!c.Incomplete.empty()) {
        const std::string part = ReadFile(folder.Path + "/" + c.Incomplete);
        const std::size_t dataSize = (44 * c.Payload.size() + 30092) * 3;
        EXPECT_EQ(part.size(), c.Setting.FileSizeLimit);
        // The header must already state the full data size although the file is cut: 92916 in the
        // header, with 92915 bytes after it.
        EXPECT_EQ(part.substr(0, 44), WaveHeader(static_cast<std::uint32_t>(dataSize)));
        expected[c.Incomplete] = part;
    }
    // Compares names and contents together, so a changed input, a stray file and a missing one all
    // fail here.
    EXPECT_EQ(after, expected) << "the folder holds other files than it should";
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CliCase>& info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. The index keeps names apart that differ only in
                             // punctuation; the first case becomes
                             // "0_no_arguments_print_the_usage".
                             std::string name = std::to_string(info.index) + "_";
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can have.
                             for (char ch : info.param.Name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
