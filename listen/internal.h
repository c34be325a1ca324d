// SPDX-License-Identifier: MIT
// The backends behind the one source of samples; for listen/ alone.
#pragma once

#include "listen/listen.h"

struct DeviceSource;
ErrorText OpenDevice(const char* device, unsigned rate, int wake, DeviceSource*& opened, SourceFormat& format);
ErrorText ReadDevice(DeviceSource* device, SourceBlock& block, std::size_t frames);
void CloseDevice(DeviceSource* device);

struct StreamSource;
ErrorText OpenStream(int fd, const RawFormat* raw, int wake, StreamSource*& opened, SourceFormat& format);
ErrorText ReadStream(StreamSource* stream, SourceBlock& block, std::size_t frames, bool& ended);
void CloseStream(StreamSource* stream);

// Room for frames in the block's form for the format, the frame count cleared.
void MakeRoom(SourceBlock& block, const SourceFormat& format, std::size_t frames);
