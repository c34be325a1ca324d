// SPDX-License-Identifier: MIT
// Arbitrary bytes as a recording file: whatever libsndfile makes of them, the
// decoder ends with an error or with tapes that are well formed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode/decode.h"

namespace {

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("recording", 0);
    if (fd < 0)
        return 0;
    bool written = true;
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t wrote = write(fd, data + done, size - done);
        written = wrote > 0;
        done += written ? static_cast<std::size_t>(wrote) : 0;
    }
    if (written) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        std::vector<FoundTape> tapes;
        RecordingInfo info{};
        if (DecodeRecordingFile(path.c_str(), 0, tapes, info, nullptr) == nullptr)
            for (const FoundTape& tape : tapes) {
                Check(tape.Image.size() >= TapeSignatureSize + BodyOffset);
                Check(tape.Image.size() <= TapeSignatureSize + MaxPayloadSize);
                Check(std::memcmp(tape.Image.data(), TapeSignature, TapeSignatureSize) == 0);
                Check(!TapeReport(tape).empty());
            }
    }
    close(fd);
    return 0;
}
