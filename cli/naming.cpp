// SPDX-License-Identifier: MIT
// The images' names: after the recording, numbered when it holds several
// tapes, or after the name in each tape's header.
#include <algorithm>

#include "cli/tpdecode.h"

namespace {

constexpr char Replacement = '_';

bool Damaged(const FoundTape& tape, std::uint32_t first, std::uint32_t last)
{
    return std::any_of(tape.Damage.begin(), tape.Damage.end(),
                       [&](const DamagedSpan& span) { return span.FirstOffset <= last && span.LastOffset >= first; });
}

}  // namespace

std::string HeaderName(const FoundTape& tape)
{
    const std::uint32_t last = HeaderImageOffset + HeaderFieldSize - 1;
    if (tape.Image.size() <= last || Damaged(tape, HeaderImageOffset, last))
        return "";
    std::string name(tape.Image.begin() + HeaderImageOffset, tape.Image.begin() + last + 1);
    name.erase(name.find_last_not_of(' ') + 1);
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '/' || c == '\\')
            c = Replacement;
    }
    // A leading dot would hide the file, or name the folder itself or its parent.
    if (!name.empty() && name[0] == '.')
        name[0] = Replacement;
    return name.empty() ? name : name + TapeExtension;
}

std::string InFolder(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string UnusedName(const std::string& name, std::set<std::string>& used)
{
    std::string chosen = name;
    for (unsigned number = 2; used.count(chosen) > 0; ++number)
        chosen = NumberedTapeName(name, number);
    used.insert(chosen);
    return chosen;
}
