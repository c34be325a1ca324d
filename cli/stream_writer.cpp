// SPDX-License-Identifier: MIT
// Tapes reported and written one by one as listening decides them, each under
// its number, since how many will come is not known; merged takes at the end.
#include <cstdio>

#include "cli/tpdecode.h"

namespace {

ErrorText WriteOne(const TapeOutput& out, const FoundTape& tape, std::string& name)
{
    name = NumberedTapeName(out.Tape, tape.Number);
    std::size_t failed = 0;
    const ErrorText error = WriteTapeFiles({&tape}, {name}, out.Force, failed);
    if (error == nullptr && out.Verbose)
        std::fprintf(stderr, "tpdecode: wrote '%s'\n", Shown(name).c_str());
    return error;
}

// The tape's line for --json once it is written, or is not to be; with
// --merge its takes are among those kept.
ErrorText Written(TapeOutput& out, const MergedTape& result, const std::string& file, ErrorText error)
{
    out.Written += error == nullptr && !file.empty();
    ++out.Reported;
    out.Clean += result.Tape.Damage.empty();
    if (!out.Json || error != nullptr)
        return error;
    std::vector<TakeOrigin> takes;
    for (unsigned number : result.Takes)
        for (const FoundTape& take : out.Takes)
            if (take.Number == number)
                takes.push_back(TakeOrigin{out.Name, number, take.StartSeconds, take.EndSeconds});
    if (takes.empty())
        PrintFoundTapeJson(out.Name, result.Tape, file);
    else
        PrintTapeJson(out.Name, result.Tape, takes, file);
    return error;
}

// As the file's tapes are reported; with --merge a damaged take may still be
// mended by a later one, so it waits for the merged tape's words.
void Report(const TapeOutput& out, const FoundTape& tape)
{
    const bool clean = tape.Damage.empty();
    if (clean && out.Quiet)
        return;
    std::fprintf(stderr, "%s\n", TapeReport(tape).c_str());
    if (!clean && !out.Salvage && !out.List && !out.Merge)
        std::fputs("  not written: damaged (--salvage writes it)\n", stderr);
}

}  // namespace

ErrorText PutTape(TapeOutput& out, FoundTape tape, std::string& name)
{
    ClearStatus();
    Report(out, tape);
    out.Damaged = out.Damaged || !tape.Damage.empty();
    ++out.Count;
    // With --merge the images wait for every take; otherwise none is kept, so
    // that memory stays flat however long listening goes on.
    if (out.Merge) {
        out.Takes.push_back(std::move(tape));
        return nullptr;
    }
    const MergedTape alone{std::move(tape), {}, {}};
    if (out.List || !(alone.Tape.Damage.empty() || out.Salvage))
        return Written(out, alone, "", nullptr);
    const ErrorText error = WriteOne(out, alone.Tape, name);
    return Written(out, alone, name, error);
}

ErrorText EndTapes(TapeOutput& out, std::string& name)
{
    if (!out.Merge)
        return nullptr;
    out.Damaged = false;
    for (const MergedTape& result : MergeTakes(out.Takes)) {
        const FoundTape& tape = result.Tape;
        out.Damaged = out.Damaged || !tape.Damage.empty();
        // A single take was reported as it came.
        const bool clean = tape.Damage.empty();
        if (result.Takes.size() > 1 && (!clean || !out.Quiet)) {
            std::fprintf(stderr, "%s\n", TapeReport(tape).c_str());
            std::fprintf(stderr, "%s\n", MergeReport(result).c_str());
        }
        if (!clean && !out.Salvage && !out.List)
            std::fputs("  not written: damaged (--salvage writes it)\n", stderr);
        const bool write = !out.List && (tape.Damage.empty() || out.Salvage);
        const ErrorText error = write ? WriteOne(out, tape, name) : nullptr;
        if (Written(out, result, write ? name : std::string(), error) != nullptr)
            return error;
    }
    return nullptr;
}
