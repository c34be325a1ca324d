// SPDX-License-Identifier: MIT
// Tapes reported and written one by one as listening decides them, each under
// its number, since how many will come is not known; merged takes at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "cli/tpdecode.h"

namespace {

// Numbers tried past a tape's own before no free one is taken to be found.
constexpr unsigned MostNumbersTried = 100000;

void CannotWrite(const std::string& name, ErrorText error)
{
    std::fprintf(stderr, "tpdecode: %s\n", CannotWriteText(Shown(name), error).c_str());
}

// The tape under its number's name, or where a file there may not be
// replaced (or this run wrote another tape there), under the next free
// number, said then: listening never ends because of a file, though the run
// ends with status 2. On failure name is the file that could not be written.
ErrorText WriteOne(TapeOutput& out, const FoundTape& tape, std::string& name, bool again)
{
    const std::string own = NumberedTapeName(out.Tape, tape.Number);
    name = own;
    for (unsigned number = tape.Number;; name = NumberedTapeName(out.Tape, ++number)) {
        if (number - tape.Number >= MostNumbersTried)
            return "no free number is left for its name";
        if (std::find(out.Tried.begin(), out.Tried.end(), name) != out.Tried.end())
            continue;
        // Only a file there is passed by: a folder that cannot be written fails every number alike.
        struct stat existing {};
        const ErrorText refused = lstat(name.c_str(), &existing) == 0 ? CheckImageOutput(name, out.Force) : nullptr;
        if (refused == nullptr)
            break;
        if (!again)
            CannotWrite(name, refused);
        out.Troubled = true;
    }
    out.Tried.push_back(name);
    std::size_t failed = 0;
    const ErrorText error = WriteTapeFiles({&tape}, {name}, out.Force, failed);
    if (error == nullptr && name != own && !again)
        std::fprintf(stderr, "  written as '%s' instead\n", Shown(name).c_str());
    if (error == nullptr && out.Verbose)
        std::fprintf(stderr, "tpdecode: wrote '%s'\n", Shown(name).c_str());
    if (error == nullptr)
        out.Placed.push_back(PlacedTape{tape.Number, name, IdentifyFile(name.c_str())});
    return error;
}

bool Same(const FileIdentity& a, const FileIdentity& b)
{
    return a.Known && b.Known && a.Device == b.Device && a.Inode == b.Inode;
}

// The tape's line for --json once it is written, or is not to be (file is
// empty then); with --merge its takes are among those kept.
void Written(TapeOutput& out, const MergedTape& result, const std::string& file)
{
    out.Written += !file.empty();
    ++out.Reported;
    out.Clean += result.Tape.Damage.empty();
    if (result.Tape.Damage.empty())
        out.CleanTapes.push_back(result.Tape.Number);
    if (!out.Json)
        return;
    std::vector<TakeOrigin> takes;
    for (unsigned number : result.Takes)
        for (const FoundTape& take : out.Takes)
            if (take.Number == number)
                takes.push_back(TakeOrigin{out.Name, number, take.StartSeconds, take.EndSeconds});
    if (takes.empty())
        PrintFoundTapeJson(out.Name, result.Tape, file);
    else
        PrintTapeJson(out.Name, result.Tape, takes, file);
}

// Written now, or kept to be tried once more when listening ends (its line
// for --json waits for that).
void Write(TapeOutput& out, MergedTape result)
{
    std::string name;
    if (const ErrorText error = WriteOne(out, result.Tape, name, false)) {
        CannotWrite(name, error);
        std::fputs("  tried again under a free name when listening ends\n", stderr);
        out.Troubled = true;
        out.Failed.push_back(std::move(result.Tape));
        return;
    }
    Written(out, result, name);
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

void PutTape(TapeOutput& out, FoundTape tape)
{
    ClearStatus();
    Report(out, tape);
    out.Damaged = out.Damaged || !tape.Damage.empty();
    ++out.Count;
    // With --merge the images wait for every take; otherwise none is kept, so
    // that memory stays flat however long listening goes on.
    if (out.Merge) {
        out.Takes.push_back(std::move(tape));
        return;
    }
    MergedTape alone{std::move(tape), {}, {}};
    if (out.List || !(alone.Tape.Damage.empty() || out.Salvage)) {
        Written(out, alone, "");
        return;
    }
    Write(out, std::move(alone));
}

void RedoTape(TapeOutput& out, FoundTape tape)
{
    ClearStatus();
    std::fprintf(stderr, "tape %u decided again: its signal came back after it was decided\n", tape.Number);
    Report(out, tape);
    const bool written = tape.Damage.empty() || out.Salvage;
    out.Damaged = out.Damaged || !tape.Damage.empty();
    // Its line for --json comes again; its first no longer counts.
    const auto counted = std::find(out.CleanTapes.begin(), out.CleanTapes.end(), tape.Number);
    if (counted != out.CleanTapes.end()) {
        out.CleanTapes.erase(counted);
        --out.Clean;
    }
    --out.Reported;
    const MergedTape alone{tape, {}, {}};
    if (out.Merge) {
        for (FoundTape& take : out.Takes)
            if (take.Number == tape.Number)
                take = std::move(tape);
        ++out.Reported;
        return;
    }
    if (out.List) {
        Written(out, alone, "");
        return;
    }
    for (FoundTape& failed : out.Failed)
        if (failed.Number == tape.Number) {
            failed = std::move(tape);
            ++out.Reported;
            return;
        }
    const auto placed = std::find_if(out.Placed.begin(), out.Placed.end(),
                                     [&](const PlacedTape& p) { return p.Number == tape.Number; });
    if (placed == out.Placed.end()) {
        if (written)
            Write(out, alone);
        else
            Written(out, alone, "");
        return;
    }
    const std::string name = placed->Name;
    --out.Written;
    if (!Same(IdentifyFile(name.c_str()), placed->File)) {
        std::fprintf(stderr, "  '%s' is no longer the image written: left as it is\n", Shown(name).c_str());
        out.Troubled = true;
        Written(out, alone, "");
        return;
    }
    if (!written) {
        if (unlink(name.c_str()) != 0) {
            CannotWrite(name, std::strerror(errno));
            out.Troubled = true;
        } else {
            out.Placed.erase(placed);
            std::fprintf(stderr, "  taken back: '%s' removed\n", Shown(name).c_str());
        }
        Written(out, alone, "");
        return;
    }
    // Its own file, written by this run: replaced whole by the damaged tape.
    std::size_t failed = 0;
    if (const ErrorText error = WriteTapeFiles({&tape}, {name}, true, failed)) {
        CannotWrite(name, error);
        out.Troubled = true;
        Written(out, alone, "");
        return;
    }
    placed->File = IdentifyFile(name.c_str());
    std::fprintf(stderr, "  written again: '%s' now holds the damaged tape\n", Shown(name).c_str());
    Written(out, alone, name);
}

void EndTapes(TapeOutput& out)
{
    if (out.Merge) {
        out.Damaged = false;
        for (MergedTape& result : MergeTakes(out.Takes)) {
            FoundTape& tape = result.Tape;
            out.Damaged = out.Damaged || !tape.Damage.empty();
            // A single take was reported as it came.
            const bool clean = tape.Damage.empty();
            if (result.Takes.size() > 1 && (!clean || !out.Quiet)) {
                std::fprintf(stderr, "%s\n", TapeReport(tape).c_str());
                std::fprintf(stderr, "%s\n", MergeReport(result).c_str());
            }
            if (!clean && !out.Salvage && !out.List)
                std::fputs("  not written: damaged (--salvage writes it)\n", stderr);
            if (!out.List && (tape.Damage.empty() || out.Salvage))
                Write(out, std::move(result));
            else
                Written(out, result, "");
        }
    }
    // Once more, each under the first free name after those tried.
    for (const FoundTape& tape : out.Failed) {
        std::string name;
        if (const ErrorText error = WriteOne(out, tape, name, true)) {
            CannotWrite(name, error);
            out.Troubled = true;
        } else {
            std::fprintf(stderr, "tpdecode: tape %u written as '%s'\n", tape.Number, Shown(name).c_str());
            Written(out, MergedTape{tape, {}, {}}, name);
        }
    }
    out.Failed.clear();
    out.Takes.clear();
}
