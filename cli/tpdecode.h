// SPDX-License-Identifier: MIT
// What tpdecode's entry calls in the modules beside it.
#pragma once

#include <cstdio>
#include <string>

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

// A name or argument as it is shown: a backslash doubled, tab, newline and
// carriage return as \t, \n and \r, and any other control character or byte
// that is not UTF-8 as \xHH.
std::string Shown(const std::string& text);

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every one started
// after it, and waits for them in a thread of its own, which takes the
// temporary files away before the signal ends the process; a file-size limit
// no longer ends it, but fails the write. Called first, before any thread.
void GuardTemporaryFiles();
