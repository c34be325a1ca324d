// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// 375 µs at 8000 samples per second: half of a short cycle.
constexpr std::uint32_t UnitSamples = 3;
constexpr std::uint32_t ShortHalf = UnitSamples;
constexpr std::uint32_t LongHalf = 2 * UnitSamples;

// Appends the low size bytes, least significant first: 8000 is 0x1F40, so four bytes of it are 40
// 1F 00 00.
void PutLe(std::string& out, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string MakeTape(const Bytes& payload)
{
    return std::string("LVOV/2.0/") + std::string(payload.begin(), payload.end());
}

Bytes SomeBytes(std::size_t count, std::uint32_t seed)
{
    Bytes bytes(count);
    // Xorshift never leaves 0, so the + 1 gives seed 0 a state to start from: 1 becomes 270369,
    // whose bits 11 to 18 make the first byte 0x84.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 11);
    }
    return bytes;
}

std::string WaveHeader(std::uint32_t dataSize)
{
    std::string header = "RIFF";
    // RIFF's size leaves out its own tag and size field: 44 header bytes less 8 is 36.
    PutLe(header, dataSize + 36, 4);
    header += "WAVEfmt ";
    PutLe(header, 16, 4);    // format chunk size
    PutLe(header, 1, 2);     // PCM
    PutLe(header, 1, 2);     // mono
    PutLe(header, 8000, 4);  // samples per second
    PutLe(header, 8000, 4);  // bytes per second
    PutLe(header, 1, 2);     // bytes per frame
    PutLe(header, 8, 2);     // bits per sample
    header += "data";
    PutLe(header, dataSize, 4);
    return header;
}

// Works in two passes: samples become run lengths, then the cursor c walks the runs in pairs, a
// low and a high half to a cycle. The first fault ends the reading and leaves what was decoded so
// far beside Error.
Recording DecodeRecording(const std::uint8_t* samples, std::size_t count, std::uint8_t low, std::uint8_t high)
{
    Recording rec;
    // Half cycles as a tape input sees them: lengths of runs at one level.
    std::vector<std::uint32_t> halves;
    for (std::size_t i = 0; i < count;) {
        const std::uint8_t level = samples[i];
        if (level != low && level != high) {
            rec.Error = "sample " + std::to_string(i) + " is at neither level";
            return rec;
        }
        // Runs alternate between the levels, so a low start puts low halves at even indexes and
        // high ones at odd, which the pairing below relies on.
        if (i == 0 && level != low) {
            rec.Error = "the signal starts high";
            return rec;
        }
        std::size_t end = i;
        while (end < count && samples[end] == level)
            ++end;
        halves.push_back(static_cast<std::uint32_t>(end - i));
        i = end;
    }
    if (halves.size() % 2 != 0) {
        rec.Error = "the signal ends low";
        return rec;
    }

    const std::size_t cycles = halves.size() / 2;
    std::size_t c = 0;
    // False past the last cycle, so the loops below stop at the end of the signal.
    auto cycleIs = [&](std::size_t k, std::uint32_t half) {
        return k < cycles && halves[2 * k] == half && halves[2 * k + 1] == half;
    };
    // A byte is a long start cycle, eight bits from the lowest up and four short stop cycles: 12 +
    // 8 * 12 + 24 = 132 samples whatever its value. On failure c stays at the cycle that did not
    // fit, for where() to report.
    auto readByte = [&](std::uint8_t& value) {
        if (!cycleIs(c, LongHalf))
            return false;
        ++c;
        value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // A 0 is one long cycle and a 1 two short ones: 0x05 reads as two short, one long, two
            // short, five long.
            if (cycleIs(c, LongHalf)) {
                ++c;
            } else if (cycleIs(c, ShortHalf) && cycleIs(c + 1, ShortHalf)) {
                value = static_cast<std::uint8_t>(value | (1u << bit));
                c += 2;
            } else {
                return false;
            }
        }
        for (int stop = 0; stop < 4; ++stop, ++c)
            if (!cycleIs(c, ShortHalf))
                return false;
        return true;
    };
    auto where = [&] { return " at cycle " + std::to_string(c); };

    while (cycleIs(c, ShortHalf))
        ++c;
    rec.FirstPilotCycles = static_cast<std::uint32_t>(c);
    for (int i = 0; i < 16; ++i) {
        std::uint8_t value;
        if (!readByte(value)) {
            rec.Error = "header byte " + std::to_string(i) + " is malformed" + where();
            return rec;
        }
        rec.Header.push_back(value);
    }
    // The gap runs straight into the low half of the second pilot's first cycle.
    if (c >= cycles || halves[2 * c] <= ShortHalf || halves[2 * c + 1] != ShortHalf) {
        rec.Error = "no gap and pilot after the header" + where();
        return rec;
    }
    // A gap of 12288 samples shows as a low run of 12291, and its cycle already counts as the
    // pilot's first.
    rec.GapSamples = halves[2 * c] - ShortHalf;
    ++c;
    rec.SecondPilotCycles = 1;
    for (; cycleIs(c, ShortHalf); ++c)
        ++rec.SecondPilotCycles;
    // Whatever follows the second pilot has to be whole bytes up to the last cycle; nothing there
    // leaves Body empty without an error.
    while (c < cycles) {
        std::uint8_t value;
        if (!readByte(value)) {
            rec.Error = "body byte " + std::to_string(rec.Body.size()) + " is malformed" + where();
            return rec;
        }
        rec.Body.push_back(value);
    }
    return rec;
}

std::string CheckWave(const std::string& wave, const Bytes& payload, std::uint8_t low, std::uint8_t high)
{
    if (payload.size() < 7)
        return "a recording needs seven payload bytes";
    // The sections' lengths in samples: pilot, type bytes, header field, gap, pilot, body.
    const std::size_t expectedData = 61440 + 1320 + 792 + 12288 + 15360 + 132 * (payload.size() - 7);
    // The sections ahead of the body come to 91200 samples, so 40 payload bytes need 91200 + 132 *
    // 33 = 95556. Checking the size first also keeps the sample reads below inside wave.
    if (wave.size() != 44 + expectedData)
        return "file size " + std::to_string(wave.size()) + ", expected " + std::to_string(44 + expectedData);
    if (wave.compare(0, 44, WaveHeader(static_cast<std::uint32_t>(expectedData))) != 0)
        return "the WAV header differs";

    const auto* samples = reinterpret_cast<const std::uint8_t*>(wave.data() + 44);
    // Equal levels leave no edges to decode, so beyond the length only the value can be checked.
    if (low == high) {
        for (std::size_t i = 0; i < expectedData; ++i)
            if (samples[i] != low)
                return "the flat signal has another level at sample " + std::to_string(i);
        return "";
    }

    const Recording rec = DecodeRecording(samples, expectedData, low, high);
    if (!rec.Error.empty())
        return rec.Error;
    if (rec.FirstPilotCycles != 10240)
        return "first pilot of " + std::to_string(rec.FirstPilotCycles) + " cycles";
    // The first payload byte is recorded ten times and the next six once; the rest form the body.
    Bytes header(10, payload[0]);
    header.insert(header.end(), payload.begin() + 1, payload.begin() + 7);
    if (rec.Header != header)
        return "the header block differs";
    if (rec.GapSamples != 12288)
        return "gap of " + std::to_string(rec.GapSamples) + " samples";
    if (rec.SecondPilotCycles != 2560)
        return "second pilot of " + std::to_string(rec.SecondPilotCycles) + " cycles";
    if (rec.Body != Bytes(payload.begin() + 7, payload.end()))
        return "the body differs";
    return "";
}

ToolRun RunTool(const std::vector<std::string>& args, const std::string& folder, const ToolSetting& setting)
{
    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    // Written whole before the tool starts: a pipe holds this much without a reader.
    if (!setting.Stdin.empty()) {
        if (setting.Stdin.size() > 4096 || pipe(inPipe) != 0 ||
            write(inPipe[1], setting.Stdin.data(), setting.Stdin.size()) != static_cast<ssize_t>(setting.Stdin.size()))
            throw std::runtime_error("cannot feed standard input");
        // Closed before the fork, so the tool inherits no copy of the write end and its input ends
        // after these bytes.
        close(inPipe[1]);
    }

    std::vector<std::string> words = {TPWELL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into words, which must stay unchanged until execv.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        const int input = inPipe[0] >= 0 ? inPipe[0] : open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        if (setting.FileSizeLimit != 0) {
            // Ignored, the signal lets the write fail with EFBIG as it does under a shell's ulimit -f.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {setting.FileSizeLimit, setting.FileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        // Changing folder in the child leaves the test's own alone. A relative TPWELL_PATH would
        // be looked up from folder.
        if (chdir(folder.c_str()) == 0)
            execv(argv[0], argv.data());
        // _exit skips the exit handlers and output buffers copied from the test process; a tool
        // that cannot be started shows as Status 127.
        _exit(127);
    }
    // If the parent kept these write ends, read would never return 0 and the loop would last until
    // the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0)
        close(inPipe[0]);

    ToolRun run{};
    pollfd fds[] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[] = {&run.Out, &run.Err};
    int openPipes = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ToolTimeoutSeconds);
    while (openPipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Both pipes are watched together, since a tool blocked on a full one would never get to
        // finish the other. The one deadline covers the whole run, however often output arrives.
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed write end sets revents too, as POLLHUP, and read then gives 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll passes over negative descriptors, so the other pipe can still be waited
                // for.
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    // Comes after the output is drained, as a tool stuck on a full pipe would never exit. It also
    // reaps one killed at the deadline, whose Status is 128 + 9 = 137.
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tpwell-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the modifiable string.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Path = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}
