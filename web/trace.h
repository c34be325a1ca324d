// SPDX-License-Identifier: MIT
// What the page keeps of a recording while it reads it, for its timeline and
// its view of the signal: each channel's working samples, the half-cycles the
// decoder measured in them, and the sections of each tape they were read as.
#pragma once

#include <cstddef>
#include <vector>

#include "decode/decode.h"

// Starts keeping the trace of each decoder's channel, at the decoders' working rate.
void StartTraces(const std::vector<Decoder*>& decoders, double workingRate);
// The working samples a channel's decoder is fed, as it is fed them.
void KeepWorking(std::size_t channel, const float* working, std::size_t count);
// The channel whose trace the page is shown.
void ShowTrace(std::size_t channel);
void ReleaseTraces();
