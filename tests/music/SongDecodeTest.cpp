// The decode path against a folder of fixtures made at build time: every format at four
// rates, mono and stereo. Each chunk is the source's length at the device's rate, with
// nothing added at either end; where the rate stays, the bytes are SDL_mixer's own.
#include "music/SongDecode.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "music/SongLibrary.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::string format;  // wav, aiff, flac, ogg, opus, mp3
    std::uint64_t rate = 0;
    int channels = 0;
    std::string file;
};

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> all;
    const std::pair<const char*, const char*> formats[] = {{"wav", "wav"},   {"aiff", "aiff"},
                                                           {"flac", "flac"}, {"ogg", "ogg"},
                                                           {"opus", "opus"}, {"mp3", "mp3"}};
    for (const auto& [format, extension] : formats) {
        for (const std::uint64_t rate : {8000, 22050, 44100, 48000}) {
            for (const int channels : {1, 2}) {
                const std::string name = std::string(format) + "-" + std::to_string(rate) + "-" +
                                         std::to_string(channels) + "." + extension;
                all.push_back({format, rate, channels, name});
            }
        }
    }
    return all;
}

std::string CaseNameOf(const ::testing::TestParamInfo<Fixture>& info) {
    return info.param.format + "_" + std::to_string(info.param.rate) + "Hz_" +
           (info.param.channels == 1 ? "Mono" : "Stereo");
}

fs::path FixturePath(const Fixture& fixture) {
    return fs::path(KESTRUNE_FIXTURE_SONGS) / fixture.file;
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

constexpr std::uint64_t kSourceSeconds = 2;
constexpr std::uint64_t kDeviceRate = 44100;

const std::int16_t* SamplesOf(const SongSamples& samples) {
    return reinterpret_cast<const std::int16_t*>(samples.Data());
}

class FixtureSongTest : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        ASSERT_TRUE(fs::exists(fs::path(KESTRUNE_FIXTURE_SONGS) / "complete"))
            << "the build makes the fixtures (tests/music/make-fixture-songs.sh)";
    }
    testing::ScopedAudioDevice audio_;
};

TEST_P(FixtureSongTest, DecodesToTheSourcesLengthAtTheDevicesRateWithNothingAdded) {
    const SongLimits limits = SongLimitsOfOpenDevice();
    Expected<SongSamples, DecodeError> decoded =
        DecodeSongFile(Utf8(FixturePath(GetParam())), limits);
    ASSERT_TRUE(decoded.has_value()) << DecodeFaultText(decoded.error(), limits.maxChunkBytes, 1);
    const std::uint64_t frames = decoded->Bytes() / 2;
    const std::uint64_t due = kSourceSeconds * kDeviceRate;  // frames x 44100 / rate
    EXPECT_LE(frames, due + 1);
    EXPECT_GE(frames + 1, due);
    // The chord starts and ends at full level: an encoder's delay or padding left in, or a
    // resampler's tail lost or padded, shows as silence at an end.
    const std::int16_t* samples = SamplesOf(*decoded);
    const auto loud = [](std::int16_t s) { return s > 256 || s < -256; };
    const std::int16_t* firstLoud = std::find_if(samples, samples + frames, loud);
    const auto lastLoud = static_cast<std::uint64_t>(
        std::find_if(std::reverse_iterator(samples + frames), std::reverse_iterator(samples), loud)
            .base() -
        samples);
    EXPECT_LE(firstLoud - samples, 8) << "silence at the start";
    EXPECT_GE(lastLoud + 8, frames) << "silence at the end";
}

// Where the device's format is the file's, the chunk is the file's samples, bit for bit.
TEST(DeviceFormatSongTest, AWavInTheDevicesFormatIsItsOwnSamples) {
    testing::ScopedAudioDevice audio;
    ASSERT_TRUE(audio.IsOpen());
    const Fixture fixture{"wav", kDeviceRate, 1, "wav-44100-1.wav"};
    std::ifstream in(FixturePath(fixture), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 44U);
    const std::string samples = file.substr(file.find("data") + 8);
    Expected<SongSamples, DecodeError> decoded =
        DecodeSongFile(Utf8(FixturePath(fixture)), SongLimitsOfOpenDevice());
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->Bytes(), samples.size());
    EXPECT_EQ(std::memcmp(decoded->Data(), samples.data(), samples.size()), 0);
}

#if KESTRUNE_MIXER_DECODES_WITH_THE_CODEC_LIBRARIES
// Where the rate stays, the conversion is SDL's own fed as SDL_mixer feeds it, and each
// codec library decodes as it does for SDL_mixer: the chunk is Mix_LoadWAV's, byte for byte.
class UnresampledSongTest : public FixtureSongTest {};

TEST_P(UnresampledSongTest, WhereTheRateStaysTheChunkIsMixLoadWavs) {
    const Fixture& fixture = GetParam();
    Mix_Chunk* reference = Mix_LoadWAV(Utf8(FixturePath(fixture)).c_str());
    ASSERT_NE(reference, nullptr) << Mix_GetError();
    Expected<SongSamples, DecodeError> decoded =
        DecodeSongFile(Utf8(FixturePath(fixture)), SongLimitsOfOpenDevice());
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->Bytes(), reference->alen);
    EXPECT_EQ(std::memcmp(decoded->Data(), reference->abuf, decoded->Bytes()), 0);
    Mix_FreeChunk(reference);
}
#endif

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureSongTest, ::testing::ValuesIn(Fixtures()), CaseNameOf);

#if KESTRUNE_MIXER_DECODES_WITH_THE_CODEC_LIBRARIES
// The songs at the device's rate (Opus always decodes at 48 kHz, so it is resampled).
std::vector<Fixture> UnresampledFixtures() {
    std::vector<Fixture> kept;
    for (const Fixture& fixture : Fixtures()) {
        if (fixture.rate == kDeviceRate && fixture.format != "opus") kept.push_back(fixture);
    }
    return kept;
}
INSTANTIATE_TEST_SUITE_P(Fixtures, UnresampledSongTest, ::testing::ValuesIn(UnresampledFixtures()),
                         CaseNameOf);
#endif

std::uint64_t Fnv1a(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
    return hash;
}

// Every fixture's chunk, written to chunk-digests.txt (a digest a line) and, raw, into the
// folder chunk-dumps (or the one KESTRUNE_CHUNK_DUMPS names). Where KESTRUNE_REFERENCE_CHUNKS
// names another system's dump folder (the Linux run's, for the run under Wine; the build
// sets it), each chunk must have its length, and each sample must be within one step of it
// (Opus: see below): the same decoders and conversions run on both systems, and only where a
// library's floating-point code was compiled differently may a last bit differ.
TEST(ChunkDigestTest, EachChunkIsTheSameOnBothSystemsWithinOneStep) {
    testing::ScopedAudioDevice audio;
    ASSERT_TRUE(audio.IsOpen());
    const char* dumpsVariable = std::getenv("KESTRUNE_CHUNK_DUMPS");
    const fs::path dumps = dumpsVariable != nullptr ? fs::path(dumpsVariable) : "chunk-dumps";
    fs::create_directories(dumps);
    const char* reference = std::getenv("KESTRUNE_REFERENCE_CHUNKS");
    if (reference != nullptr && !fs::is_directory(reference)) {
        std::printf("no reference chunks in %s (the other system's run makes them): not compared\n",
                    reference);
        reference = nullptr;
    }
    std::ofstream digests("chunk-digests.txt");
    int exact = 0;
    for (const Fixture& fixture : Fixtures()) {
        SCOPED_TRACE(fixture.file);
        Expected<SongSamples, DecodeError> decoded =
            DecodeSongFile(Utf8(FixturePath(fixture)), SongLimitsOfOpenDevice());
        ASSERT_TRUE(decoded.has_value());
        char digest[40];
        std::snprintf(digest, sizeof digest, "%016llx-%zu",
                      static_cast<unsigned long long>(Fnv1a(decoded->Data(), decoded->Bytes())),
                      decoded->Bytes());
        digests << fixture.file << ' ' << digest << '\n';
        std::ofstream(dumps / (fixture.file + ".raw"), std::ios::binary)
            .write(reinterpret_cast<const char*>(decoded->Data()),
                   static_cast<std::streamsize>(decoded->Bytes()));
        if (reference == nullptr) continue;
        std::ifstream in(fs::path(reference) / (fixture.file + ".raw"), std::ios::binary);
        const std::string theirs((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        ASSERT_EQ(theirs.size(), decoded->Bytes());
        if (std::memcmp(theirs.data(), decoded->Data(), theirs.size()) == 0) {
            ++exact;
            continue;
        }
        int worst = 0;
        for (std::size_t i = 0; i < theirs.size() / 2; ++i) {
            std::int16_t other = 0;
            std::memcpy(&other, theirs.data() + 2 * i, 2);
            worst = std::max(worst, std::abs(other - SamplesOf(*decoded)[i]));
        }
        // libopus's float decoder picks its SIMD code at run time and is built by two
        // different build systems here (Debian's autotools, the Windows superbuild's CMake):
        // measured, its samples differ by up to 12 steps (-70 dB); every other library by 1.
        EXPECT_LE(worst, fixture.format == "opus" ? 16 : 1);
        std::printf("%s: differs from the reference, by %d step at most\n", fixture.file.c_str(),
                    worst);
    }
    if (reference != nullptr) std::printf("%d of 48 chunks identical\n", exact);
}

// The chunk limit stops a decode as it passes it, for a format whose length only decoding
// tells (an MP3 states none without its encoder's tag) as for one whose header states it.
TEST(SongDecodeLimitTest, StopsAtTheLimitWhileDecodingAndFreesAtOnce) {
    testing::ScopedAudioDevice audio;
    ASSERT_TRUE(audio.IsOpen());
    SongLimits limits = SongLimitsOfOpenDevice();
    limits.maxChunkBytes = kDeviceRate * 2;  // one second of the two
    for (const char* file : {"mp3-44100-1.mp3", "ogg-48000-2.ogg", "wav-22050-1.wav"}) {
        SCOPED_TRACE(file);
        const Expected<SongSamples, DecodeError> decoded =
            DecodeSongFile(Utf8(fs::path(KESTRUNE_FIXTURE_SONGS) / file), limits);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error().fault == DecodeFault::OverLimit ||
                    decoded.error().fault == DecodeFault::StatedOverLimit);
    }
}

}  // namespace
}  // namespace kestrune::music
