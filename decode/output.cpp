// SPDX-License-Identifier: MIT
// Writing the output files: whole or not at all, and never over a file the
// run may not replace.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "decode/decode.h"

namespace {

// After the dot that hides a temporary and its final name: mkstemp's pattern.
constexpr char TemporarySuffix[] = ".XXXXXX";
constexpr std::size_t TemporaryExtra = 1 + sizeof TemporarySuffix - 1;
constexpr char Exists[] = "it exists already (--force replaces it)";

// The temporaries not yet in place. The lock is held while one is made, put in
// place or taken away, so that a signal's clean-up never runs in between.
std::mutex g_temporariesLock;

// Never destroyed: a signal may come while the process ends.
std::vector<std::string>& Temporaries()
{
    static auto* const temporaries = new std::vector<std::string>;
    return *temporaries;
}

FileIdentity IdentityOf(const struct stat& file)
{
    return FileIdentity{true, static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
}

bool Same(const FileIdentity& a, const struct stat& b)
{
    return a.Known && a.Device == static_cast<std::uint64_t>(b.st_dev) &&
           a.Inode == static_cast<std::uint64_t>(b.st_ino);
}

ErrorText Reason()
{
    return std::strerror(errno);
}

enum class Target { New, Replace, Straight };

bool Made(Target target)
{
    return target == Target::New || target == Target::Replace;
}

ErrorText NotReplaced(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "it is a FIFO; --force replaces only regular files";
    if (S_ISSOCK(mode))
        return "it is a socket; --force replaces only regular files";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device; --force replaces only regular files";
    return "it is not a regular file; --force replaces only those";
}

// Whether force may replace the regular file name with what is written: only
// what tpdecode writes there, so that a recording or any other file named by
// mistake is never lost. An empty file holds nothing to lose.
ErrorText Replaceable(const std::string& name, bool cycles)
{
    const std::string start = cycles ? std::string(CyclesHeader) : std::string(TapeSignature, TapeSignatureSize);
    const int fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Reason();
    std::string held(start.size(), '\0');
    std::size_t got = 0;
    ErrorText error = nullptr;
    while (got < held.size()) {
        const ssize_t count = read(fd, &held[got], held.size() - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            error = Reason();
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    struct stat opened {};
    if (error == nullptr && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)))
        error = "it changed while it was opened";
    close(fd);
    if (error != nullptr || got == 0 || held == start)
        return error;
    return cycles ? NotACyclesFile : NotATapeImage;
}

// What writing name does, or why it may not be written. A symbolic link is
// looked through to tell what it names, and is itself what --force replaces.
ErrorText Examine(const std::string& name, bool force, bool straight, bool cycles, const FileIdentity& recording,
                  Target& target)
{
    struct stat link {};
    if (lstat(name.c_str(), &link) != 0) {
        if (errno != ENOENT)
            return Reason();
        target = Target::New;
        return nullptr;
    }
    struct stat file = link;
    bool dangling = false;
    if (S_ISLNK(link.st_mode)) {
        struct stat named {};
        if (stat(name.c_str(), &named) == 0)
            file = named;
        else
            dangling = true;
    }
    if (!dangling && Same(recording, file))
        return "it is the recording";
    if (S_ISDIR(file.st_mode))
        return "it is a folder";
    if (dangling || S_ISREG(file.st_mode)) {
        if (!force)
            return Exists;
        if (!dangling)
            if (const ErrorText refused = Replaceable(name, cycles))
                return refused;
        target = Target::Replace;
        return nullptr;
    }
    if (straight && (S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode))) {
        target = Target::Straight;
        return nullptr;
    }
    return NotReplaced(file.st_mode);
}

ErrorText Check(const std::string& name, bool force, bool straight, bool cycles, const FileIdentity& recording,
                Target& target)
{
    const ErrorText refused = Examine(name, force, straight, cycles, recording, target);
    if (refused == nullptr && Made(target) && IsSystemName(name))
        return "it is in /dev or /proc, where no file is made or replaced";
    return refused;
}

// ".NAME.XXXXXX" beside NAME, its name cut short where the folder's limit
// would not take it whole, so any name that fits fits its temporary too.
std::string TemporaryName(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = name.substr(0, base);
    const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    std::size_t keep = name.size() - base;
    if (keep + TemporaryExtra > longest) {
        keep = longest > TemporaryExtra ? longest - TemporaryExtra : 0;
        // Not inside a character: file systems that store UTF-16 refuse half of one.
        while (keep > 0 && (static_cast<unsigned char>(name[base + keep]) & 0xC0) == 0x80)
            --keep;
    }
    return folder + "." + name.substr(base, keep) + TemporarySuffix;
}

void Forget(const std::string& temporary)
{
    std::vector<std::string>& temporaries = Temporaries();
    temporaries.erase(std::remove(temporaries.begin(), temporaries.end(), temporary), temporaries.end());
}

ErrorText CreateTemporary(OutputFile& out)
{
    std::lock_guard<std::mutex> lock(g_temporariesLock);
    std::string temporary = TemporaryName(out.Name);
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return Reason();
    // The mode any new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, static_cast<mode_t>(0666 & ~mask)) != 0) {
        const ErrorText error = Reason();
        close(fd);
        unlink(temporary.c_str());
        return error;
    }
    Temporaries().push_back(temporary);
    out.Temporary = temporary;
    out.Descriptor = fd;
    return nullptr;
}

bool WriteAll(int fd, const void* bytes, std::size_t size)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, at + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote == 0)
            errno = EIO;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

#ifdef RENAME_NOREPLACE
// What a file system says of renameat2's flags when it has none.
bool Unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}
#endif

// How a new file's name was taken: the file put there whole, or only claimed
// by an empty one of its own, which the temporary is renamed over.
enum class Taken { Placed, Claimed };

// An empty file made at name only where no file is: where neither links nor
// renameat2's flags are to be had, it holds the name until the complete
// temporary is renamed over it, so that no file is ever copied into place
// (a copy cut short would look like a shorter file) and none replaced.
ErrorText ClaimName(const std::string& name)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == EEXIST ? Exists : Reason();
    if (close(fd) != 0) {
        const ErrorText error = Reason();
        unlink(name.c_str());
        return error;
    }
    // Taken away with the temporaries should the run end before it is filled.
    Temporaries().push_back(name);
    return nullptr;
}

// The temporary under name where no file is, whatever the file system offers.
ErrorText PlaceNew(const std::string& temporary, const std::string& name, Taken& taken)
{
    taken = Taken::Placed;
    if (link(temporary.c_str(), name.c_str()) == 0) {
        unlink(temporary.c_str());
        return nullptr;
    }
    if (errno == EEXIST)
        return Exists;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return nullptr;
    if (errno == EEXIST)
        return Exists;
    if (!Unsupported(errno))
        return Reason();
#endif
    taken = Taken::Claimed;
    return ClaimName(name);
}

}  // namespace

// Said with the file's name in front, not after "cannot write": see CannotWriteText.
const char NotATapeImage[] = "is not a tape image; only images are replaced";
const char NotACyclesFile[] = "is not a CSV of half-cycles; only those are replaced";
const char NotARecording[] = "is not a recording; only recordings are replaced";

std::string CannotWriteText(const std::string& shown, ErrorText why)
{
    if (why == NotATapeImage || why == NotACyclesFile || why == NotARecording)
        return "'" + shown + "' " + why;
    return "cannot write '" + shown + "': " + why;
}

FileIdentity IdentifyFile(const char* path)
{
    struct stat file {};
    return stat(path, &file) == 0 ? IdentityOf(file) : FileIdentity{};
}

FileIdentity IdentifyDescriptor(int fd)
{
    struct stat file {};
    return fstat(fd, &file) == 0 ? IdentityOf(file) : FileIdentity{};
}

ErrorText OpenOutput(OutputFile& out, bool force, bool straight, const FileIdentity& recording)
{
    out.Temporary.clear();
    out.Descriptor = -1;
    out.Straight = false;
    out.Cycles = straight;
    Target target = Target::New;
    if (const ErrorText refused = Check(out.Name, force, straight, out.Cycles, recording, target))
        return refused;
    if (target != Target::Straight)
        return CreateTemporary(out);
    // Opened without O_CREAT, so it is never made here, and then checked to be
    // what was examined, not a file put in its place meanwhile.
    const int fd = open(out.Name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Reason();
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !(S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode)) || Same(recording, opened)) {
        close(fd);
        return "it changed while it was opened";
    }
    out.Descriptor = fd;
    out.Straight = true;
    return nullptr;
}

ErrorText ReplaceWithNew(const std::string& name, int& fd)
{
    fd = -1;
    OutputFile out{name, {}, -1, false};
    if (const ErrorText error = CreateTemporary(out))
        return error;
    std::lock_guard<std::mutex> lock(g_temporariesLock);
    ErrorText error = rename(out.Temporary.c_str(), name.c_str()) == 0 ? nullptr : Reason();
    if (error != nullptr) {
        close(out.Descriptor);
        unlink(out.Temporary.c_str());
    } else
        fd = out.Descriptor;
    Forget(out.Temporary);
    return error;
}

ErrorText CheckImageOutput(const std::string& name, bool force)
{
    Target target = Target::New;
    return Check(name, force, false, false, FileIdentity{}, target);
}

ErrorText WriteOutput(OutputFile& out, const void* bytes, std::size_t size)
{
    return WriteAll(out.Descriptor, bytes, size) ? nullptr : Reason();
}

ErrorText CloseOutput(OutputFile& out, bool durable)
{
    ErrorText error = nullptr;
    if (durable && !out.Straight && fsync(out.Descriptor) != 0)
        error = Reason();
    if (close(out.Descriptor) != 0 && error == nullptr)
        error = Reason();
    out.Descriptor = -1;
    return error;
}

ErrorText PlaceOutputs(std::vector<OutputFile>& outputs, bool force, const FileIdentity& recording,
                       std::size_t& failed)
{
    std::lock_guard<std::mutex> lock(g_temporariesLock);
    // Every name is checked again before the first is touched: what was made
    // at a name while the recording was read is taken into account.
    std::vector<Target> targets(outputs.size(), Target::Straight);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].Temporary.empty())
            continue;
        ErrorText refused = Check(outputs[i].Name, force, false, outputs[i].Cycles, recording, targets[i]);
        for (std::size_t j = 0; refused == nullptr && j < i; ++j)
            if (outputs[j].Name == outputs[i].Name)
                refused = "it is named for two files";
        if (refused != nullptr) {
            failed = i;
            return refused;
        }
    }
    // The new files first, each whole by a link or renameat2, or its name
    // claimed; then the temporaries renamed over the files they replace and
    // over the claims. Nothing that can fail for want of room comes after a
    // file is replaced, and a failure takes away the new ones made.
    std::vector<FileIdentity> placed(outputs.size());
    std::vector<bool> claimed(outputs.size(), false);
    std::vector<bool> made(outputs.size(), false);
    ErrorText error = nullptr;
    for (std::size_t i = 0; error == nullptr && i < outputs.size(); ++i) {
        OutputFile& out = outputs[i];
        if (out.Temporary.empty() || targets[i] != Target::New)
            continue;
        Taken taken = Taken::Placed;
        error = PlaceNew(out.Temporary, out.Name, taken);
        if (error != nullptr) {
            failed = i;
            break;
        }
        made[i] = true;
        claimed[i] = taken == Taken::Claimed;
        placed[i] = IdentifyFile(out.Name.c_str());
        if (!claimed[i]) {
            Forget(out.Temporary);
            out.Temporary.clear();
        }
    }
    for (std::size_t i = 0; error == nullptr && i < outputs.size(); ++i) {
        OutputFile& out = outputs[i];
        if (out.Temporary.empty() || (targets[i] == Target::New && !claimed[i]))
            continue;
        struct stat now {};
        if (claimed[i] && (lstat(out.Name.c_str(), &now) != 0 || !Same(placed[i], now)))
            error = "it changed while it was written";
        else if (rename(out.Temporary.c_str(), out.Name.c_str()) != 0)
            error = Reason();
        if (error != nullptr) {
            failed = i;
            break;
        }
        if (claimed[i]) {
            Forget(out.Name);
            placed[i] = IdentifyFile(out.Name.c_str());
        }
        Forget(out.Temporary);
        out.Temporary.clear();
    }
    if (error == nullptr)
        return nullptr;
    // The new files and claims made go again, each only while it is still the one made.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
        struct stat now {};
        if (made[j] && lstat(outputs[j].Name.c_str(), &now) == 0 && Same(placed[j], now))
            unlink(outputs[j].Name.c_str());
        if (claimed[j])
            Forget(outputs[j].Name);
    }
    return error;
}

void DiscardOutputs(std::vector<OutputFile>& outputs)
{
    for (OutputFile& out : outputs) {
        if (out.Descriptor >= 0)
            close(out.Descriptor);
        out.Descriptor = -1;
        if (out.Temporary.empty())
            continue;
        std::lock_guard<std::mutex> lock(g_temporariesLock);
        unlink(out.Temporary.c_str());
        Forget(out.Temporary);
        out.Temporary.clear();
    }
}

void RemoveTemporaryFiles()
{
    // Never let go: the process is about to end, and no temporary may be made after.
    g_temporariesLock.lock();
    for (const std::string& temporary : Temporaries())
        unlink(temporary.c_str());
    Temporaries().clear();
}

ErrorText StageTapeFiles(const std::vector<const FoundTape*>& tapes, const std::vector<std::string>& names,
                         bool force, const FileIdentity& recording, std::vector<OutputFile>& outputs,
                         std::size_t& failed)
{
    for (std::size_t i = 0; i < tapes.size(); ++i) {
        OutputFile out{names[i], {}, -1, false, false};
        ErrorText error = OpenOutput(out, force, false, recording);
        if (error == nullptr)
            error = WriteOutput(out, tapes[i]->Image.data(), tapes[i]->Image.size());
        if (error == nullptr)
            error = CloseOutput(out, true);
        outputs.push_back(std::move(out));
        if (error != nullptr) {
            failed = outputs.size() - 1;
            return error;
        }
    }
    return nullptr;
}

ErrorText WriteTapeFiles(const std::vector<const FoundTape*>& tapes, const std::vector<std::string>& names,
                         bool force, std::size_t& failed)
{
    std::vector<OutputFile> outputs;
    const FileIdentity none{};
    ErrorText error = StageTapeFiles(tapes, names, force, none, outputs, failed);
    if (error == nullptr)
        error = PlaceOutputs(outputs, force, none, failed);
    DiscardOutputs(outputs);
    return error;
}
