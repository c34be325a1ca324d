// SPDX-License-Identifier: MIT
// Naming and writing the images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "decode/decode.h"

namespace {

constexpr char TapeExtension[] = ".lvt";

// Where the last path component's extension begins, or npos.
std::size_t ExtensionAt(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    return dot != std::string::npos && dot > base ? dot : std::string::npos;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A temporary file beside name, holding the image, with the mode a new file gets.
bool WriteTemporary(const std::string& name, const std::vector<std::uint8_t>& image, mode_t mode, std::string& temp)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    temp = name.substr(0, base) + "." + name.substr(base) + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        temp.clear();
        return false;
    }
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, image) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    return ok;
}

}  // namespace

std::string DefaultTapeName(const std::string& recording)
{
    const std::size_t dot = ExtensionAt(recording);
    return (dot == std::string::npos ? recording : recording.substr(0, dot)) + TapeExtension;
}

std::string NumberedTapeName(const std::string& name, unsigned number)
{
    const std::size_t dot = ExtensionAt(name);
    const std::string suffix = "-" + std::to_string(number);
    if (dot == std::string::npos)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

ErrorText WriteTapeFiles(const std::vector<const FoundTape*>& tapes, const std::vector<std::string>& names,
                         bool force, std::size_t& failed)
{
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t mode = static_cast<mode_t>(0666 & ~mask);

    ErrorText error = nullptr;
    std::vector<std::string> temps(tapes.size());
    std::size_t placed = 0;
    for (std::size_t i = 0; error == nullptr && i < tapes.size(); ++i) {
        struct stat existing;
        if (!force && lstat(names[i].c_str(), &existing) == 0)
            error = "it exists already (--force replaces it)";
        else if (!WriteTemporary(names[i], tapes[i]->Image, mode, temps[i]))
            error = "it cannot be written";
        failed = i;
    }
    // A link is made only where no file is: a file that appeared meanwhile stays.
    for (; error == nullptr && placed < tapes.size(); ++placed) {
        const char* temp = temps[placed].c_str();
        const char* name = names[placed].c_str();
        if (force ? rename(temp, name) != 0 : link(temp, name) != 0) {
            error = errno == EEXIST ? "it exists already (--force replaces it)" : "it cannot be written";
            failed = placed;
            break;
        }
        if (!force)
            unlink(temp);
        temps[placed].clear();
    }
    if (error != nullptr)
        for (std::size_t i = 0; i < placed; ++i)
            if (!force)
                unlink(names[i].c_str());
    for (const std::string& temp : temps)
        if (!temp.empty())
            unlink(temp.c_str());
    return error;
}
