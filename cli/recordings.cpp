// SPDX-License-Identifier: MIT
// A box of recordings: each decoded in a job of its own, reported in the
// order given, takes merged across all of them, and every image staged to be
// put in place together.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/tpdecode.h"

namespace {

struct Decoded {
    std::vector<FoundTape> Tapes;
    RecordingInfo Info;
    ErrorText Error;
};

// A tape to report: merged or standing alone, and where its takes come from.
struct Result {
    MergedTape Merged;
    std::size_t Recording;  // its first take's
    std::vector<std::size_t> TakeRecordings;  // each take's, in the order of Merged.Takes
    std::vector<unsigned> TakeNumbers;  // each take's number in its recording
};

struct Box {
    const BoxSettings& S;
    CycleSink Sink;
    void* Context;
    bool Percent;  // a progress line in percent: one recording, to a terminal
    bool Counted;  // a progress line of recordings read
    std::vector<Decoded> Recordings;
    std::vector<Result> Held;  // with --merge, every tape, until all are read
    std::vector<OutputFile>& Outputs;
    RunTotals& Totals;
    std::set<std::string> Used;
    int Status;
    std::size_t AllResults;  // the tapes to report: of the run with --merge, else of the recording
    std::vector<std::size_t> Open;  // outputs written, not yet made durable and closed
};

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
    std::fputs("\r                                        \r", stderr);
}

void Work(std::size_t index, void* context)
{
    Box& box = *static_cast<Box*>(context);
    Decoded& d = box.Recordings[index];
    d.Error = DecodeRecordingFile(box.S.Recordings[index].c_str(), box.S.Channel, d.Tapes, d.Info,
                                  box.Percent ? ShowProgress : nullptr, index == 0 ? box.Sink : nullptr,
                                  box.Context);
}

std::string Clock(double seconds)
{
    const long long millis = std::llround(std::max(0.0, seconds) * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60, millis % 1000);
    return text;
}

bool Several(const Box& box)
{
    return box.S.Recordings.size() > 1;
}

// Each line names its recording when there are several, as grep names its files.
std::string Prefix(const Box& box, std::size_t recording)
{
    return Several(box) ? Shown(box.S.Recordings[recording]) + ": " : "";
}

std::string TakeLine(const Box& box, const Result& result)
{
    bool oneRecording = true;
    for (std::size_t r : result.TakeRecordings)
        oneRecording = oneRecording && r == result.Recording;
    if (oneRecording) {
        // Within one recording its own numbers tell the takes apart.
        MergedTape own = result.Merged;
        own.Takes = result.TakeNumbers;
        for (std::size_t k = 0; k < own.Runs.size(); ++k)
            for (std::size_t i = 0; i < result.Merged.Takes.size(); ++i)
                if (result.Merged.Runs[k].Take == result.Merged.Takes[i])
                    own.Runs[k].Take = result.TakeNumbers[i];
        return MergeReport(own);
    }
    std::vector<std::string> heads, names;
    for (std::size_t i = 0; i < result.TakeRecordings.size(); ++i) {
        const std::size_t r = result.TakeRecordings[i];
        const std::vector<FoundTape>& tapes = box.Recordings[r].Tapes;
        const unsigned number = result.TakeNumbers[i];
        names.push_back("'" + Shown(box.S.Recordings[r]) + "' tape " + std::to_string(number));
        heads.push_back(names.back() + " at " + Clock(tapes[number - 1].StartSeconds));
    }
    return MergeReport(result.Merged, heads, names);
}

// How many of the results are the recording's: its images are numbered when more than one.
std::size_t CountOf(const std::vector<Result>& results, std::size_t recording)
{
    std::size_t count = 0;
    for (const Result& result : results)
        count += result.Recording == recording;
    return count;
}

// The image's name, or empty when it is refused: failure then says why.
std::string NameOf(Box& box, const Result& result, std::size_t many, ErrorText& failure)
{
    const BoxSettings& s = box.S;
    const std::string& recording = s.Recordings[result.Recording];
    const unsigned number = result.Merged.Tape.Number;
    std::string name;
    if (!s.IntoFolder && !s.Tape.empty()) {
        if (Several(box) && box.AllResults > 1) {
            failure = "several tapes into one image: give a folder, or --merge to leave one tape";
            return s.Tape;
        }
        name = many > 1 ? NumberedTapeName(s.Tape, number) : s.Tape;
    } else {
        const std::string derived = DefaultTapeName(recording);
        const std::string usual = s.IntoFolder ? InFolder(s.Tape, BaseName(derived)) : derived;
        name = many > 1 ? NumberedTapeName(usual, number) : usual;
    }
    if (s.Names) {
        const std::string header = HeaderName(result.Merged.Tape);
        if (!header.empty())
            name = InFolder(s.IntoFolder ? s.Tape : FolderOf(recording), header);
        return UnusedName(name, box.Used);
    }
    if (!box.Used.insert(name).second)
        failure = "it is named for two files";
    return name;
}

// recording is empty where the failure is no one recording's.
void Fail(Box& box, const std::string& recording, const std::string& file, ErrorText why)
{
    std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(file), why).c_str());
    if (box.S.Json)
        PrintErrorJson(recording, file, why);
    box.Status = ExitTrouble;
}

// The temporaries written and left open for MakeDurable, a batch at a time.
constexpr std::size_t DurableBatch = 256;

struct Durable {
    std::vector<OutputFile>& Outputs;
    std::vector<std::size_t>& Open;  // indices in Outputs
    std::vector<ErrorText> Errors;
};

void CloseOne(std::size_t index, void* context)
{
    Durable& d = *static_cast<Durable*>(context);
    d.Errors[index] = CloseOutput(d.Outputs[d.Open[index]], true);
}

bool Closed(std::size_t index, void* context)
{
    return static_cast<Durable*>(context)->Errors[index] == nullptr;
}

// The images written so far made durable, on as many threads as the jobs:
// one at a time, each waiting for the disk, they would cost more than the
// decoding. On failure failed is the output's index.
ErrorText MakeDurable(Box& box, std::size_t& failed)
{
    Durable d{box.Outputs, box.Open, std::vector<ErrorText>(box.Open.size(), nullptr)};
    RunInOrder(box.Open.size(), box.S.Jobs, CloseOne, Closed, &d);
    for (std::size_t i = 0; i < d.Errors.size(); ++i)
        if (d.Errors[i] != nullptr) {
            failed = box.Open[i];
            return d.Errors[i];
        }
    box.Open.clear();
    return nullptr;
}

ErrorText Stage(Box& box, const FoundTape& tape, const std::string& name, std::size_t recording)
{
    OutputFile out{name, {}, -1, false};
    ErrorText error = OpenOutput(out, box.S.Force, false, box.S.Files[recording]);
    if (error == nullptr)
        error = WriteOutput(out, tape.Image.data(), tape.Image.size());
    box.Outputs.push_back(std::move(out));
    if (error != nullptr)
        return error;
    box.Open.push_back(box.Outputs.size() - 1);
    std::size_t failed = 0;
    if (box.Open.size() >= DurableBatch && (error = MakeDurable(box, failed)) != nullptr)
        Fail(box, "", box.Outputs[failed].Name, error);
    return nullptr;
}

// Reports one tape and stages its image; false when the run is in trouble.
bool Put(Box& box, const Result& result, std::size_t many)
{
    const BoxSettings& s = box.S;
    const FoundTape& tape = result.Merged.Tape;
    const bool clean = tape.Damage.empty();
    ++box.Totals.Tapes;
    ++(clean ? box.Totals.Ok : box.Totals.Damaged);
    if (!clean && box.Status == ExitClean)
        box.Status = ExitDamaged;
    if (!clean || !s.Quiet) {
        std::fprintf(stderr, "%s%s\n", Prefix(box, result.Recording).c_str(), TapeReport(tape).c_str());
        if (!clean && !s.Salvage && !s.List)
            std::fputs("  not written: damaged (--salvage writes it)\n", stderr);
        if (result.Merged.Takes.size() > 1)
            std::fprintf(stderr, "%s\n", TakeLine(box, result).c_str());
    }
    std::string name;
    if (!s.List && (clean || s.Salvage)) {
        ErrorText failure = nullptr;
        name = NameOf(box, result, many, failure);
        if (failure == nullptr)
            failure = Stage(box, tape, name, result.Recording);
        if (failure != nullptr) {
            Fail(box, s.Recordings[result.Recording], name, failure);
            return false;
        }
        // A batch made durable failed.
        if (box.Status == ExitTrouble)
            return false;
    }
    if (s.Json) {
        std::vector<TakeOrigin> takes;
        for (std::size_t i = 0; i < result.TakeRecordings.size(); ++i) {
            const FoundTape& take = box.Recordings[result.TakeRecordings[i]].Tapes[result.TakeNumbers[i] - 1];
            takes.push_back(TakeOrigin{s.Recordings[result.TakeRecordings[i]], take.Number, take.StartSeconds,
                                       take.EndSeconds});
        }
        PrintTapeJson(s.Recordings[result.Recording], tape, takes, name);
    }
    return true;
}

// The recording has been read: what went wrong, or what it is.
bool Opened(Box& box, std::size_t index)
{
    const BoxSettings& s = box.S;
    const Decoded& d = box.Recordings[index];
    const std::string shown = Shown(s.Recordings[index]);
    ++box.Totals.Recordings;
    if (d.Error != nullptr) {
        if (s.Channel > d.Info.Channels && d.Info.Channels > 0)
            std::fprintf(stderr, "tpdecode: '%s' has %u channel%s; there is no channel '%s'\n", shown.c_str(),
                         d.Info.Channels, d.Info.Channels == 1 ? "" : "s", Shown(s.ChannelText).c_str());
        else
            std::fprintf(stderr, "tpdecode: %s\n", CannotReadText(s.Recordings[index], shown, d.Error).c_str());
        if (s.Json)
            PrintErrorJson(s.Recordings[index], "", d.Error);
        box.Status = ExitTrouble;
        return false;
    }
    if (s.Verbose)
        std::fprintf(stderr, "tpdecode: '%s': %.0f Hz, %u channel%s, %.3f s; the tapes come from channel %u\n",
                     shown.c_str(), d.Info.Rate, d.Info.Channels, d.Info.Channels == 1 ? "" : "s", d.Info.Seconds,
                     d.Info.Channel);
    if (d.Tapes.empty()) {
        std::fprintf(stderr, "tpdecode: no tape found in '%s'\n", shown.c_str());
        if (box.Status == ExitClean)
            box.Status = ExitDamaged;
    }
    return true;
}

bool Report(Box& box, std::size_t index)
{
    if (!Opened(box, index))
        return false;
    std::vector<Result> results;
    for (const FoundTape& tape : box.Recordings[index].Tapes)
        results.push_back(Result{MergedTape{tape, {tape.Number}, {}}, index, {index}, {tape.Number}});
    if (box.S.Merge) {
        box.Held.insert(box.Held.end(), results.begin(), results.end());
        return true;
    }
    box.AllResults = results.size();
    for (const Result& result : results)
        if (!Put(box, result, results.size()))
            return false;
    return true;
}

bool Done(std::size_t index, void* context)
{
    Box& box = *static_cast<Box*>(context);
    if (box.Percent || box.Counted)
        ClearProgress();
    const bool going = Report(box, index);
    if (going && box.Counted)
        std::fprintf(stderr, "\rtpdecode: read %zu of %zu recordings", index + 1, box.S.Recordings.size());
    return going;
}

// Every take of every recording merged; a merged tape is reported under its
// first take, at that take's times when the others are in other recordings.
std::vector<Result> MergeAll(const Box& box)
{
    std::vector<FoundTape> all;
    for (const Result& held : box.Held) {
        all.push_back(held.Merged.Tape);
        all.back().Number = static_cast<unsigned>(all.size());  // numbered through the run, to tell takes apart
    }
    std::vector<Result> results;
    for (MergedTape& merged : MergeTakes(all)) {
        // Takes and runs keep the numbers through the run; TakeNumbers gives each take's own.
        Result result{merged, 0, {}, {}};
        for (unsigned take : result.Merged.Takes) {
            const Result& held = box.Held[take - 1];
            result.TakeRecordings.push_back(held.Recording);
            result.TakeNumbers.push_back(held.TakeNumbers.front());
        }
        const Result& first = box.Held[merged.Takes.front() - 1];
        result.Recording = first.Recording;
        FoundTape& tape = result.Merged.Tape;
        tape.Number = first.TakeNumbers.front();
        if (box.Held[merged.Takes.back() - 1].Recording != first.Recording)
            tape.EndSeconds = first.Merged.Tape.EndSeconds;
        results.push_back(std::move(result));
    }
    return results;
}

// Refuses an output that is now one of the recordings; failed is its index.
ErrorText CheckNotRecordings(const BoxSettings& settings, const std::vector<OutputFile>& outputs,
                             std::size_t& failed)
{
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const FileIdentity now = IdentifyFile(outputs[i].Name.c_str());
        for (const FileIdentity& recording : settings.Files)
            if (SameFile(now, recording)) {
                failed = i;
                return "it is the recording";
            }
    }
    return nullptr;
}

}  // namespace

int DecodeBox(const BoxSettings& settings, CycleSink sink, void* context, std::vector<OutputFile>& outputs,
              RunTotals& totals)
{
    const bool terminal = !settings.Quiet && isatty(STDERR_FILENO);
    Box box{settings, sink, context, terminal && settings.Recordings.size() == 1,
            terminal && settings.Recordings.size() > 1, std::vector<Decoded>(settings.Recordings.size()),
            {}, outputs, totals, {}, ExitClean, 0, {}};
    RunInOrder(settings.Recordings.size(), settings.Jobs, Work, Done, &box);
    if (box.Counted)
        ClearProgress();
    if (box.Status != ExitTrouble && settings.Merge) {
        const std::vector<Result> results = MergeAll(box);
        box.AllResults = results.size();
        for (const Result& result : results)
            if (!Put(box, result, CountOf(results, result.Recording)))
                break;
    }
    std::size_t failed = 0;
    if (box.Status != ExitTrouble)
        if (const ErrorText error = MakeDurable(box, failed))
            Fail(box, "", outputs[failed].Name, error);
    return box.Status;
}

int PlaceBox(const BoxSettings& settings, std::vector<OutputFile>& outputs, std::size_t first, int status,
             RunTotals& totals)
{
    // A report that scripts could not read whole is no success either.
    if (settings.Json && JsonFailure() != 0) {
        std::fprintf(stderr, "tpdecode: cannot write the report to standard output: %s\n",
                     std::strerror(JsonFailure()));
        return ExitTrouble;
    }
    std::size_t failed = 0;
    ErrorText error = CheckNotRecordings(settings, outputs, failed);
    if (error == nullptr)
        error = PlaceOutputs(outputs, settings.Force, settings.Files.empty() ? FileIdentity{} : settings.Files.front(),
                             failed);
    if (error != nullptr) {
        std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(outputs[failed].Name), error).c_str());
        if (settings.Json)
            PrintErrorJson("", outputs[failed].Name, error);
        return ExitTrouble;
    }
    totals.Written = static_cast<unsigned>(outputs.size() - first);
    if (settings.Verbose)
        for (const OutputFile& out : outputs)
            std::fprintf(stderr, "tpdecode: wrote '%s'\n", Shown(out.Name).c_str());
    return status;
}
