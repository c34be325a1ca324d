// SPDX-License-Identifier: MIT
// The backends behind the one source of samples; for listen/ alone.
#pragma once

#include <string>

#include "listen/listen.h"

struct DeviceSource;
ErrorText OpenDevice(const char* device, unsigned rate, int wake, DeviceSource*& opened, SourceFormat& format);
ErrorText ReadDevice(DeviceSource* device, SourceBlock& block, std::size_t frames);
void CloseDevice(DeviceSource* device);

struct StreamSource;
ErrorText OpenStream(int fd, const RawFormat* raw, int wake, StreamSource*& opened, SourceFormat& format);
ErrorText ReadStream(StreamSource* stream, SourceBlock& block, std::size_t frames, bool& ended);
void CloseStream(StreamSource* stream);

// Up to count of the first bytes of a pipe, seen without taking them from it;
// fewer where the stream ends sooner, or wake ends the wait, and none where fd
// is not a pipe.
ErrorText PeekStream(int fd, int wake, std::size_t count, std::string& start);

// A FLAC stream, read straight on: libsndfile seeks in one, which a pipe cannot.
struct FlacSource;
ErrorText OpenFlac(int fd, int wake, FlacSource*& opened, SourceFormat& format);
ErrorText ReadFlac(FlacSource* flac, SourceBlock& block, std::size_t frames, bool& ended);
void CloseFlac(FlacSource* flac);

// Room for frames in the block's form for the format, the frame count cleared.
void MakeRoom(SourceBlock& block, const SourceFormat& format, std::size_t frames);
