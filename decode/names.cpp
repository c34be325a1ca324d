// SPDX-License-Identifier: MIT
// The output files' names: an image's from its recording's, numbered ones for
// several tapes, and the system's own folders, where nothing is written.

#include <cstdlib>
#include <string>

#include "decode/decode.h"

namespace {


// Where the last path component's extension begins, or npos.
std::size_t ExtensionAt(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    return dot != std::string::npos && dot > base ? dot : std::string::npos;
}

}  // namespace

bool IsSystemName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* const real = realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        return false;
    const std::string resolved = real;
    std::free(real);
    return resolved == "/dev" || resolved == "/proc" || resolved.compare(0, 6, "/proc/") == 0;
}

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
