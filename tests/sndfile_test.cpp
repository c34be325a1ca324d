// SPDX-License-Identifier: MIT
// Produced files opened by libsndfile, a WAV reader that players and editors
// use: format, channels, rate and length as declared, and samples that decode
// back to the tape.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "support.h"

namespace {

struct Reading {
    const char* Levels;
    std::uint8_t Low;
    std::uint8_t High;
    std::size_t PayloadSize;
};

TEST(Libsndfile, ReadsEverySampleOfTheRecording)
{
    const Reading readings[] = {{"0/255", 0, 255, 7}, {"255/0", 255, 0, 300}, {"300/1", 44, 1, 65536}};
    for (const auto& r : readings) {
        SCOPED_TRACE(r.Levels);
        TempFolder folder;
        Bytes payload = SomeBytes(r.PayloadSize, static_cast<std::uint32_t>(r.PayloadSize));
        payload[0] = 0xD3;
        WriteFile(folder.Path + "/tape.lvt", MakeTape(payload));
        ASSERT_EQ(RunTool({"tape.lvt", r.Levels}, folder.Path).Status, 0);

        SF_INFO info{};
        SNDFILE* file = sf_open((folder.Path + "/tape.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.samplerate, 8000);
        const std::size_t samples = (44 * payload.size() + 30092) * 3;
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(samples));

        // libsndfile hands unsigned 8-bit samples over as signed 16-bit ones, centred on 128.
        std::vector<short> frames(samples + 1);
        EXPECT_EQ(sf_read_short(file, frames.data(), static_cast<sf_count_t>(frames.size())),
                  static_cast<sf_count_t>(samples));
        sf_close(file);
        std::string wave = WaveHeader(static_cast<std::uint32_t>(samples));
        for (std::size_t i = 0; i < samples; ++i)
            wave += static_cast<char>(frames[i] / 256 + 128);
        EXPECT_EQ(CheckWave(wave, payload, r.Low, r.High), "");
    }
}

}  // namespace
