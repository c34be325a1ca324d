// SPDX-License-Identifier: MIT
// Listening: samples decoded as they arrive, from a sound card through ALSA or
// from a stream libsndfile reads (a pipe, a FIFO), each tape decided from the
// channel that reads it best as soon as its end is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "tape/tape.h"

// One source of samples, whatever feeds it: the decoding and the recording of
// the capture never know which.
struct Source;

struct SourceFormat {
    double Rate;
    unsigned Channels;
    bool Narrow;  // 16 bits or fewer: handed over as 16-bit integers, untouched; else as floats
    unsigned Bits;  // as the source gives them, for the record and the verbose line
};

// A block of interleaved frames in one of the two forms, as the format says.
struct SourceBlock {
    std::vector<std::int16_t> Shorts;
    std::vector<float> Floats;  // at full scale 1.0
    std::size_t Frames;
    bool Lost;  // samples were lost before this block: the device ran over
};

// A stream libsndfile reads, when raw is null its own header naming the
// format; otherwise headerless samples of that format (16, 24 or 32-bit
// signed little-endian integers, or 8-bit unsigned).
struct RawFormat {
    unsigned Rate;
    unsigned Bits;
    unsigned Channels;
};

// ALSA's capture device, asked for rate (44100 when 0), 16 bits and two
// channels, and taken as it is. wake is a descriptor that, once readable,
// ends every wait for samples (another thread writes to it to stop).
ErrorText OpenCaptureDevice(const char* device, unsigned rate, int wake, Source*& source);
// The stream from fd, which stays open and the caller's.
ErrorText OpenStreamSource(int fd, const RawFormat* raw, int wake, Source*& source);
SourceFormat FormatOf(const Source* source);
// Waits for frames and reads at most `frames` of them. Once wake is readable
// it reads none; ended is set once the stream is over.
ErrorText ReadSource(Source* source, SourceBlock& block, std::size_t frames, bool& ended);
void CloseSource(Source* source);

// "RATE:BITS:CHANNELS", e.g. "44100:16:2"; false when it is not one.
bool ParseRawFormat(const char* text, RawFormat& raw);

// The whole capture kept in a file of any format libsndfile writes, chosen by
// its extension, written block by block so that it is complete after any ending.
struct CaptureFile;
ErrorText StartCaptureFile(const char* path, const SourceFormat& format, bool force, CaptureFile*& file);
ErrorText KeepSamples(CaptureFile* file, const SourceBlock& block);
ErrorText FinishCaptureFile(CaptureFile* file);

// The decoders of every channel read (or of the one given) and the tapes
// decided so far.
struct Stream;

// channel counts from 1; 0 reads every channel. Null when memory runs out.
Stream* StartStream(double rate, unsigned channels, unsigned channel);
void FeedStream(Stream* stream, const SourceBlock& block);
// Samples were lost at this time: every tape around it is damaged there.
void MarkLost(Stream* stream, double seconds);
// The capture is over: every tape begun is finished as it stands.
void FinishStream(Stream* stream);
// Moves the tapes decided since the last call into tapes, numbered 1, 2, ...
// in the order they occur. A tape is decided once every channel has read past
// its end, from the channel whose readings of it read best.
void TakeDecidedTapes(Stream* stream, std::vector<FoundTape>& tapes);
// Moves into tapes those decided again since the last call, each under the
// number it was decided with: its signal came back after it was decided, so
// its end was a loss, not the tape's end.
void TakeTapesDecidedAgain(Stream* stream, std::vector<FoundTape>& tapes);
// What the channels are reading: the section of the first that is in a
// tape, or "searching"; and the time read so far.
const char* StreamSection(const Stream* stream);
double StreamSeconds(const Stream* stream);
// The decoder of the first channel read, for its half-cycles.
Decoder* FirstDecoder(Stream* stream);
void ReleaseStream(Stream* stream);
