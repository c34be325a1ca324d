// SPDX-License-Identifier: MIT
// The status line while listening: the time, the input level with its peak,
// the section being read and the tapes found, redrawn a few times a second on
// standard error; report lines print above it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
};

Status Line{};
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
    Line = Status{};
    Line.Shown = shown;
    Line.LastDraw = -RedrawSeconds;
}

void MeasureLevel(const SourceBlock& block, unsigned channels)
{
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

void DrawStatus(double seconds, const char* section, unsigned tapes)
{
    const double now = WallSeconds();
    if (!Line.Shown || now - Line.LastDraw < RedrawSeconds)
        return;
    Line.LastDraw = now;
    const double db = Line.Peak > 0 ? 20 * std::log10(Line.Peak) : -INFINITY;
    Line.Peak = 0;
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

void ClearStatus()
{
    if (!Line.Drawn)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    Line.Drawn = false;
    OnScreen.store(false);
    // Redrawn at the next chance, below whatever is printed now.
    Line.LastDraw = -RedrawSeconds;
}

void DrawFinishing(double seconds, unsigned tapes)
{
    if (!Line.Shown)
        return;
    Line.LastDraw = -RedrawSeconds;
    DrawStatus(seconds, "finishing", tapes);
}

void EraseStatusAtExit()
{
    static constexpr char Erase[] = "\r\033[K";
    if (OnScreen.exchange(false) && write(STDERR_FILENO, Erase, sizeof Erase - 1) < 0) {
        // The terminal is gone: nothing is left to clear.
    }
}
