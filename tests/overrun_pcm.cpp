// SPDX-License-Identifier: MIT
// A test capture device for ALSA that runs over after every recovery: its
// position always says the buffer overran, so no frame is ever read. Loaded
// through a configuration as
//   pcm_type.overrun { lib "/path/to/liboverrun_pcm.so" }
//   pcm.overrun { type overrun }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct Overrun {
    snd_pcm_ioplug_t Io;
    int Ready[2];  // always readable, so that a wait ends at once
};

int Start(snd_pcm_ioplug_t*)
{
    return 0;
}

int Stop(snd_pcm_ioplug_t*)
{
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t*)
{
    return -EPIPE;
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t*, const snd_pcm_channel_area_t*, snd_pcm_uframes_t,
                           snd_pcm_uframes_t)
{
    return -EPIPE;
}

int Close(snd_pcm_ioplug_t* io)
{
    auto* device = static_cast<Overrun*>(io->private_data);
    close(device->Ready[0]);
    close(device->Ready[1]);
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
    (void)conf;
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;
    auto* device = new Overrun{};
    if (pipe(device->Ready) != 0) {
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
    static constexpr unsigned Formats[] = {SND_PCM_FORMAT_S16_LE};
    err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_ACCESS, 1, Access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_FORMAT, 1, Formats);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (err < 0) {
        snd_pcm_ioplug_delete(&io);
        return err;
    }
    *pcmp = io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(overrun);
}
