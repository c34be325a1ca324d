// SPDX-License-Identifier: MIT
// Reading a tape back from its recording: audio samples in, the exact LVOV
// v2.0 images out, with an honest account of every damaged byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/tape.h"

// A run of image bytes that did not decode clean. Offsets count from the
// start of the image file, signature included.
struct DamagedSpan {
    std::uint32_t FirstOffset;
    std::uint32_t LastOffset;  // inclusive
    double StartSeconds;
    double EndSeconds;
    const char* Reason;  // a static text, e.g. "dropout", "framing error"
};

struct FoundTape {
    unsigned Number;  // 1, 2, ... in the order the tapes occur
    double StartSeconds;  // the first pilot's start
    double EndSeconds;  // the last byte's end
    std::uint8_t Type;
    std::vector<std::uint8_t> Image;  // signature and payload; lost bytes are 0x00
    double Speed;  // measured against nominal: 1.0 is nominal, 1.12 is 12 % fast
    std::vector<DamagedSpan> Damage;  // empty when every byte decoded clean
};

// One channel's decoder: fed samples in blocks of any size, it reports each
// tape as soon as the tape's end is known.
struct Decoder;

Decoder* StartDecoder(double sampleRate);
// Samples are floats around zero, at any level; count frames are read from
// samples[0], samples[stride], ...
void FeedDecoder(Decoder* decoder, const float* samples, std::size_t count, std::size_t stride);
// Averaging the input down to the decoder's working rate, near 11 kHz, apart
// from decoding, so that a reader can do it in a thread of its own.
// A spike is measured against the line of the input samples this many
// either side: a click of up to twice as many less one stands there whole.
constexpr unsigned SpikeReach = 2;
struct Averager {
    unsigned Factor;  // input samples to a working sample
    unsigned Pending;  // input samples of the working sample begun
    float PendingSum;  // their sum, at the input's own scale
    float PendingSpike;  // the furthest off the line of its input samples so far
    float Recent[2 * SpikeReach];  // the input's last samples, at its own scale, the latest last
    unsigned Seen;  // input samples so far, up to as many
};
Averager StartAverager(double sampleRate);
// Averages count frames of samples[0], samples[stride], ... into out, which
// must have room for count / Factor + 1; returns the working samples written.
// Each working sample's spike goes to the same place in spikes: how far the
// input sample furthest off the line of those SpikeReach either side lies
// off it, as a click shorter than a working sample does, which the mean
// dilutes. A sample's line is known with the last sample of it, and counts
// in that one's working sample. Where the input is at the working rate, spikes are zero: the
// decoder sees the input's own samples.
std::size_t AverageDown(Averager& averager, const float* samples, std::size_t count, std::size_t stride, float* out,
                        float* spikes);
std::size_t AverageDown(Averager& averager, const std::int16_t* samples, std::size_t count, std::size_t stride,
                        float* out, float* spikes);
// Working samples and their spikes, as AverageDown gives them for the
// decoder's rate.
void FeedWorkingSamples(Decoder* decoder, const float* working, const float* spikes, std::size_t count);

// A tape whose signal stops after its last byte is kept open so long: should
// its signal come back, the end was a loss. Without this, until the next tape
// begins or the recording ends; a stream that reports tapes as they end sets
// its latency here.
void SetSettleSeconds(Decoder* decoder, double seconds);

// The recording has ended: the last tape, if any, is finished.
void FinishDecoder(Decoder* decoder);
void ReleaseDecoder(Decoder* decoder);

const std::vector<FoundTape>& DecodedTapes(const Decoder* decoder);
// What is being read right now: "searching", "pilot", "header", "gap" or "body".
const char* DecoderSection(const Decoder* decoder);
double DecoderSeconds(const Decoder* decoder);
// Streams: whether the decoder is in a tape, or past one that has not yet
// settled into DecodedTapes.
bool DecoderBusy(const Decoder* decoder);
// Streams: how many times a settled tape was reopened, its signal back after
// it settled (a loss, not its end): each time the last of DecodedTapes then,
// with "signal lost" added past its image's end.
unsigned ReopenedTapes(const Decoder* decoder);
// Streams: the images and damage of the first count tapes let go, once they
// are taken, so that memory stays flat; the last one settled is kept, as it
// may yet be reopened.
void ForgetTapes(Decoder* decoder, std::size_t count);

// What a half-cycle's length makes it, and the part of a tape it was read in,
// with their names, in the same order.
enum class HalfClass : std::uint8_t { Short, Long, Gap, Noise, OutOfTolerance };
inline constexpr const char* HalfClassNames[] = {"short", "long", "gap", "noise", "out of tolerance"};
enum class TapePart : std::uint8_t { None, Pilot, Header, Gap, Body };
inline constexpr const char* TapePartNames[] = {"", "pilot", "header", "gap", "body"};
static_assert(sizeof HalfClassNames / sizeof *HalfClassNames == static_cast<std::size_t>(HalfClass::OutOfTolerance) + 1);
static_assert(sizeof TapePartNames / sizeof *TapePartNames == static_cast<std::size_t>(TapePart::Body) + 1);

constexpr const char* NameOf(HalfClass kind)
{
    return HalfClassNames[static_cast<std::size_t>(kind)];
}

constexpr const char* NameOf(TapePart part)
{
    return TapePartNames[static_cast<std::size_t>(part)];
}

// A half-cycle the decoder measured, and what it was read as; small, since a
// long recording has millions of them.
struct HalfCycle {
    double StartSeconds;
    double Microseconds;
    unsigned Tape;  // 0 where it belongs to none
    std::int32_t Offset;  // the image offset it was read as, or -1
    std::int8_t Bit;  // the bit of that byte, 0 to 7, or -1 (a start, a stop, or none)
    bool High;  // the high half of a cycle, or the low one
    HalfClass Class;
    TapePart Part;
};

// Has every half-cycle of the recording handed to sink, in order and a run at
// a time, while it decodes; each comes a little over a second of the
// recording after it was measured, once what it was read as is settled.
using CycleSink = void (*)(const HalfCycle* halves, std::size_t count, void* context);
// The first line of the CSV --cycles writes, which also tells one written before.
inline constexpr char CyclesHeader[] = "start_seconds,length_microseconds,level,class,tape,section,offset,bit\n";
void TraceCycles(Decoder* decoder, CycleSink sink, void* context);

// Whether one channel's tapes read better than another's: more bytes read
// clean, then fewer damaged.
bool ReadsBetter(const std::vector<FoundTape>& tapes, const std::vector<FoundTape>& than);

// The report line of a tape, without a newline:
// "tape 1: 00:00.000-00:12.345 BSAVE, 14 body bytes, speed 100.0%, ok"
std::string TapeReport(const FoundTape& tape);
// Its six header bytes as the report shows them: "HELLO " or "AB" 0x00 0x??.
std::string HeaderText(const FoundTape& tape);

// Takes of one tape, recorded one after another, combined into one image.
// Takes match when their images have the same length and their type byte and
// six header bytes are equal wherever both decoded them clean; each take joins
// the first group of earlier takes it matches all of. A take whose damage
// runs past its image's end (a body that never came) has no known length and
// matches none.
struct TakeRun {
    unsigned Take;  // the number of the tape that gave these bytes
    std::uint32_t FirstOffset;
    std::uint32_t LastOffset;  // inclusive
};

struct MergedTape {
    // A group of one take is that tape as it was found. A merged tape has the
    // first take's number, spans from its start to the last take's end, and
    // is measured at the takes' mean speed. Each byte comes from the first
    // take that decoded it clean; where two takes decoded it clean but
    // differently it is damaged ("takes disagree") and 0x00; a byte damaged in
    // every take keeps the first take's damage.
    FoundTape Tape;
    std::vector<unsigned> Takes;  // the numbers of the tapes combined, in order
    std::vector<TakeRun> Runs;  // in the order of the image, from offset 9; empty for a single take
};

// The groups in the order of their first takes.
std::vector<MergedTape> MergeTakes(const std::vector<FoundTape>& tapes);

// What a merged tape took from where, without a newline, e.g.
// "  merged from tapes 1, 2: offsets 9-172 and 186-515 from tape 1; offsets 173-185 from tape 2";
// empty for a single take.
std::string MergeReport(const MergedTape& merged);
// The same with each take named as given, in the order of Takes: heads in the
// list of takes, names after "from".
std::string MergeReport(const MergedTape& merged, const std::vector<std::string>& heads,
                        const std::vector<std::string>& names);

// Reading a recording file through libsndfile.
struct RecordingInfo {
    double Rate;
    unsigned Channels;
    double Seconds;
    unsigned Channel;  // the channel the tapes come from, counted from 1
};

// Decodes one channel (counted from 1), or with channel 0 every channel,
// keeping the one whose tapes read best. progress, when given, is called now
// and then with the share of the recording read so far.
// With a sink, the half-cycles of the channel asked for, or of the first, go
// to it as they are read. info's rate and channels are set once the file is
// open, also when it is then refused.
// The reason given for a recording that is a tape image (it begins with the
// signature), said with the file's name: see CannotReadText.
extern const char TapeImageGiven[];
// What the entry says of a recording it could not read as audio, after
// "tpdecode: ", for its name: "cannot read 'NAME' as audio: WHY", or for an
// image "'NAME' is a tape image, not a recording (tpwell NAME makes its sound)".
std::string CannotReadText(const std::string& name, const std::string& shown, ErrorText why);
// Whether the file at path begins with the tape image's signature.
bool IsTapeImage(const char* path);

ErrorText DecodeRecordingFile(const char* path, unsigned channel, std::vector<FoundTape>& tapes, RecordingInfo& info,
                              void (*progress)(double share), CycleSink sink = nullptr, void* context = nullptr);

// The default image name of a recording: its extension replaced by ".lvt".
std::string DefaultTapeName(const std::string& recording);
// The name of tape `number` when the recording holds several: "side.lvt"
// gives "side-2.lvt".
std::string NumberedTapeName(const std::string& name, unsigned number);

// Output files. Each is written under a temporary name beside its own and put
// in place only when every file of the run is complete, all at once, so a run
// that fails leaves nothing half-written and replaces nothing. A FIFO or a
// character device named for a file that allows it (the CSV) is written
// straight instead. The failures are the system's reason (strerror) or a
// text of their own.
struct FileIdentity {
    bool Known;  // false: there is no such file (e.g. the recording could not be found)
    std::uint64_t Device;
    std::uint64_t Inode;
};
FileIdentity IdentifyFile(const char* path);  // through symbolic links
FileIdentity IdentifyDescriptor(int fd);
// Whether path is one of the system's own names, in /dev itself or anywhere
// in /proc (/dev/stdin, /dev/fd/0): none is made or replaced, and none names
// a recording that an image may be named after.
bool IsSystemName(const std::string& path);

struct OutputFile {
    std::string Name;
    std::string Temporary;  // beside Name until it is put in place or discarded
    int Descriptor;  // open while it is written, else -1
    bool Straight;  // written as it is: a FIFO or a character device
    bool Cycles = false;  // the CSV of half-cycles, not an image
};

// Opens out.Name for writing: refused when it is the recording (whatever kind
// of file), a folder, or an existing file without force. With force only what
// tpdecode writes there is replaced: an image (or, for the CSV, a CSV of
// half-cycles), an empty file, or a symbolic link (replaced itself) to one or
// to nothing; anything else is refused as NotATapeImage or NotACyclesFile.
// No link is followed when a file is created. straight: it is the CSV, which
// may also be a FIFO or a character device, written as it is.
ErrorText OpenOutput(OutputFile& out, bool force, bool straight, const FileIdentity& recording);
extern const char NotATapeImage[];
extern const char NotACyclesFile[];
extern const char NotARecording[];  // for --record's capture
// What the entry says of a file it could not write, after "tpdecode: ", for
// its name as shown: "cannot write 'NAME': WHY", or for a file that --force
// does not replace, "'NAME' is not a tape image; only images are replaced".
std::string CannotWriteText(const std::string& shown, ErrorText why);
// Why an image could not be written at name now, as OpenOutput would refuse
// it, or null; nothing is made.
ErrorText CheckImageOutput(const std::string& name, bool force);
// An existing file at name, already found to be one that may be replaced,
// replaced at once by a new empty one (a hard link's other names keep their
// bytes), open for reading and writing in fd: for a file that must be whole
// however the run ends, written in place as it grows.
ErrorText ReplaceWithNew(const std::string& name, int& fd);
ErrorText WriteOutput(OutputFile& out, const void* bytes, std::size_t size);
// Closes the file, after making a temporary's bytes durable when asked: a
// crash after it is put in place then leaves it whole, at the cost of
// waiting for the disk.
ErrorText CloseOutput(OutputFile& out, bool durable);
// Checks every name again, then puts each closed temporary in place; on a
// failure none is put in place that was not, and failed is its index. A file
// that did not exist is never replaced, even where links cannot be made.
ErrorText PlaceOutputs(std::vector<OutputFile>& outputs, bool force, const FileIdentity& recording,
                       std::size_t& failed);
// Closes what is open and takes the temporaries away.
void DiscardOutputs(std::vector<OutputFile>& outputs);
// Takes away every temporary file not yet in place, for a run that is ended
// by a signal; safe from any thread.
void RemoveTemporaryFiles();

// Each image as an output file, appended to outputs; on failure failed is the
// index in outputs of the one that failed.
ErrorText StageTapeFiles(const std::vector<const FoundTape*>& tapes, const std::vector<std::string>& names,
                         bool force, const FileIdentity& recording, std::vector<OutputFile>& outputs,
                         std::size_t& failed);
// Stages and places the images; on failure nothing is written, and failed names the file.
ErrorText WriteTapeFiles(const std::vector<const FoundTape*>& tapes, const std::vector<std::string>& names,
                         bool force, std::size_t& failed);
