// SPDX-License-Identifier: MIT
// tpdecode: reads the tapes in a recording and writes each as an LVOV v2.0 image.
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

// What a capture's images are named after where no TAPE is given.
constexpr char DefaultListenName[] = "tape";

void CannotWrite(const std::string& name, const char* why)
{
    std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(name), why).c_str());
}

// A recording that is a folder is refused before any is read; each one's
// identity is kept, so that none is ever written over.
int IdentifyRecordings(DecodeSettings& settings)
{
    for (const std::string& name : settings.Recordings) {
        struct stat recording {};
        if (name != "-" && stat(name.c_str(), &recording) == 0 && S_ISDIR(recording.st_mode)) {
            std::fprintf(stderr, "tpdecode: cannot read '%s' as audio: it is a folder\n", Shown(name).c_str());
            return ExitTrouble;
        }
        settings.RecordingFiles.push_back(name == "-" ? IdentifyDescriptor(STDIN_FILENO) : IdentifyFile(name.c_str()));
    }
    if (!settings.RecordingFiles.empty())
        settings.RecordingFile = settings.RecordingFiles.front();
    return -1;
}

// The images' names: TAPE, or in the folder TAPE names, or where none is given
// beside each recording, named after it. Standard input, a pipe, a device or
// /dev/stdin has no name to give; returns -1 when the run goes on, or its exit status.
int ChooseTapeName(DecodeSettings& settings)
{
    // A TAPE that ends in / names a folder, never a file named inside one that is not there.
    if (settings.TapeGiven && settings.Tape.back() == '/') {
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
    struct stat folder {};
    settings.IntoFolder = settings.TapeGiven && stat(settings.Tape.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    if (settings.Device != nullptr) {
        const std::string usual = std::string(DefaultListenName) + TapeExtension;
        if (!settings.TapeGiven)
            settings.Tape = usual;
        else if (settings.IntoFolder)
            settings.Tape = InFolder(settings.Tape, usual);
        return -1;
    }
    const bool derived = !settings.TapeGiven || settings.IntoFolder;
    if (settings.Names && !derived)
        return UsageError("--names names each image itself: TAPE must be a folder", "");
    if (settings.Recordings.size() > 1 && !derived && !settings.Merge && !settings.List)
        return UsageError("several recordings into one image: give a folder, or --merge to leave one tape", "");
    for (const std::string& name : settings.Recordings) {
        struct stat recording {};
        const bool fromInput = name == "-";
        const bool found = !fromInput && stat(name.c_str(), &recording) == 0;
        // A recording that is not found gets its name, and libsndfile's reason then.
        const bool named = !fromInput && (!found || S_ISREG(recording.st_mode)) && !IsSystemName(name);
        if (derived && !named && !settings.List)
            return UsageError("the recording has no file name to name the tape after: give TAPE", "");
    }
    // A stream's tapes are numbered from this name as they come.
    const std::string usual = DefaultTapeName(settings.Recording);
    if (settings.Streamed && !settings.TapeGiven)
        settings.Tape = usual;
    else if (settings.Streamed && settings.IntoFolder)
        settings.Tape = InFolder(settings.Tape, BaseName(usual));
    return -1;
}

ListenSettings ListenSettingsOf(const DecodeSettings& settings)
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
    s.Cycles = settings.Cycles;
    s.Json = settings.Json;
    return s;
}

// Listening writes each tape as it goes; the CSV is put in place at its end,
// unless it ended in trouble.
int ListenAndPlace(const DecodeSettings& settings, std::FILE*& cycles, CycleWriter* writer,
                   std::vector<OutputFile>& outputs)
{
    int status = Listen(ListenSettingsOf(settings), writer);
    // A report that could not be said (its pipe closed) fails the run: the tapes are written, the CSV is not.
    if (std::ferror(stderr))
        status = ExitTrouble;
    if (const ErrorText error = FinishCyclesFile(writer, cycles, outputs)) {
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

BoxSettings BoxSettingsOf(const DecodeSettings& settings)
{
    return BoxSettings{settings.Recordings, settings.RecordingFiles, settings.Tape, settings.IntoFolder,
                       settings.Channel, settings.ChannelText, settings.Jobs > 0 ? settings.Jobs : DefaultJobs(),
                       settings.List, settings.Salvage, settings.Merge, settings.Force, settings.Quiet,
                       settings.Verbose, settings.Names, settings.Json};
}

// The recording files decoded and their tapes reported; then the CSV, if
// any, closed and everything put in place at once, unless the run is in trouble.
int DecodeAndPlace(const DecodeSettings& settings, std::FILE*& cycles, CycleWriter* writer,
                   std::vector<OutputFile>& outputs, RunTotals& totals)
{
    const BoxSettings box = BoxSettingsOf(settings);
    const std::size_t csv = outputs.size();
    int status = DecodeBox(box, cycles != nullptr ? CollectCycles : nullptr, writer, outputs, totals);
    if (const ErrorText error = FinishCyclesFile(writer, cycles, outputs)) {
        CannotWrite(settings.Cycles, error);
        return ExitTrouble;
    }
    return status == ExitTrouble ? status : PlaceBox(box, outputs, csv, status, totals);
}

}  // namespace

int main(int argc, char** argv)
{
    GuardTemporaryFiles();
    DecodeSettings settings;
    int ended = ParseCommandLine(argc, argv, settings);
    if (ended < 0)
        ended = IdentifyRecordings(settings);
    if (ended < 0)
        ended = ChooseTapeName(settings);
    if (ended >= 0)
        return ended;

    // Refused before the recording is opened, which for a FIFO would wait for a writer.
    const FileIdentity tape = IdentifyFile(settings.Tape.c_str());
    for (std::size_t i = 0; i < settings.RecordingFiles.size(); ++i)
        if (!settings.List && tape.Known && SameFile(tape, settings.RecordingFiles[i])) {
            // An image named after itself is refused for what it is, not for its name.
            const std::string& name = settings.Recordings[i];
            if (!settings.Streamed && IsTapeImage(name.c_str()))
                std::fprintf(stderr, "tpdecode: %s\n", CannotReadText(name, Shown(name), TapeImageGiven).c_str());
            else
                CannotWrite(settings.Tape, "it is the recording");
            return ExitTrouble;
        }

    OutputFile cyclesOut{{}, {}, -1, false};
    std::FILE* cycles = nullptr;
    CycleWriter* cycleWriter = nullptr;
    if (settings.Cycles != nullptr) {
        if (const ErrorText error =
                OpenCyclesFile(settings.Cycles, settings.Force, settings.RecordingFile, cyclesOut, cycles)) {
            CannotWrite(settings.Cycles, error);
            return ExitTrouble;
        }
        cycleWriter = StartCycleWriter(cycles);
    }
    std::vector<OutputFile> outputs;
    if (!cyclesOut.Name.empty())
        outputs.push_back(cyclesOut);

    int status = ExitTrouble;
    RunTotals totals{};
    if (settings.Cycles != nullptr && cycleWriter == nullptr)
        CannotWrite(settings.Cycles, std::strerror(ENOMEM));
    else if (settings.Streamed)
        status = ListenAndPlace(settings, cycles, cycleWriter, outputs);
    else
        status = DecodeAndPlace(settings, cycles, cycleWriter, outputs, totals);
    if (cycles != nullptr && cycles != stdout)
        std::fclose(cycles);
    // A run that ends in trouble leaves nothing written, the CSV included.
    DiscardOutputs(outputs);
    // A report that could not be said (its pipe closed) fails the run, though its tapes are written.
    if (std::ferror(stderr))
        status = ExitTrouble;
    if (settings.Json && !settings.Streamed) {
        totals.Written = status == ExitTrouble ? 0 : totals.Written;
        totals.Status = status;
        PrintTotalsJson(totals);
    }
    return status;
}
