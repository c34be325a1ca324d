// SPDX-License-Identifier: MIT
// Listening to a sound card or a stream until it ends, is stopped, or has run
// its time: every block kept, decoded, and each tape reported and written the
// moment it is decided.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdio>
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
    std::fprintf(stderr, "tpdecode: cannot %s '%s'%s: %s\n", s.Device != nullptr ? "listen to" : "read",
                 Shown(s.Name).c_str(), s.Device != nullptr ? "" : " as audio", error);
}

}  // namespace

int Listen(const ListenSettings& s, CycleWriter* cycles)
{
    // The first tape's file is checked before listening, not a side later.
    const std::string first = NumberedTapeName(s.Tape, 1);
    struct stat existing {};
    if (!s.List && !s.Force && lstat(first.c_str(), &existing) == 0) {
        std::fprintf(stderr, "tpdecode: cannot write '%s': it exists already (--force replaces it)\n",
                     Shown(first).c_str());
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
    Source* source = nullptr;
    int fd = -1;
    if (const ErrorText error = OpenSource(s, source, fd)) {
        CannotRead(s, error);
        CloseInput(nullptr, fd);
        return ExitTrouble;
    }
    const SourceFormat format = FormatOf(source);
    if (s.Channel > format.Channels) {
        std::fprintf(stderr, "tpdecode: '%s' has %u channel%s; there is no channel %u\n", Shown(s.Name).c_str(),
                     format.Channels, format.Channels == 1 ? "" : "s", s.Channel);
        CloseInput(source, fd);
        return ExitTrouble;
    }
    if (s.Verbose)
        Describe(s, format);
    CaptureFile* record = nullptr;
    if (s.Record != nullptr)
        if (const ErrorText error = StartCaptureFile(s.Record, format, s.Force, record)) {
            std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", Shown(s.Record).c_str(), error);
            CloseInput(source, fd);
            return ExitTrouble;
        }
    Stream* stream = StartStream(format.Rate, format.Channels, s.Channel);
    if (stream == nullptr) {
        std::fprintf(stderr, "tpdecode: %s\n", std::strerror(ENOMEM));
        FinishCaptureFile(record);
        CloseInput(source, fd);
        return ExitTrouble;
    }
    if (cycles != nullptr)
        TraceCycles(FirstDecoder(stream), CollectCycles, cycles);

    TapeOutput out{};
    out.Tape = s.Tape;
    out.List = s.List;
    out.Salvage = s.Salvage;
    out.Merge = s.Merge;
    out.Force = s.Force;
    out.Quiet = s.Quiet;
    out.Verbose = s.Verbose;
    StartStatus(!s.Quiet && isatty(STDERR_FILENO));
    StopOnFirstSignal(Stop);

    const auto blockFrames = static_cast<std::size_t>(std::ceil(format.Rate * BlockSeconds));
    const double limit = s.Seconds > 0 ? std::llround(s.Seconds * format.Rate) : 0;
    double frames = 0;
    SourceBlock block{};
    std::vector<FoundTape> decided;
    const char* readError = nullptr;
    const char* writeError = nullptr;
    std::string failedName;
    while (!StopRequested && writeError == nullptr && (limit == 0 || frames < limit)) {
        bool ended = false;
        const std::size_t wanted = limit == 0 ? blockFrames : static_cast<std::size_t>(std::min<double>(blockFrames, limit - frames));
        readError = ReadSource(source, block, wanted, ended);
        if (readError != nullptr || ended)
            break;
        if (block.Lost)
            MarkLost(stream, StreamSeconds(stream));
        if (block.Frames == 0)
            continue;
        frames += static_cast<double>(block.Frames);
        if (record != nullptr)
            if (const ErrorText error = KeepSamples(record, block)) {
                writeError = error;
                failedName = s.Record;
                break;
            }
        FeedStream(stream, block);
        MeasureLevel(block, format.Channels);
        TakeDecidedTapes(stream, decided);
        for (FoundTape& tape : decided)
            if (writeError == nullptr)
                writeError = PutTape(out, std::move(tape), failedName);
        decided.clear();
        DrawStatus(StreamSeconds(stream), StreamSection(stream), out.Count);
    }
    // A signal from now on ends the run, taking the temporaries away.
    StopOnFirstSignal(nullptr);
    ClearStatus();
    CloseInput(source, fd);
    if (const ErrorText error = FinishCaptureFile(record); error != nullptr && writeError == nullptr) {
        writeError = error;
        failedName = s.Record;
    }

    int status = ExitClean;
    // The tape being read is finished as it stands, and every tape left decided.
    if (writeError == nullptr) {
        FinishStream(stream);
        TakeDecidedTapes(stream, decided);
        for (FoundTape& tape : decided)
            if (writeError == nullptr)
                writeError = PutTape(out, std::move(tape), failedName);
        if (writeError == nullptr)
            writeError = EndTapes(out, failedName);
    }
    ReleaseStream(stream);
    if (out.Count == 0)
        std::fprintf(stderr, "tpdecode: no tape found in '%s'\n", Shown(s.Name).c_str());
    if (out.Count == 0 || out.Damaged)
        status = ExitDamaged;
    if (readError != nullptr) {
        CannotRead(s, readError);
        status = ExitTrouble;
    }
    if (writeError != nullptr) {
        std::fprintf(stderr, "tpdecode: cannot write '%s': %s\n", Shown(failedName).c_str(), writeError);
        status = ExitTrouble;
    }
    return status;
}
