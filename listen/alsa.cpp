// SPDX-License-Identifier: MIT
// Capturing from a sound card through ALSA: opened without blocking and
// waited on with poll, beside the descriptor that ends any wait at once.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "listen/internal.h"

namespace {

constexpr unsigned DefaultRate = 44100;
constexpr unsigned WantedChannels = 2;
// A second of buffer rides out a busy machine; periods of 50 ms keep a
// tape's report well within its latency bound.
constexpr unsigned BufferMicroseconds = 1000000;
constexpr unsigned PeriodMicroseconds = 50000;
constexpr double LowestRate = 4000;
constexpr unsigned MostChannels = 64;
// Overruns recovered from in a row, no frame read between them, before the
// device is given up: one that runs over after every recovery never gives any.
constexpr unsigned MostRecoveries = 20;

// The sample formats taken, the one asked for first.
constexpr snd_pcm_format_t Formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE,
                                        SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_U8};

// ALSA's own lines on standard error would break into the report; its reasons
// come back as error codes, and those are shown.
void Silent(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

struct DeviceSource {
    snd_pcm_t* Pcm;
    snd_pcm_format_t Format;
    unsigned Channels;
    std::vector<unsigned char> Bytes;  // a block as the device gives it, where it is not 16-bit
    std::vector<pollfd> Polls;  // the device's, then the wake descriptor
};

namespace {

ErrorText Configure(DeviceSource& d, unsigned rate, int wake, SourceFormat& format)
{
    snd_pcm_hw_params_t* hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw);
    if (err < 0)
        return snd_strerror(err);
    err = snd_pcm_hw_params_any(d.Pcm, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(d.Pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    d.Format = SND_PCM_FORMAT_UNKNOWN;
    for (const snd_pcm_format_t wanted : Formats)
        if (err >= 0 && d.Format == SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(d.Pcm, hw, wanted) == 0)
            d.Format = wanted;
    ErrorText error = nullptr;
    if (err >= 0 && d.Format == SND_PCM_FORMAT_UNKNOWN)
        error = "it gives no sample format tpdecode reads";
    unsigned channels = WantedChannels;
    unsigned actual = rate == 0 ? DefaultRate : rate;
    unsigned buffer = BufferMicroseconds, period = PeriodMicroseconds;
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params_set_format(d.Pcm, hw, d.Format);
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params_set_channels_near(d.Pcm, hw, &channels);
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params_set_rate_near(d.Pcm, hw, &actual, nullptr);
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params_set_buffer_time_near(d.Pcm, hw, &buffer, nullptr);
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params_set_period_time_near(d.Pcm, hw, &period, nullptr);
    if (error == nullptr && err >= 0)
        err = snd_pcm_hw_params(d.Pcm, hw);
    snd_pcm_hw_params_free(hw);
    if (error != nullptr)
        return error;
    if (err < 0)
        return snd_strerror(err);
    if (actual < LowestRate)
        return "its sample rate is below 4000 Hz";
    if (channels > MostChannels)
        return "it gives more than 64 channels";
    d.Channels = channels;
    format.Rate = actual;
    format.Channels = channels;
    format.Narrow = d.Format == SND_PCM_FORMAT_S16_LE || d.Format == SND_PCM_FORMAT_U8;
    format.Bits = static_cast<unsigned>(snd_pcm_format_width(d.Format));
    err = snd_pcm_prepare(d.Pcm);
    if (err >= 0)
        err = snd_pcm_start(d.Pcm);
    const int polls = snd_pcm_poll_descriptors_count(d.Pcm);
    if (err >= 0 && polls > 0) {
        d.Polls.resize(static_cast<std::size_t>(polls));
        err = snd_pcm_poll_descriptors(d.Pcm, d.Polls.data(), static_cast<unsigned>(polls));
    }
    d.Polls.push_back(pollfd{wake, POLLIN, 0});
    return err < 0 ? snd_strerror(err) : nullptr;
}

// The device's samples in the block's own form.
void Convert(const DeviceSource& d, SourceBlock& block, std::size_t frames)
{
    const std::size_t samples = frames * d.Channels;
    const unsigned char* in = d.Bytes.data();
    switch (d.Format) {
    case SND_PCM_FORMAT_U8:
        // As libsndfile reads 8-bit unsigned into 16 bits.
        for (std::size_t i = 0; i < samples; ++i)
            block.Shorts[i] = static_cast<std::int16_t>((in[i] - 128) * 256);
        break;
    case SND_PCM_FORMAT_FLOAT_LE:
        std::memcpy(block.Floats.data(), in, samples * sizeof(float));
        break;
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S24_LE: {
        // S24_LE holds its 24 bits in the low three bytes of four.
        const bool wide = d.Format == SND_PCM_FORMAT_S32_LE;
        const double scale = wide ? 2147483648.0 : 8388608.0;
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint32_t word;
            std::memcpy(&word, in + 4 * i, 4);
            if (!wide)
                word = (word & 0x800000u) ? (word | 0xFF000000u) : (word & 0xFFFFFFu);
            block.Floats[i] = static_cast<float>(static_cast<std::int32_t>(word) / scale);
        }
        break;
    }
    case SND_PCM_FORMAT_S24_3LE:
        // Three bytes a sample, packed, the low one first.
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned char* at = in + 3 * i;
            std::uint32_t word = at[0] | (at[1] << 8) | (static_cast<std::uint32_t>(at[2]) << 16);
            if (word & 0x800000u)
                word |= 0xFF000000u;
            block.Floats[i] = static_cast<float>(static_cast<std::int32_t>(word) / 8388608.0);
        }
        break;
    default:
        break;
    }
}

}  // namespace

ErrorText OpenDevice(const char* device, unsigned rate, int wake, DeviceSource*& opened, SourceFormat& format)
{
    opened = nullptr;
    DeviceSource* d = new (std::nothrow) DeviceSource{};
    if (d == nullptr)
        return "not enough memory";
    snd_lib_error_set_handler(Silent);
    const int err = snd_pcm_open(&d->Pcm, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        delete d;
        return err == -ENOENT ? "no such device ('arecord -L' lists them)" : snd_strerror(err);
    }
    if (const ErrorText error = Configure(*d, rate, wake, format)) {
        CloseDevice(d);
        return error;
    }
    opened = d;
    return nullptr;
}

ErrorText ReadDevice(DeviceSource* d, SourceBlock& block, std::size_t frames)
{
    const bool direct = d->Format == SND_PCM_FORMAT_S16_LE || d->Format == SND_PCM_FORMAT_FLOAT_LE;
    const std::size_t frameBytes = static_cast<std::size_t>(snd_pcm_format_physical_width(d->Format) / 8) * d->Channels;
    if (!direct)
        d->Bytes.resize(frames * frameBytes);
    void* into = !direct ? static_cast<void*>(d->Bytes.data())
                         : d->Format == SND_PCM_FORMAT_S16_LE ? static_cast<void*>(block.Shorts.data())
                                                              : static_cast<void*>(block.Floats.data());
    unsigned recoveries = 0;
    for (;;) {
        const snd_pcm_sframes_t got = snd_pcm_readi(d->Pcm, into, frames);
        if (got > 0) {
            block.Frames = static_cast<std::size_t>(got);
            if (!direct)
                Convert(*d, block, block.Frames);
            return nullptr;
        }
        if (got == -EPIPE || got == -ESTRPIPE) {
            // The device ran over (or was suspended): what it held is gone.
            if (++recoveries > MostRecoveries)
                return snd_strerror(static_cast<int>(got));
            const int err = snd_pcm_recover(d->Pcm, static_cast<int>(got), 1);
            if (err < 0)
                return snd_strerror(err);
            snd_pcm_start(d->Pcm);
            block.Lost = true;
            // A stop asked for ends the read here, however the device goes on.
            pollfd& wake = d->Polls.back();
            if (poll(&wake, 1, 0) > 0 && wake.revents != 0)
                return nullptr;
            continue;
        }
        if (got < 0 && got != -EAGAIN && got != -EINTR)
            return snd_strerror(static_cast<int>(got));
        // Nothing yet: wait for the device, or for the wake descriptor, which ends the read with no frames.
        if (poll(d->Polls.data(), d->Polls.size(), -1) < 0 && errno != EINTR)
            return std::strerror(errno);
        const std::size_t own = d->Polls.size() - 1;
        if (d->Polls[own].revents != 0)
            return nullptr;
        unsigned short events = 0;
        const int err =
            snd_pcm_poll_descriptors_revents(d->Pcm, d->Polls.data(), static_cast<unsigned>(own), &events);
        if (err < 0)
            return snd_strerror(err);
        if (events & (POLLERR | POLLNVAL)) {
            // An unplugged device shows as an error on its descriptor; its state says which.
            const snd_pcm_state_t state = snd_pcm_state(d->Pcm);
            if (state == SND_PCM_STATE_DISCONNECTED)
                return snd_strerror(-ENODEV);
            if (state != SND_PCM_STATE_XRUN && state != SND_PCM_STATE_SUSPENDED)
                return snd_strerror(-EIO);
        }
    }
}

void CloseDevice(DeviceSource* d)
{
    snd_pcm_close(d->Pcm);
    delete d;
}
