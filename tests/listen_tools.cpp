// SPDX-License-Identifier: MIT
// What the listening tests need beyond sox:
//   listen_tools samples FILE
//       the samples of FILE as libsndfile reads them, 16-bit little-endian
//       and interleaved, on standard output;
//   listen_tools feed [-r ROUNDS] [-s SEED] FILE OUT BYTES_PER_SECOND CHUNK [HOLD_AT UNTIL]
//       FILE's bytes (ROUNDS times over, once by default) into OUT (a FIFO,
//       or - for standard output) at that pace
//       (0: as fast as OUT takes them), CHUNK bytes a write (with SEED, writes
//       of random sizes from 1 byte to CHUNK, drawn as that seed gives them,
//       tiny ones often); ALSA's file
//       plugin takes a short read of its infile as a whole block, so a FIFO
//       that paces it is written in blocks of the size the reader asks for.
//       Paced, it says on standard error when it began, in wall-clock seconds.
//       With HOLD_AT, after that many bytes it
//       waits until the file UNTIL exists (at most a minute, else its status
//       is 3) before the rest; an UNTIL of "never" holds until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int LongestHold = 60;

int Samples(const char* path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "listen_tools: %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::vector<short> block(4096 * static_cast<std::size_t>(info.channels));
    int status = 0;
    for (;;) {
        const sf_count_t got = sf_readf_short(file, block.data(), 4096);
        if (got <= 0)
            break;
        const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels);
        std::vector<unsigned char> bytes(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto sample = static_cast<unsigned short>(block[i]);
            bytes[2 * i] = static_cast<unsigned char>(sample & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
            status = 1;
    }
    if (sf_error(file) != SF_ERR_NO_ERROR)
        status = 1;
    sf_close(file);
    return std::fclose(stdout) == 0 ? status : 1;
}

double Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void Sleep(double seconds)
{
    if (seconds <= 0)
        return;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
    nanosleep(&wait, nullptr);
}

bool WriteAll(int fd, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t wrote = write(fd, bytes, count);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Whether until came to exist in time.
bool Hold(const char* until)
{
    if (std::strcmp(until, "never") == 0)
        for (;;)
            pause();
    struct stat seen {};
    for (int tenth = 0; tenth < LongestHold * 10; ++tenth) {
        if (stat(until, &seen) == 0)
            return true;
        Sleep(0.1);
    }
    return false;
}

int Feed(const char* path, long rounds, long seed, const char* out, double rate, std::size_t chunk, long holdAt,
         const char* until)
{
    std::mt19937 draw(static_cast<std::mt19937::result_type>(seed));
    // Of a byte, of a few, of a short block, or of any size up to the chunk.
    const auto size = [&]() -> std::size_t {
        if (seed < 0)
            return chunk;
        const std::size_t sizes[] = {1, 3, std::min<std::size_t>(chunk, 1 + draw() % 512), 1 + draw() % chunk};
        return sizes[draw() % 4];
    };
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::perror(path);
        return 1;
    }
    std::vector<unsigned char> data;
    unsigned char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        data.insert(data.end(), buffer, buffer + got);
    std::fclose(in);
    // The reader may go before the end; that is its right, not a failure.
    signal(SIGPIPE, SIG_IGN);
    const int fd = std::strcmp(out, "-") == 0 ? STDOUT_FILENO : open(out, O_WRONLY);
    if (fd < 0) {
        std::perror(out);
        return 1;
    }
    const double start = Now();
    if (rate > 0) {
        // When the pacing began, on the clock the shell's EPOCHREALTIME reads, for latencies.
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        std::fprintf(stderr, "started %lld.%06ld\n", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000);
    }
    std::size_t done = 0;
    bool held = holdAt < 0;
    int status = 0;
    const std::size_t total = data.size() * static_cast<std::size_t>(rounds);
    std::vector<unsigned char> piece;
    while (done < total) {
        // A chunk runs on into the next round, so that every one is whole.
        std::size_t count = std::min(size(), total - done);
        if (!held && done + count > static_cast<std::size_t>(holdAt))
            count = static_cast<std::size_t>(holdAt) - done;
        piece.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            piece[i] = data[(done + i) % data.size()];
        if (count > 0 && !WriteAll(fd, piece.data(), count))
            break;
        done += count;
        if (!held && done == static_cast<std::size_t>(holdAt)) {
            if (!Hold(until)) {
                std::fprintf(stderr, "listen_tools: %s did not come\n", until);
                status = 3;
            }
            held = true;
        }
        // After a hold it is behind its pace, and catches up at once.
        if (rate > 0)
            Sleep(start + static_cast<double>(done) / rate - Now());
    }
    if (fd != STDOUT_FILENO)
        close(fd);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "samples") == 0)
        return Samples(argv[2]);
    if (argc > 1 && std::strcmp(argv[1], "feed") == 0) {
        long rounds = 1, seed = -1;
        for (;;) {
            if (argc > 3 && std::strcmp(argv[2], "-r") == 0)
                rounds = std::atol(argv[3]);
            else if (argc > 3 && std::strcmp(argv[2], "-s") == 0)
                seed = std::labs(std::atol(argv[3]));
            else
                break;
            argv += 2;
            argc -= 2;
        }
        if ((argc == 6 || argc == 8) && std::atol(argv[5]) > 0 && rounds > 0)
            return Feed(argv[2], rounds, seed, argv[3], std::atof(argv[4]),
                        static_cast<std::size_t>(std::atol(argv[5])), argc == 8 ? std::atol(argv[6]) : -1,
                        argc == 8 ? argv[7] : nullptr);
    }
    std::fputs("usage: listen_tools samples FILE | feed [-r ROUNDS] [-s SEED] FILE OUT BYTES_PER_SECOND CHUNK "
               "[HOLD_AT UNTIL]\n",
               stderr);
    return 2;
}
