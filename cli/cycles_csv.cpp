// SPDX-License-Identifier: MIT
// The half-cycles' CSV: formatted by hand and written a buffer at a time, in a
// thread of its own, since a long recording has millions of them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli/tpdecode.h"

namespace {

// Digits two at a time: "00" to "99".
constexpr std::array<char, 200> DigitPairs = [] {
    std::array<char, 200> pairs{};
    for (unsigned i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

constexpr std::size_t LongestNumber = std::numeric_limits<std::uint64_t>::digits10 + 1;
constexpr std::size_t LongestTape = std::numeric_limits<unsigned>::digits10 + 1;
constexpr std::size_t LongestOffset = std::numeric_limits<std::int32_t>::digits10 + 1;

char* PutUnsigned(char* at, std::uint64_t value)
{
    std::size_t digits = 1;
    for (std::uint64_t power = 10; digits < LongestNumber && value >= power; power *= 10)
        ++digits;
    char* const end = at + digits;
    char* from = end;
    while (value >= 100) {
        from -= 2;
        std::memcpy(from, &DigitPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (value >= 10)
        std::memcpy(from - 2, &DigitPairs[2 * value], 2);
    else
        from[-1] = static_cast<char>('0' + value);
    return end;
}

constexpr std::size_t LongestName(const char* const* names, std::size_t count)
{
    std::size_t longest = 0;
    for (std::size_t i = 0; i < count; ++i)
        longest = std::max(longest, std::char_traits<char>::length(names[i]));
    return longest;
}

constexpr std::size_t Classes = std::size(HalfClassNames);
constexpr std::size_t Parts = std::size(TapePartNames);

// The parts of a row that are text: the level and class with the commas
// around them, or what it was read as; each copied whole in one fixed-size
// move, then only its own length counted.
struct Piece {
    char Text[32];
    std::size_t Length;
};
static_assert(sizeof "high," + LongestName(HalfClassNames, Classes) + 1 <= sizeof Piece::Text);
static_assert(LongestTape + 1 + LongestName(TapePartNames, Parts) + 1 + LongestOffset + 1 < sizeof Piece::Text);
static_assert(LongestNumber + 1 < sizeof Piece::Text);

Piece PieceOf(const char* before, const char* word, const char* after)
{
    Piece piece{};
    const int length = std::snprintf(piece.Text, sizeof piece.Text, "%s%s%s", before, word, after);
    piece.Length = static_cast<std::size_t>(length);
    return piece;
}

struct Pieces {
    Piece LevelAndClass[2][Classes];  // "high,short,"
    Piece Part[Parts];  // ",body,"
};

Pieces MakePieces()
{
    Pieces pieces{};
    for (std::size_t kind = 0; kind < Classes; ++kind) {
        pieces.LevelAndClass[0][kind] = PieceOf("low,", HalfClassNames[kind], ",");
        pieces.LevelAndClass[1][kind] = PieceOf("high,", HalfClassNames[kind], ",");
    }
    for (std::size_t part = 0; part < Parts; ++part)
        pieces.Part[part] = PieceOf(",", TapePartNames[part], ",");
    return pieces;
}

// Rows gather here and go out a buffer at a time.
struct CycleOutput {
    std::FILE* File;
    int Error;  // errno of the first write that failed, or 0
    std::size_t Used;
    char Buffer[1 << 16];
};

// Room a row may take: its three pieces (the whole second among them) copied
// whole, the length at its longest, the fraction and the separators.
constexpr std::size_t LongestRow = 3 * sizeof(Piece::Text) + LongestNumber + 16;

void FlushCycleOutput(CycleOutput& out)
{
    if (std::fwrite(out.Buffer, 1, out.Used, out.File) != out.Used && out.Error == 0)
        out.Error = errno;
    out.Used = 0;
}

unsigned long long Rounded(double value)
{
    return static_cast<unsigned long long>(std::max(0.0, value) + 0.5);
}

char* PutPiece(char* at, const Piece& piece)
{
    std::memcpy(at, piece.Text, sizeof piece.Text);
    return at + piece.Length;
}

// Neighbouring rows mostly share their whole second and what they were read
// as, so those parts are formatted once and copied after.
struct Repeated {
    std::uint64_t Second;
    Piece SecondText;  // "12."
    unsigned Tape;
    TapePart Part;
    std::int32_t Offset;
    Piece ReadAs;  // "1,body,1234,"
};

Repeated StartRepeats()
{
    Repeated repeated{};
    repeated.Second = std::numeric_limits<std::uint64_t>::max();
    repeated.Tape = std::numeric_limits<unsigned>::max();
    return repeated;
}

void WriteCycle(const HalfCycle& half, const Pieces& pieces, Repeated& repeated, CycleOutput& out)
{
    if (out.Used + LongestRow > sizeof out.Buffer)
        FlushCycleOutput(out);
    char* const line = out.Buffer + out.Used;
    char* at = line;
    // Seconds with six decimals, their fraction as three pairs of digits.
    constexpr std::uint32_t Micro = 1000000;
    const unsigned long long micros = Rounded(half.StartSeconds * Micro);
    if (micros / Micro != repeated.Second) {
        repeated.Second = micros / Micro;
        char* const end = PutUnsigned(repeated.SecondText.Text, repeated.Second);
        *end = '.';
        repeated.SecondText.Length = static_cast<std::size_t>(end + 1 - repeated.SecondText.Text);
    }
    at = PutPiece(at, repeated.SecondText);
    auto fraction = static_cast<std::uint32_t>(micros % Micro);
    for (unsigned pair = 3; pair > 0; --pair) {
        std::memcpy(at + 2 * (pair - 1), &DigitPairs[2 * (fraction % 100)], 2);
        fraction /= 100;
    }
    at += 6;
    *at++ = ',';
    at = PutUnsigned(at, Rounded(half.Microseconds));
    *at++ = ',';
    at = PutPiece(at, pieces.LevelAndClass[half.High][static_cast<std::size_t>(half.Class)]);
    if (half.Tape != repeated.Tape || half.Part != repeated.Part || half.Offset != repeated.Offset) {
        repeated.Tape = half.Tape;
        repeated.Part = half.Part;
        repeated.Offset = half.Offset;
        char* end = repeated.ReadAs.Text;
        if (half.Tape > 0)
            end = PutUnsigned(end, half.Tape);
        const Piece& part = pieces.Part[static_cast<std::size_t>(half.Part)];
        std::memcpy(end, part.Text, part.Length);
        end += part.Length;
        if (half.Offset >= 0)
            end = PutUnsigned(end, static_cast<std::uint32_t>(half.Offset));
        *end++ = ',';
        repeated.ReadAs.Length = static_cast<std::size_t>(end - repeated.ReadAs.Text);
    }
    at = PutPiece(at, repeated.ReadAs);
    if (half.Bit >= 0)
        *at++ = static_cast<char>('0' + half.Bit);
    *at++ = '\n';
    out.Used += static_cast<std::size_t>(at - line);
}

// The rows are written in a thread of their own: the decoder hands them over
// a batch at a time, and goes on decoding while they are formatted.
constexpr std::size_t CycleBatch = 16384;

}  // namespace

struct CycleWriter {
    CycleOutput Output;
    std::vector<HalfCycle> Filling;  // the decoder's
    std::vector<HalfCycle> Handed;  // waiting for the writer
    bool Waiting;  // Handed holds a batch
    bool Done;
    std::thread Thread;
    std::mutex Lock;
    std::condition_variable Changed;
};

namespace {

void Hand(CycleWriter& w)
{
    std::unique_lock<std::mutex> lock(w.Lock);
    w.Changed.wait(lock, [&] { return !w.Waiting; });
    std::swap(w.Filling, w.Handed);
    w.Waiting = true;
    w.Changed.notify_all();
    w.Filling.clear();
}

void WriteCycles(CycleWriter& w)
{
    const Pieces pieces = MakePieces();
    Repeated repeated = StartRepeats();
    std::vector<HalfCycle> rows;
    rows.reserve(CycleBatch);  // it goes back to the decoder, which fills it without growing it
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.Lock);
            w.Changed.wait(lock, [&] { return w.Waiting || w.Done; });
            if (!w.Waiting)
                break;
            std::swap(rows, w.Handed);
            w.Waiting = false;
            w.Changed.notify_all();
        }
        for (const HalfCycle& half : rows)
            WriteCycle(half, pieces, repeated, w.Output);
        rows.clear();
    }
    FlushCycleOutput(w.Output);
}

}  // namespace

CycleWriter* StartCycleWriter(std::FILE* file)
{
    CycleWriter* const w = new (std::nothrow) CycleWriter{};
    if (w == nullptr)
        return nullptr;
    w->Output.File = file;
    if (std::fputs(CyclesHeader, file) == EOF)
        w->Output.Error = errno;
    w->Filling.reserve(CycleBatch);
    w->Thread = std::thread(WriteCycles, std::ref(*w));
    return w;
}

void CollectCycles(const HalfCycle* halves, std::size_t count, void* context)
{
    CycleWriter& w = *static_cast<CycleWriter*>(context);
    if (w.Filling.size() + count > CycleBatch)
        Hand(w);
    w.Filling.insert(w.Filling.end(), halves, halves + count);
}

int FinishCycleWriter(CycleWriter* w)
{
    if (!w->Filling.empty())
        Hand(*w);
    {
        std::lock_guard<std::mutex> lock(w->Lock);
        w->Done = true;
        w->Changed.notify_all();
    }
    w->Thread.join();
    const int error = w->Output.Error;
    delete w;
    return error;
}
