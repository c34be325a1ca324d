// SPDX-License-Identifier: MIT
// Arbitrary bytes as a recording file: whatever libsndfile makes of them, the
// decoder ends with an error or with tapes that are well formed, and every
// half-cycle it traces is in order, has a length, and was read as something
// an image can hold.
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

// The half-cycles come in order and none is negative.
double g_lastStart;

void CheckHalves(const HalfCycle* halves, std::size_t count, void*)
{
    for (const HalfCycle* h = halves; h != halves + count; ++h) {
        Check(h->StartSeconds >= g_lastStart && h->Microseconds >= 0);
        g_lastStart = h->StartSeconds;
        Check(h->Class <= HalfClass::OutOfTolerance && h->Part <= TapePart::Body);
        Check((h->Tape > 0) == (h->Part != TapePart::None));
        Check(h->Offset == -1 || (h->Offset >= static_cast<std::int32_t>(TapeSignatureSize) &&
                                  h->Offset < static_cast<std::int32_t>(TapeSignatureSize + MaxPayloadSize)));
        Check(h->Bit >= -1 && h->Bit < static_cast<int>(BitsPerByte) && (h->Bit == -1 || h->Offset >= 0));
    }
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
        g_lastStart = 0;
        if (DecodeRecordingFile(path.c_str(), 0, tapes, info, nullptr, CheckHalves, nullptr) == nullptr)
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
