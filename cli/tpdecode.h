// SPDX-License-Identifier: MIT
// What tpdecode's entry calls in the modules beside it.
#pragma once

#include <cstdio>

#include "decode/decode.h"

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
