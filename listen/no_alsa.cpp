// SPDX-License-Identifier: MIT
// The capture device where tpdecode was built without ALSA.
#include "listen/internal.h"

struct DeviceSource {};

ErrorText OpenDevice(const char*, unsigned, int, DeviceSource*& device, SourceFormat&)
{
    device = nullptr;
    return "this tpdecode was built without ALSA (libasound2-dev)";
}

ErrorText ReadDevice(DeviceSource*, SourceBlock&, std::size_t)
{
    return nullptr;
}

void CloseDevice(DeviceSource*) {}
