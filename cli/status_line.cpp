// SPDX-License-Identifier: MIT
// The status line while listening: the time, the input level with its peak,
// the section being read and the tapes found, redrawn a few times a second on
// standard error; report lines print above it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/tpdecode.h"

namespace {

constexpr double RedrawSeconds = 0.2;
// The meter spans this many dB below full scale, a cell each few dB.
constexpr double MeterFloorDb = -60;
constexpr int MeterCells = 20;
// A peak this close to full scale may already be clipped by the sound card;
// below the other the noise of the line-in begins to matter.
constexpr double ClippingDb = -1;
constexpr double QuietDb = -40;

struct Status {
    bool Shown;  // the line is drawn, or will be
    bool Drawn;  // it is on the terminal now
    double Peak;  // since the last redraw, at full scale 1.0
    double LastDraw;  // wall-clock seconds
    bool Finishing;  // stopped: the line says so, whatever is read
    double Seconds;  // as last told
    unsigned Tapes;
    double Db;  // the peak last drawn
};

Status Line{};
// Held while the line is changed: a stop asked for redraws it from the thread
// that takes the signals, as the stream may be stalled.
std::mutex LineLock;
// Whether the line is on the terminal, for the thread that ends the run on a signal.
std::atomic<bool> OnScreen{false};

double WallSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

}  // namespace

void StartStatus(bool shown)
{
    std::lock_guard<std::mutex> lock(LineLock);
    Line = Status{};
    Line.Shown = shown;
    Line.Db = -INFINITY;
    Line.LastDraw = -RedrawSeconds;
}

void MeasureLevel(const SourceBlock& block, unsigned channels)
{
    std::lock_guard<std::mutex> lock(LineLock);
    if (!Line.Shown)
        return;
    const std::size_t samples = block.Frames * channels;
    double peak = Line.Peak;
    if (!block.Shorts.empty())
        for (std::size_t i = 0; i < samples; ++i)
            peak = std::max(peak, std::abs(block.Shorts[i]) / 32768.0);
    else
        for (std::size_t i = 0; i < samples; ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(block.Floats[i])));
    Line.Peak = peak;
}

namespace {

void Draw(double db, const char* section)
{
    const double seconds = Line.Seconds;
    const unsigned tapes = Line.Tapes;
    const int filled = std::isfinite(db) ? std::clamp(static_cast<int>((db - MeterFloorDb) / -MeterFloorDb * MeterCells + 0.5), 0, MeterCells) : 0;
    char meter[MeterCells + 1];
    for (int i = 0; i < MeterCells; ++i)
        meter[i] = i < filled ? '#' : '-';
    meter[MeterCells] = '\0';
    char level[16];
    if (std::isfinite(db) && db > -100)
        std::snprintf(level, sizeof level, "%6.1f dBFS", db);
    else
        std::snprintf(level, sizeof level, "  -inf dBFS");
    const char* warning = db > ClippingDb ? "  clipping" : db < QuietDb ? "  too quiet" : "";
    const auto whole = static_cast<long long>(seconds);
    std::fprintf(stderr, "\r\033[K%02lld:%02lld:%02lld [%s] %s%s  %s  tapes: %u", whole / 3600, whole / 60 % 60,
                 whole % 60, meter, level, warning, section, tapes);
    std::fflush(stderr);
    Line.Drawn = true;
    OnScreen.store(true);
}

}  // namespace

void DrawStatus(double seconds, const char* section, unsigned tapes)
{
    std::lock_guard<std::mutex> lock(LineLock);
    Line.Seconds = seconds;
    Line.Tapes = tapes;
    const double now = WallSeconds();
    if (!Line.Shown || now - Line.LastDraw < RedrawSeconds)
        return;
    Line.LastDraw = now;
    Line.Db = Line.Peak > 0 ? 20 * std::log10(Line.Peak) : -INFINITY;
    Line.Peak = 0;
    Draw(Line.Db, Line.Finishing ? "finishing" : section);
}

void ClearStatus()
{
    std::lock_guard<std::mutex> lock(LineLock);
    if (!Line.Drawn)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    Line.Drawn = false;
    OnScreen.store(false);
    // Redrawn at the next chance, below whatever is printed now.
    Line.LastDraw = -RedrawSeconds;
}

void ShowFinishing()
{
    std::lock_guard<std::mutex> lock(LineLock);
    Line.Finishing = true;
    if (Line.Shown)
        Draw(Line.Db, "finishing");
}

void EraseStatusAtExit()
{
    static constexpr char Erase[] = "\r\033[K";
    if (OnScreen.exchange(false) && write(STDERR_FILENO, Erase, sizeof Erase - 1) < 0) {
        // The terminal is gone: nothing is left to clear.
    }
}
