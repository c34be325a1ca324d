// SPDX-License-Identifier: MIT
// A test capture device for ALSA. Without an infile it runs over after every
// recovery: its position always says the buffer overran, so no frame is ever
// read. With one it gives that file's raw stereo samples, in the one format
// and at the one rate it is given, whatever is asked. Loaded through a
// configuration as
//   pcm_type.overrun { lib "/path/to/libasound_module_pcm_overrun.so" }
//   pcm.overrun { type overrun }
//   pcm.packed { type overrun infile "/path/in.raw" format "S24_3LE" rate 48000 }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Overrun {
    snd_pcm_ioplug_t Io;
    int Ready[2];  // always readable, so that a wait ends at once
    std::FILE* In;  // null: it always runs over
    snd_pcm_uframes_t Position;  // frames made ready so far
};

int Start(snd_pcm_ioplug_t*)
{
    return 0;
}

int Stop(snd_pcm_ioplug_t*)
{
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io)
{
    auto* device = static_cast<Overrun*>(io->private_data);
    if (device->In == nullptr)
        return -EPIPE;
    // A period more each look, never past half the buffer ahead of the reader.
    device->Position = std::min(device->Position + io->period_size, io->appl_ptr + io->buffer_size / 2);
    return static_cast<snd_pcm_sframes_t>(device->Position % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size)
{
    auto* device = static_cast<Overrun*>(io->private_data);
    if (device->In == nullptr)
        return -EPIPE;
    // Interleaved: the first area's address, at the offset, holds every channel.
    const unsigned frameBytes = static_cast<unsigned>(snd_pcm_format_physical_width(io->format) / 8) * io->channels;
    auto* at = static_cast<unsigned char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    const std::size_t got = std::fread(at, frameBytes, size, device->In);
    std::memset(at + got * frameBytes, 0, (size - got) * frameBytes);
    return static_cast<snd_pcm_sframes_t>(size);
}

int Close(snd_pcm_ioplug_t* io)
{
    auto* device = static_cast<Overrun*>(io->private_data);
    close(device->Ready[0]);
    close(device->Ready[1]);
    if (device->In != nullptr)
        std::fclose(device->In);
    delete device;
    return 0;
}

const snd_pcm_ioplug_callback_t Callbacks = [] {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = Start;
    callbacks.stop = Stop;
    callbacks.pointer = Pointer;
    callbacks.transfer = Transfer;
    callbacks.close = Close;
    return callbacks;
}();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(overrun)
{
    (void)root;
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;
    const char* infile = nullptr;
    const char* formatName = "S16_LE";
    long rate = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0)
            continue;
        if (std::strcmp(id, "infile") == 0)
            snd_config_get_string(entry, &infile);
        else if (std::strcmp(id, "format") == 0)
            snd_config_get_string(entry, &formatName);
        else if (std::strcmp(id, "rate") == 0)
            snd_config_get_integer(entry, &rate);
    }
    const snd_pcm_format_t format = snd_pcm_format_value(formatName);
    if (format == SND_PCM_FORMAT_UNKNOWN)
        return -EINVAL;
    auto* device = new Overrun{};
    if (infile != nullptr && (device->In = std::fopen(infile, "rb")) == nullptr) {
        delete device;
        return -errno;
    }
    if (pipe(device->Ready) != 0) {
        if (device->In != nullptr)
            std::fclose(device->In);
        delete device;
        return -errno;
    }
    const char byte = 0;
    if (write(device->Ready[1], &byte, 1) != 1) {
        close(device->Ready[0]);
        close(device->Ready[1]);
        delete device;
        return -EIO;
    }
    snd_pcm_ioplug_t& io = device->Io;
    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "a device that always runs over";
    io.callback = &Callbacks;
    io.private_data = device;
    io.poll_fd = device->Ready[0];
    io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&io, name, stream, mode);
    if (err < 0) {
        close(device->Ready[0]);
        close(device->Ready[1]);
        delete device;
        return err;
    }
    static constexpr unsigned Access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned formats[] = {static_cast<unsigned>(format)};
    err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_ACCESS, 1, Access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
    if (err >= 0)
        err = rate > 0 ? snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(rate),
                                                         static_cast<unsigned>(rate))
                       : snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (err < 0) {
        snd_pcm_ioplug_delete(&io);
        return err;
    }
    *pcmp = io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(overrun);
}
