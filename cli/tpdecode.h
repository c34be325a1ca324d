// SPDX-License-Identifier: MIT
// What tpdecode's entry calls in the modules beside it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "listen/listen.h"

// The half-cycles as CSV, a row each, formatted and written in a thread of
// their own while the decoder goes on: the decoder hands them to
// CollectCycles, a CycleSink whose context is the writer.
struct CycleWriter;

// Writes the header row to file, which stays the caller's to close; nullptr
// when there is not memory for the writer.
CycleWriter* StartCycleWriter(std::FILE* file);
void CollectCycles(const HalfCycle* halves, std::size_t count, void* context);
// Writes the rows still held, waits for the writer and releases it; returns
// the errno of the first write that failed, or 0. The file is not flushed.
int FinishCycleWriter(CycleWriter* writer);

// A name or argument as it is shown: a backslash doubled, tab, newline and
// carriage return as \t, \n and \r, and any other control character or byte
// that is not UTF-8 as \xHH.
std::string Shown(const std::string& text);

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every one started
// after it, and waits for them in a thread of its own, which takes the
// temporary files away before the signal ends the process; a file-size limit
// no longer ends it, but fails the write. Called first, before any thread.
void GuardTemporaryFiles();
// From now on the first SIGINT or SIGTERM only calls stop, from the thread
// that takes the signals, so that listening can end as its stream would; the
// next one, or SIGHUP, ends the run as before.
void StopOnFirstSignal(void (*stop)());

enum ExitStatus { ExitClean = 0, ExitDamaged = 1, ExitTrouble = 2 };

// Listening to a capture device or a stream until it ends, is stopped by
// SIGINT or SIGTERM, or has run its time.
struct ListenSettings {
    const char* Device;  // ALSA's name for it, or null for the stream at Path
    const char* Path;  // "-" for standard input
    const char* Name;  // for the messages
    bool Raw;
    RawFormat Layout;  // when Raw: the stream has no header
    unsigned Rate;  // asked of the device; 0 for its usual
    double Seconds;  // 0 for no bound
    const char* Record;  // the file that keeps the capture, or null
    unsigned Channel;  // from 1; 0 for every channel
    bool List, Salvage, Merge, Force, Quiet, Verbose;
    std::string Tape;  // numbered for each tape
    const char* Cycles;  // the CSV's name, or null
};

// Returns the exit status. The half-cycles of the first channel read go to
// cycles, when given.
int Listen(const ListenSettings& settings, CycleWriter* cycles);

struct PlacedTape {
    unsigned Number;
    std::string Name;
    FileIdentity File;  // taken back only while it is still this file
};

// The tapes reported and written as they are decided. Listening never ends
// because of an image: a taken name gives the next free number, and a tape
// whose write failed is tried once more under a free name at the end.
struct TapeOutput {
    std::string Tape;
    bool List, Salvage, Merge, Force, Quiet, Verbose;
    unsigned Count;  // tapes decided so far
    std::vector<FoundTape> Takes;  // with --merge, every one of them
    bool Damaged;  // one of them is, or with --merge, one of the merged tapes
    std::vector<std::string> Written;  // the names this run has written or tried
    std::vector<FoundTape> Failed;  // tapes whose write failed, to be tried again
    bool Troubled;  // a write failed for good
    std::vector<PlacedTape> Placed;  // each image written, in case its tape is decided again
};

// Reports the tape and writes it when it is to be written now, saying what
// went wrong.
void PutTape(TapeOutput& out, FoundTape tape);
// A tape decided again, its signal back after it was decided: its report
// said again, its image taken back, or with --salvage replaced.
void RedoTape(TapeOutput& out, FoundTape tape);
// Listening is over: with --merge the merged tapes are reported and written,
// and the tapes whose write failed are written once more.
void EndTapes(TapeOutput& out);

// The status line, on standard error when shown.
void StartStatus(bool shown);
void MeasureLevel(const SourceBlock& block, unsigned channels);
// Redrawn only a few times a second, however often it is called.
void DrawStatus(double seconds, const char* section, unsigned tapes);
// Takes the line away, so that a report line can be printed in its place.
void ClearStatus();
// Says at once that listening is stopping, and goes on saying so; safe from
// any thread, as a stalled stream may keep the one reading it waiting.
void ShowFinishing();
// Takes the line away from the thread that ends the run on a signal.
void EraseStatusAtExit();
