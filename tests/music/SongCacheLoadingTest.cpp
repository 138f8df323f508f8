// The song library with its cache: what a second start decodes, what it maps, and what it
// does when the cache is spoilt or cannot be written.
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console/ConsoleLine.h"
#include "music/CachedChunks.h"
#include "music/SongCache.h"
#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "platform/System.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

namespace kestrune::music {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Runs the song loader several times within one process, each run standing for a start of the
// game, and compares what was decoded, which lines were printed and which bytes ended up in the
// song table. The fixture writes four small WAV files and points a cache at a folder, and
// LoadWithCache() empties the music state, loads through that cache and returns copies of the
// results. Cases then change something between two starts: a song, a part of the key, the device
// format or a stored entry. The last cases call LoadSongs() without options, so the cache is
// chosen by the environment variable instead of cache_.
void PutLittle(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFFU));
}

// A 16-bit PCM WAV of a tone that tells the files apart.
void WriteSong(const fs::path& path, std::uint32_t rate, std::uint32_t channels, int frames,
               double tone) {
    // Two bytes a sample: Stage2.wav, with 24,000 stereo frames, gives 24,000 * 2 * 2 = 96,000
    // bytes.
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames) * 2U * channels;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's head make 36, so Stage2.wav gets 96,036.
    PutLittle(out, 36U + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    PutLittle(out, 16, 4);
    PutLittle(out, 1, 2);
    PutLittle(out, channels, 2);
    PutLittle(out, rate, 4);
    PutLittle(out, rate * 2U * channels, 4);
    PutLittle(out, 2U * channels, 2);
    PutLittle(out, 16, 2);
    out.write("data", 4);
    PutLittle(out, dataBytes, 4);
    for (int i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // The second channel gets twice the tone, so swapped or wrongly mixed channels change
            // the bytes. The peak of 6000 stays well inside the 16-bit range.
            const double sample = 6000.0 * std::sin(6.283185307 * tone * (c + 1) * i / rate);
            // Going through int16_t first keeps the sign: -2 becomes 0xFFFFFFFE, and its two low
            // bytes are written as FE FF.
            PutLittle(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(sample)), 2);
        }
    }
}

struct SongFixture {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    // Frames count once for all channels, so 24,000 frames at 48000 Hz last half a second in mono
    // or stereo.
    int frames;
    double tone;
};

// The device's own format, a resampled stereo song, and two more.
const SongFixture kSongs[] = {
    {"Stage1.wav", 44100, 1, 30'000, 440.0},
    {"Stage2.wav", 48000, 2, 24'000, 550.0},
    {"Boss.wav", 22050, 1, 11'025, 330.0},
    {"Title.wav", 44100, 2, 8'000, 660.0},
};

using Chunks = std::map<std::string, std::vector<std::uint8_t>>;

// Copies the bytes instead of keeping the pointers, because the next start frees the chunks while
// their contents are still to be compared. The keys are the table's names, which have no
// extension: "Boss", not "Boss.wav".
Chunks TableChunks() {
    Chunks chunks;
    musicState.songs.ForEach([&](const state::SongEntry& entry) {
        chunks[entry.first].assign(entry.second->abuf, entry.second->abuf + entry.second->alen);
    });
    return chunks;
}

class SongCacheLoadingTest : public ::testing::Test {
protected:
    // The members are already built here, so the relative "Resources" folder is made below the
    // working folder that folder_ set up.
    void SetUp() override {
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        fs::create_directory("Resources");
        for (const SongFixture& song : kSongs) {
            WriteSong(fs::path("Resources") / song.name, song.rate, song.channels, song.frames,
                      song.tone);
        }
        // Only the path is set; the folder is not created, so the first load has to make it.
        cache_.folder = (folder_.Path() / "cache").string();
    }
    void TearDown() override { testing::ResetMusicState(); }

    // One start: the songs loaded through the cache; the table's chunks and what the
    // decoder was asked to do. The previous start's chunks are freed first.
    struct Start {
        Chunks chunks;
        std::uint64_t decoded = 0;
        std::string lines;
    };
    Start LoadWithCache() {
        testing::ResetMusicState();
        // The cache object outlives a start, so what the last load noted in it is cleared, as a
        // new process would begin. decodePath and libraryVersions are left alone, which lets a
        // case change them once and have later starts use the changed key.
        cache_.used.clear();
        cache_.usedBytes = 0;
        cache_.writeFailed = false;
        // The counter runs on for the whole process, so only the difference across the load
        // belongs to this start.
        const std::uint64_t before = SongsDecodedSoFar();
        SongLoadOptions options;
        options.cache = &cache_;
        CaptureStdout();
        LoadSongs(SongLimitsOfOpenDevice(), options);
        Start start;
        start.lines = GetCapturedStdout();
        start.decoded = SongsDecodedSoFar() - before;
        start.chunks = TableChunks();
        return start;
    }

    // Works out the entry's path from the song's present content, the open device and the library
    // versions. Change the song or reopen the device and the same name leads to another entry, so
    // call it while both are as they were when the entry was stored. It does not follow a change
    // made to cache_.libraryVersions.
    fs::path EntryOf(const char* name) const {
        const CacheDeviceFormat device = CacheDeviceOfOpenDevice();
        SongCacheKey key = *SongCacheKeyOf((fs::path("Resources") / name).string().c_str(), device,
                                           DecodingLibraryVersions());
        return fs::path(cache_.folder) / SongCacheEntryName(key);
    }

    // Members are destroyed in reverse order, after TearDown() has emptied the music state: first
    // the cache, then the audio device, and the folder last.
    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
    SongCache cache_;
};

TEST_F(SongCacheLoadingTest, ASecondStartDecodesNothingAndGetsTheSameChunks) {
    const Start first = LoadWithCache();
    ASSERT_EQ(first.decoded, std::size(kSongs));
    ASSERT_EQ(first.chunks.size(), std::size(kSongs));
    for (const SongFixture& song : kSongs) EXPECT_TRUE(fs::exists(EntryOf(song.name))) << song.name;

    const Start second = LoadWithCache();
    EXPECT_EQ(second.decoded, 0U);
    EXPECT_EQ(second.chunks, first.chunks);
    EXPECT_EQ(second.lines, first.lines);  // the same lines, in the same order
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    // Every chunk points into a mapping, and the release steps' free unmaps it.
    std::vector<Mix_Chunk*> held;
    // The pointers are collected before the reset, since the table that lists them is emptied by
    // it.
    musicState.songs.ForEach([&](const state::SongEntry& entry) { held.push_back(entry.second); });
    for (Mix_Chunk* chunk : held) EXPECT_TRUE(IsCachedChunk(chunk));
    testing::ResetMusicState();
    for (Mix_Chunk* chunk : held) EXPECT_FALSE(IsCachedChunk(chunk));
}

// One part of the key changed between two starts: what the second start decodes again.
struct KeyPart {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the cache as
    // their argument.
    void (*change)(SongCache& cache);
    // A changed song file touches one entry; a part shared by the whole cache touches all four.
    std::uint64_t decodedAgain;
};

class SongCacheLoadingKeyTest : public SongCacheLoadingTest,
                                public ::testing::WithParamInterface<KeyPart> {};

TEST_P(SongCacheLoadingKeyTest, DecodesAgainWhatTheChangeTouches) {
    const Start first = LoadWithCache();
    ASSERT_EQ(first.decoded, std::size(kSongs));
    // The change stays in cache_ or in the song file, so the third start looks for the same new
    // keys that the second one stored.
    GetParam().change(cache_);
    const Start second = LoadWithCache();
    EXPECT_EQ(second.decoded, GetParam().decodedAgain);
    if (GetParam().decodedAgain == 1) {
        // Only Boss.wav changed, and its chunk with it.
        Chunks expected = first.chunks;
        expected.erase("Boss");
        Chunks got = second.chunks;
        EXPECT_NE(got["Boss"], first.chunks.at("Boss"));
        got.erase("Boss");
        EXPECT_EQ(got, expected);
    }
    const Start third = LoadWithCache();  // and the new entries are kept
    EXPECT_EQ(third.decoded, 0U);
    EXPECT_EQ(third.chunks, second.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SongCacheLoadingKeyTest,
    ::testing::Values(KeyPart{"OneByteOfOneFileSizeAndTimeKept",
                              [](SongCache&) {
                                  const fs::path song = fs::path("Resources") / "Boss.wav";
                                  // Size and time are both kept, so a cache that trusted them
                                  // instead of the content would wrongly return the old chunk.
                                  const auto modified = fs::last_write_time(song);
                                  // Opening for both reading and writing keeps the existing
                                  // content; output alone would empty the file.
                                  std::fstream file(
                                      song, std::ios::in | std::ios::out | std::ios::binary);
                                  // Past the 44-byte header: (1000 - 44) / 2 = 478, so this is the
                                  // low byte of sample 478 and the file still parses as a WAV.
                                  file.seekp(1000);
                                  file.put('\x55');
                                  // Closing flushes the byte to the file. It must come before the
                                  // time is put back, or the late write would renew it.
                                  file.close();
                                  fs::last_write_time(song, modified);
                              },
                              1},
                      KeyPart{"DecodePathVersion", [](SongCache& cache) { ++cache.decodePath; },
                              std::size(kSongs)},
                      KeyPart{"LibraryVersions",
                              [](SongCache& cache) { cache.libraryVersions += " (another build)"; },
                              std::size(kSongs)}),
    testing::CaseName{});

TEST_F(SongCacheLoadingTest, AnotherDeviceFormatDecodesEverySongAgain) {
    ASSERT_EQ(LoadWithCache().decoded, std::size(kSongs));
    // The old chunks hold samples in the old device's format, so they are released before the
    // device is reopened with another rate and channel count.
    testing::ResetMusicState();
    Mix_CloseAudio();
    ASSERT_EQ(Mix_OpenAudio(48000, AUDIO_S16LSB, 2, 2048), 0);
    const Start other = LoadWithCache();
    EXPECT_EQ(other.decoded, std::size(kSongs));
    EXPECT_EQ(LoadWithCache().decoded, 0U);
    testing::ResetMusicState();
    Mix_CloseAudio();
    ASSERT_EQ(Mix_OpenAudio(44100, AUDIO_S16LSB, 1, 2048), 0);  // as the fixture left it
    EXPECT_EQ(LoadWithCache().decoded, 0U);  // the first format's entries are still there
}

// A spoilt entry: that song is decoded again and its entry written anew; no crash.
struct SpoiltEntry {
    const char* name;
    void (*spoil)(const fs::path& entry);
};

// Overwrites one byte in place; the entry's length stays the same, so a size check alone cannot
// notice it.
void Poke(const fs::path& entry, std::streamoff at, char byte) {
    std::fstream file(entry, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(at);
    file.put(byte);
}

class SongCacheLoadingSpoiltTest : public SongCacheLoadingTest,
                                   public ::testing::WithParamInterface<SpoiltEntry> {};

TEST_P(SongCacheLoadingSpoiltTest, IsDecodedAgainAndRewritten) {
    const Start first = LoadWithCache();
    ASSERT_EQ(first.decoded, std::size(kSongs));
    // Only this entry is spoilt, so the other three are still found and the second start decodes
    // exactly one song. The third start then shows that the rewritten entry is accepted.
    GetParam().spoil(EntryOf("Stage2.wav"));
    const Start second = LoadWithCache();
    EXPECT_EQ(second.decoded, 1U);
    EXPECT_EQ(second.chunks, first.chunks);
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    const Start third = LoadWithCache();
    EXPECT_EQ(third.decoded, 0U);
    EXPECT_EQ(third.chunks, first.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SongCacheLoadingSpoiltTest,
    ::testing::Values(SpoiltEntry{"CutShort",
                                  [](const fs::path& entry) {
                                      // Half a second at 44100 Hz in 16-bit mono is about 44,100
                                      // bytes, so the cut takes the end of the samples and leaves
                                      // the header whole.
                                      fs::resize_file(entry, fs::file_size(entry) - 4096);
                                  }},
                      SpoiltEntry{"WrongMagic", [](const fs::path& entry) { Poke(entry, 0, 'Q'); }},
                      // The frame count's low byte, the header's digest left as it was.
                      SpoiltEntry{"WrongFrameCount",
                                  [](const fs::path& entry) { Poke(entry, 80, '\x01'); }},
                      SpoiltEntry{"ReplacedByAFolder",
                                  [](const fs::path& entry) {
                                      // The file has to go first, because a folder cannot be
                                      // created under a name that a file holds.
                                      fs::remove(entry);
                                      fs::create_directory(entry);
                                  }}),
    testing::CaseName{});

// The module's own switch and folder, through the environment.
class ScopedCacheVariable {
public:
    explicit ScopedCacheVariable(const std::string& value) {
#ifdef _WIN32
        _putenv_s(kSongCacheVariable, value.c_str());
#else
        // The last argument makes setenv replace a value that is already there.
        setenv(kSongCacheVariable, value.c_str(), 1);
#endif
    }
    // Leaves the variable at "off" instead of restoring an earlier value, so a later LoadSongs()
    // without options in this process runs with the cache switched off.
    ~ScopedCacheVariable() {
#ifdef _WIN32
        _putenv_s(kSongCacheVariable, "off");
#else
        setenv(kSongCacheVariable, "off", 1);
#endif
    }
    // A copy's destructor would switch the cache off while the first object still needs it.
    ScopedCacheVariable(const ScopedCacheVariable&) = delete;
    ScopedCacheVariable& operator=(const ScopedCacheVariable&) = delete;
};

std::vector<std::string> CacheLines(const std::string& lines) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = lines.find("DYNAMIC MUSIC SONG CACHE NOT WRITTEN - ", at)) != std::string::npos) {
        // On a last line without a newline, end is npos: substr then takes the rest of the text,
        // and the next find starts at npos and ends the loop.
        const std::size_t end = lines.find('\n', at);
        found.push_back(lines.substr(at, end - at));
        at = end;
    }
    return found;
}

// Every song loads and plays as without a cache; one line says why the cache is not kept.
void ExpectPlaysWithoutCache(const std::string& cacheFolder, const char* cause) {
    // Must be set before LoadSongs(), which is called without options and so learns the folder
    // from the environment.
    const ScopedCacheVariable variable(cacheFolder);
    testing::ResetMusicState();
    CaptureStdout();
    LoadSongs();
    const std::string lines = GetCapturedStdout();
    EXPECT_EQ(musicState.songs.Size(), std::size(kSongs));
    EXPECT_TRUE(fake::ErrorBoxes().empty());
    // Comparing the whole list checks the wording and also that the line appears exactly once,
    // though four songs could each have failed to be stored.
    EXPECT_EQ(CacheLines(lines),
              std::vector<std::string>{"DYNAMIC MUSIC SONG CACHE NOT WRITTEN - " +
                                       console::EscapedName(cacheFolder + ": " + cause)});
    for (const SongFixture& song : kSongs) {
        EXPECT_NE(lines.find(std::string("DYNAMIC MUSIC SONG LOADED - ") + song.name),
                  std::string::npos);
    }
}

TEST_F(SongCacheLoadingTest, AFolderThatCannotBeWrittenPlaysAsWithoutAndSaysSoOnce) {
    // The temporary stream closes at the end of the statement, so the file exists before the load.
    // No folder can be made below a file, even by root, which a permission bit would not ensure.
    std::ofstream(folder_.Path() / "blocker") << "a file where the cache's parent would be";
    ExpectPlaysWithoutCache((folder_.Path() / "blocker" / "songs").string(), "path not found");
}

TEST_F(SongCacheLoadingTest, AFullDiskPlaysAsWithoutAndSaysSoOnce) {
    const fs::path disk = folder_.Path() / "disk";
    fs::create_directories(disk);
    // The separator is tested first, so the mount command is never run on Windows. The four chunks
    // need about 60,000 + 44,100 + 44,100 + 16,000 = 164,200 bytes in 16-bit mono at 44100 Hz, far
    // more than 64k, so the disk fills in whatever order they are stored.
    if (platform::PathSeparator() != '/' ||
        std::system(("mount -t tmpfs -o size=64k kestrune-test '" + disk.string() + "' 2>/dev/null")
                        .c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root on Linux)";
    }
    ExpectPlaysWithoutCache((disk / "songs").string(), "disk full");
    // Nothing half-written is left on the full disk.
    for (const auto& entry : fs::directory_iterator(disk / "songs")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    }
    // A chunk still mapped from this disk would keep it busy and make umount fail. The checks
    // above are EXPECTs, so a failed one still lets the case reach the unmount.
    testing::ResetMusicState();
    std::system(("umount '" + disk.string() + "'").c_str());
}

TEST_F(SongCacheLoadingTest, TurnedOffItKeepsNothingAndSaysNothing) {
    // Here the value acts as a switch and not as a folder name: each song is decoded, and no line
    // about an unwritten cache appears, because being turned off is not a failure.
    const ScopedCacheVariable variable("off");
    const std::uint64_t before = SongsDecodedSoFar();
    CaptureStdout();
    LoadSongs();
    const std::string lines = GetCapturedStdout();
    EXPECT_EQ(SongsDecodedSoFar() - before, std::size(kSongs));
    EXPECT_TRUE(CacheLines(lines).empty());
    EXPECT_FALSE(fs::exists(cache_.folder));
}

}  // namespace
}  // namespace kestrune::music
