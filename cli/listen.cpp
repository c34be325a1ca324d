// SPDX-License-Identifier: MIT
// Listening to a sound card or a stream until it ends, is stopped, or has run
// its time: every block kept, decoded, and each tape reported and written the
// moment it is decided.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/tpdecode.h"

namespace {

// A block of about 50 ms: small against the latency bound, large enough that
// the loop costs nothing.
constexpr double BlockSeconds = 0.05;

std::atomic<bool> StopRequested{false};
// Written to stop listening, from the thread that takes the signals; it stays
// open until the process ends, since that thread may write to it at any time.
int WakeRead = -1, WakeWrite = -1;

void Stop()
{
    StopRequested.store(true);
    ShowFinishing();
    const char byte = 0;
    if (write(WakeWrite, &byte, 1) < 0) {
        // Full already: a wake is waiting to be read.
    }
}

// A FIFO's opening and the stream's header wait before listening begins;
// a signal then ends the run as it ends any other.
ErrorText OpenSource(const ListenSettings& s, Source*& source, int& fd)
{
    fd = -1;
    if (s.Device != nullptr)
        return OpenCaptureDevice(s.Device, s.Rate, WakeRead, source);
    fd = std::strcmp(s.Path, "-") == 0 ? STDIN_FILENO : open(s.Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    return OpenStreamSource(fd, s.Raw ? &s.Layout : nullptr, WakeRead, source);
}

void CloseInput(Source* source, int fd)
{
    CloseSource(source);
    if (fd > STDIN_FILENO)
        close(fd);
}

void Describe(const ListenSettings& s, const SourceFormat& format)
{
    std::fprintf(stderr, "tpdecode: %s '%s': %.0f Hz, %u-bit, %u channel%s\n",
                 s.Device != nullptr ? "listening to" : "reading", Shown(s.Name).c_str(), format.Rate, format.Bits,
                 format.Channels, format.Channels == 1 ? "" : "s");
}

void CannotRead(const ListenSettings& s, ErrorText error)
{
    if (s.Device == nullptr)
        std::fprintf(stderr, "tpdecode: %s\n", CannotReadText(s.Name, Shown(s.Name), error).c_str());
    else
        std::fprintf(stderr, "tpdecode: cannot listen to '%s': %s\n", Shown(s.Device).c_str(), error);
}

}  // namespace

namespace {

// What listening holds while it runs, and how it went.
struct Run {
    Source* Input;
    int Fd;
    CaptureFile* Record;
    Stream* Decoders;
    TapeOutput Out;
    std::vector<FoundTape> Decided;
    ErrorText ReadError;
    bool RecordFailed;  // said when it happened; the capture is kept no further
};

// Every tape decided so far, reported and written.
void PutDecided(Run& run)
{
    TakeDecidedTapes(run.Decoders, run.Decided);
    for (FoundTape& tape : run.Decided)
        PutTape(run.Out, std::move(tape));
    run.Decided.clear();
    TakeTapesDecidedAgain(run.Decoders, run.Decided);
    for (FoundTape& tape : run.Decided)
        RedoTape(run.Out, std::move(tape));
    run.Decided.clear();
}

// The capture can no longer be kept: said at once, and listening goes on, so
// that the tapes still coming are not lost with it.
void RecordFails(const ListenSettings& s, Run& run, ErrorText error)
{
    ClearStatus();
    std::fprintf(stderr, "tpdecode: %s\n  the capture is kept no further; listening goes on\n",
                 CannotWriteText(Shown(s.Record), error).c_str());
    FinishCaptureFile(run.Record);
    run.Record = nullptr;
    run.RecordFailed = true;
}

// Block by block until the stream ends, fails, is stopped or has run its time.
void Capture(const ListenSettings& s, const SourceFormat& format, Run& run)
{
    const auto blockFrames = static_cast<std::size_t>(std::ceil(format.Rate * BlockSeconds));
    // However short the time asked for, at least a frame: 0 would mean no bound.
    const std::size_t limit =
        s.Seconds > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(s.Seconds * format.Rate))) : 0;
    std::size_t frames = 0;
    SourceBlock block{};
    while (!StopRequested && (limit == 0 || frames < limit)) {
        bool ended = false;
        const std::size_t wanted = limit == 0 ? blockFrames : std::min(blockFrames, limit - frames);
        run.ReadError = ReadSource(run.Input, block, wanted, ended);
        if (run.ReadError != nullptr || ended)
            break;
        if (block.Lost)
            MarkLost(run.Decoders, StreamSeconds(run.Decoders));
        if (block.Frames == 0)
            continue;
        frames += block.Frames;
        if (run.Record != nullptr)
            if (const ErrorText error = KeepSamples(run.Record, block))
                RecordFails(s, run, error);
        FeedStream(run.Decoders, block);
        MeasureLevel(block, format.Channels);
        PutDecided(run);
        DrawStatus(StreamSeconds(run.Decoders), StreamSection(run.Decoders), run.Out.Count);
    }
}

// The capture kept is closed, the tape being read finished as it stands,
// every tape left decided and written; returns the exit status.
int Conclude(const ListenSettings& s, Run& run)
{
    bool troubled = run.RecordFailed;
    if (const ErrorText error = FinishCaptureFile(run.Record)) {
        ClearStatus();
        std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(s.Record), error).c_str());
        troubled = true;
    }
    FinishStream(run.Decoders);
    PutDecided(run);
    EndTapes(run.Out);
    ClearStatus();
    ReleaseStream(run.Decoders);
    if (run.Out.Count == 0)
        std::fprintf(stderr, "tpdecode: no tape found in '%s'\n", Shown(s.Name).c_str());
    int status = run.Out.Count == 0 || run.Out.Damaged ? ExitDamaged : ExitClean;
    if (run.ReadError != nullptr) {
        CannotRead(s, run.ReadError);
        status = ExitTrouble;
    }
    if (troubled || run.Out.Troubled)
        status = ExitTrouble;
    if (s.Json)
        PrintListenTotals(run.Out, status);
    // The tapes are written by now; a script that missed their lines must still be told.
    if (s.Json && JsonFailure() != 0) {
        std::fprintf(stderr, "tpdecode: cannot write the report to standard output: %s\n",
                     std::strerror(JsonFailure()));
        status = ExitTrouble;
    }
    return status;
}

// The folder's real path and the name in it; the name itself where the
// folder cannot be resolved.
std::string Resolved(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    char* const real = realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        return name;
    std::string resolved = real;
    std::free(real);
    return resolved + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Whether name is one the tapes may be written under: TAPE numbered with any
// number from 1.
bool TapeNamed(const std::string& tape, const std::string& name)
{
    // "side-0.lvt" splits into what comes before and after any number.
    const std::string pattern = Resolved(NumberedTapeName(tape, 0));
    const std::size_t zero = pattern.rfind("-0");
    if (zero == std::string::npos)
        return false;
    const std::string before = pattern.substr(0, zero + 1), after = pattern.substr(zero + 2);
    const std::string resolved = Resolved(name);
    if (resolved.size() <= before.size() + after.size() || resolved.compare(0, before.size(), before) != 0 ||
        resolved.compare(resolved.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string number = resolved.substr(before.size(), resolved.size() - before.size() - after.size());
    return number[0] != '0' && number.find_first_not_of("0123456789") == std::string::npos;
}

// The capture's file must be no other output's, nor the stream read: refused
// before anything starts, as two images of one name are.
ErrorText RecordRefused(const ListenSettings& s)
{
    if (s.Record == nullptr)
        return nullptr;
    const std::string record = Resolved(s.Record);
    const FileIdentity own = IdentifyFile(s.Record);
    const auto same = [&](const char* other) {
        const FileIdentity that = IdentifyFile(other);
        return Resolved(other) == record ||
               (own.Known && that.Known && own.Device == that.Device && own.Inode == that.Inode);
    };
    if (s.Device == nullptr && std::strcmp(s.Path, "-") != 0 && same(s.Path))
        return "it is the recording";
    if ((s.Cycles != nullptr && same(s.Cycles)) || (!s.List && TapeNamed(s.Tape, s.Record)))
        return "it is named for two files";
    return nullptr;
}

}  // namespace

int Listen(const ListenSettings& s, CycleWriter* cycles)
{
    if (const ErrorText refused = RecordRefused(s)) {
        std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(s.Record), refused).c_str());
        return ExitTrouble;
    }
    // The first tape's file is checked before listening, not a side later.
    const std::string first = NumberedTapeName(s.Tape, 1);
    if (const ErrorText refused = s.List ? nullptr : CheckImageOutput(first, s.Force)) {
        std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(first), refused).c_str());
        return ExitTrouble;
    }
    int wake[2];
    if (WakeRead < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        WakeRead = wake[0];
        WakeWrite = wake[1];
    }
    if (WakeRead < 0) {
        std::fprintf(stderr, "tpdecode: %s\n", std::strerror(errno));
        return ExitTrouble;
    }
    Run run{};
    if (const ErrorText error = OpenSource(s, run.Input, run.Fd)) {
        CannotRead(s, error);
        CloseInput(nullptr, run.Fd);
        return ExitTrouble;
    }
    const SourceFormat format = FormatOf(run.Input);
    ErrorText recordError = nullptr;
    if (s.Channel > format.Channels)
        std::fprintf(stderr, "tpdecode: '%s' has %u channel%s; there is no channel %u\n", Shown(s.Name).c_str(),
                     format.Channels, format.Channels == 1 ? "" : "s", s.Channel);
    else if (s.Record != nullptr && (recordError = StartCaptureFile(s.Record, format, s.Force, run.Record)))
        std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(s.Record), recordError).c_str());
    else if ((run.Decoders = StartStream(format.Rate, format.Channels, s.Channel)) == nullptr)
        std::fprintf(stderr, "tpdecode: %s\n", std::strerror(ENOMEM));
    if (run.Decoders == nullptr) {
        FinishCaptureFile(run.Record);
        CloseInput(run.Input, run.Fd);
        return ExitTrouble;
    }
    if (s.Verbose)
        Describe(s, format);
    if (cycles != nullptr)
        TraceCycles(FirstDecoder(run.Decoders), CollectCycles, cycles);
    run.Out = TapeOutput{s.Tape, s.List, s.Salvage, s.Merge, s.Force, s.Quiet, s.Verbose, 0, {}, false};
    run.Out.Name = s.Name;
    run.Out.Json = s.Json;

    StartStatus(!s.Quiet && isatty(STDERR_FILENO));
    StopOnFirstSignal(Stop);
    Capture(s, format, run);
    // A signal from now on ends the run, taking the temporaries away.
    StopOnFirstSignal(nullptr);
    CloseInput(run.Input, run.Fd);
    return Conclude(s, run);
}
