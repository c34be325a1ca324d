// SPDX-License-Identifier: MIT
// The whole conversion from arbitrary file bytes and levels, through the same
// stages as the command line: the input's first eight bytes are the two
// levels, the rest is the tape file. Either the error those bytes call for,
// or a WAV of exactly the size their payload calls for, at the two levels only.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "convert/convert.h"

namespace {

std::string g_folder;

void RemoveFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

bool SameText(ErrorText a, const char* b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

std::uint32_t Le32(const std::uint8_t* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_folder.empty()) {
        // The progress lines are the command-line tests' business.
        Check(std::freopen("/dev/null", "w", stdout) != nullptr);
        std::string pattern = (std::filesystem::temp_directory_path() / "tpwell-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        g_folder = pattern;
        std::atexit(RemoveFolder);
    }
    if (size < 8)
        return 0;
    const std::uint32_t lowLevel = Le32(data);
    const std::uint32_t highLevel = Le32(data + 4);
    const std::uint8_t* tape = data + 8;
    const std::size_t tapeSize = size - 8;

    const std::string in = g_folder + "/tape.lvt";
    const std::string out = g_folder + "/tape.wav";
    std::remove(out.c_str());
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(tape), static_cast<std::streamsize>(tapeSize));
        Check(static_cast<bool>(file));
    }

    const std::size_t n = tapeSize < 9 ? 0 : std::min<std::size_t>(tapeSize - 9, 65536);
    const char* expected = tapeSize < 9                             ? "Unable to read file signature"
                           : std::memcmp(tape, "LVOV/2.0/", 9) != 0 ? "Not the LVOV v2.0 file"
                           : n < 7                                  ? "Incomplete tape header"
                                                                    : nullptr;
    Check(SameText(ConvertTapeFile(in.c_str(), lowLevel, highLevel, out.c_str()), expected));

    std::ifstream written(out, std::ios::binary);
    if (expected != nullptr) {
        Check(!written.is_open());
        return 0;
    }
    const std::string wave((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    Check(wave.size() == 44 + (44 * n + 30092) * 3);
    const char low = static_cast<char>(lowLevel);
    const char high = static_cast<char>(highLevel);
    Check(wave[44] == low && wave.back() == high);
    for (std::size_t i = 44; i < wave.size(); ++i)
        Check(wave[i] == low || wave[i] == high);
    return 0;
}
