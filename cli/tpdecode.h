// SPDX-License-Identifier: MIT
// What tpdecode's entry calls in the modules beside it.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "listen/listen.h"
#include "tape/tape.h"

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

bool SameFile(const FileIdentity& a, const FileIdentity& b);
// The descriptor a name stands for that the system gives an open file:
// /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N (- for standard
// output); -1 for any other.
int DescriptorNamed(const char* name);
// The CSV's file: standard output or another open descriptor, written as it
// is, or any other name as an output file, out, to be put in place with the
// images; on failure nothing is left open.
ErrorText OpenCyclesFile(const char* name, bool force, const FileIdentity& recording, OutputFile& out,
                         std::FILE*& file);
// The half-cycles complete and closed, before anything is put in place;
// outputs holds the CSV's file first, when it is one.
ErrorText FinishCyclesFile(CycleWriter* writer, std::FILE*& cycles, std::vector<OutputFile>& outputs);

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

// What the command line asks of a run.
struct DecodeSettings {
    bool List = false;
    bool Salvage = false;
    bool Merge = false;
    bool Force = false;
    bool Quiet = false;
    bool Verbose = false;
    bool Names = false;
    bool Json = false;
    unsigned Jobs = 0;  // 0 until it is given: one a core
    const char* Output = nullptr;
    unsigned Channel = 0;  // 0: every channel, the best kept
    const char* ChannelText = nullptr;  // as it was given
    const char* Cycles = nullptr;
    const char* Device = nullptr;  // listening to it
    unsigned Rate = 0;
    double Seconds = 0;
    const char* Record = nullptr;
    bool Raw = false;
    RawFormat Layout{};
    bool Streamed = false;  // from a device, a pipe or a FIFO, decoded as it comes
    std::vector<std::string> Recordings;
    std::string Recording;  // the first
    std::string Tape;  // empty until it is chosen
    bool TapeGiven = false;
    bool IntoFolder = false;
    std::vector<FileIdentity> RecordingFiles;  // never replaced, nor written as the CSV
    FileIdentity RecordingFile{};  // the first's
};
// Reads the command line into settings: -1 when the run goes on, or the exit
// status it ends with (the help, the version, a usage error).
int ParseCommandLine(int argc, char** argv, DecodeSettings& settings);
// Reports a usage error, what and then detail, with the hint to --help;
// returns the exit status for it.
int UsageError(const char* what, const std::string& detail);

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
    bool Json;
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
    std::vector<std::string> Tried{};  // the names this run has written or tried
    std::vector<FoundTape> Failed{};  // tapes whose write failed, to be tried again
    bool Troubled = false;  // a write failed for good
    std::vector<PlacedTape> Placed{};  // each image written, in case its tape is decided again
    const char* Name = nullptr;  // the recording's, for --json
    bool Json = false;
    unsigned Written = 0;  // for --json's totals: images written, and tapes reported and clean
    unsigned Reported = 0;
    unsigned Clean = 0;
    std::vector<unsigned> CleanTapes{};  // the numbers of those counted clean, should one be decided again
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

// Runs work(i, context) for every i below count on up to jobs threads at once,
// and done(i, context) on the calling thread in the order of i, each as soon
// as its work and every one before are done. When done returns false no more
// work is begun; what was begun is finished before this returns.
void RunInOrder(std::size_t count, unsigned jobs, void (*work)(std::size_t, void*), bool (*done)(std::size_t, void*),
                void* context);
// The cores there are to decode on.
unsigned DefaultJobs();

// The name an image takes from the six bytes of its header, as "HELLO.lvt":
// trailing spaces dropped, a byte that is not printable ASCII, a slash, a
// backslash or a leading dot as "_"; empty when a byte of it did not decode
// clean or it is all spaces.
std::string HeaderName(const FoundTape& tape);
// name in folder; folder may be empty, for the current one.
std::string InFolder(const std::string& folder, const std::string& name);
// The folder part of path, with its slash, or empty.
std::string FolderOf(const std::string& path);
std::string BaseName(const std::string& path);
// name, or the first of name-2, name-3, ... not in used; it is added to used.
std::string UnusedName(const std::string& name, std::set<std::string>& used);

// The report for scripts, a JSON object a line on standard output.
struct TakeOrigin {
    std::string Recording;
    unsigned Tape;
    double StartSeconds;
    double EndSeconds;
};
struct RunTotals {
    unsigned Recordings;
    unsigned Tapes;
    unsigned Ok;
    unsigned Damaged;
    unsigned Written;  // images put in place
    int Status;
};
// file is empty when the tape is not written.
void PrintTapeJson(const std::string& recording, const FoundTape& tape, const std::vector<TakeOrigin>& takes,
                   const std::string& file);
// A tape that stands alone, its one take itself; the hook that listening calls.
void PrintFoundTapeJson(const std::string& recording, const FoundTape& tape, const std::string& file);
void PrintErrorJson(const std::string& recording, const std::string& file, const char* message);
void PrintTotalsJson(const RunTotals& totals);
struct TapeOutput;
void PrintListenTotals(const TapeOutput& out, int status);
// The errno of the first line that failed to get to standard output, or 0.
int JsonFailure();

// Recording files, one or many, decoded on several threads; their tapes
// reported in the order of the recordings and written all together or not at all.
struct BoxSettings {
    std::vector<std::string> Recordings;
    std::vector<FileIdentity> Files;  // the recordings', never written over
    std::string Tape;  // the image, or the folder; empty for beside each recording
    bool IntoFolder;
    unsigned Channel;  // 0: every channel, the best kept
    const char* ChannelText;
    unsigned Jobs;
    bool List, Salvage, Merge, Force, Quiet, Verbose, Names, Json;
};

// Decodes and reports every recording and stages each image it writes,
// appended to outputs for PlaceBox to put in place; returns the exit status
// so far. With a sink, the half-cycles of the first recording go to it.
int DecodeBox(const BoxSettings& settings, CycleSink sink, void* context, std::vector<OutputFile>& outputs,
              RunTotals& totals);
// Puts every output in place at once, unless one is now a recording or the
// JSON did not get out whole; outputs from first on are the images. Returns
// status, or the failure's.
int PlaceBox(const BoxSettings& settings, std::vector<OutputFile>& outputs, std::size_t first, int status,
             RunTotals& totals);
