// SPDX-License-Identifier: MIT
#include "convert/convert.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "signal/signal.h"
#include "wave/wave.h"

namespace {

ErrorText ReadTapeImage(const char* InFile, TapePayload& payload)
{
    std::FILE* file = std::fopen(InFile, "rb");
    if (file == nullptr)
        return "Unable to open file";

    ErrorText error = nullptr;
    char signature[TapeSignatureSize];
    if (std::fread(signature, sizeof signature, 1, file) != 1)
        error = "Unable to read file signature";
    else if (std::memcmp(signature, TapeSignature, sizeof signature) != 0)
        error = "Not the LVOV v2.0 file";
    else
        // A read error looks like the end of the file: what was read is the payload.
        payload.Size = static_cast<std::uint32_t>(std::fread(payload.Bytes, 1, MaxPayloadSize, file));
    std::fclose(file);

    if (error == nullptr)
        std::printf("Well, readed all %u bytes of the source file.\n", static_cast<unsigned>(payload.Size));
    return error;
}

// The same file under any spelling or link, of any kind: a FIFO, a pipe reached
// through /dev/stdin or a device too, which the C++ library will not compare.
// A name that does not exist names nothing.
bool NameTheSameFile(const char* a, const char* b)
{
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

ErrorText ConvertTapeFile(const char* InFile, std::uint32_t LowLevel, std::uint32_t HighLevel,
                          const char* FileName)
{
    // Writing the output over the input would destroy the user's only copy of the tape.
    if (NameTheSameFile(InFile, FileName))
        return "Output file is the input file";

    TapePayload payload;
    if (ErrorText error = ReadTapeImage(InFile, payload))
        return error;
    if (ErrorText error = SynthesizeSignal(payload, LowLevel, HighLevel))
        return error;
    return SaveWave(FileName);
}
