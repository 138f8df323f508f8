#include "music/SongCache.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/System.h"
#include "support/CaseName.h"
#include "support/ScopedFolder.h"

namespace kestrune::music {
namespace {

namespace fs = std::filesystem;

using Lookup = Expected<CachedSong, CacheMiss>;

// Why the look-up of `key` found nothing; nothing when it found the entry (unmapped again).
std::optional<CacheMiss> MissOf(SongCache& cache, const SongCacheKey& key,
                                bool checkSamples = false) {
    Lookup found = LookUpSong(cache, key, checkSamples);
    if (!found) return found.error();
    ReleaseCachedSong(*found);
    return std::nullopt;
}

constexpr CacheDeviceFormat kMono16{44100, 0x8010, 1};

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value == nullptr ? "" : value);
#else
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
#endif
}

// Sets an environment variable for the case's life and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        SetVariable(name, value);
    }
    ~ScopedVariable() { SetVariable(name_, old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Samples that tell songs apart: each byte depends on the seed and its place.
std::vector<std::uint8_t> SamplesOf(std::uint32_t seed, std::size_t frames) {
    std::vector<std::uint8_t> samples(frames * kMono16.BytesPerFrame());
    std::uint32_t state = seed * 2654435761U + 1;
    for (std::uint8_t& byte : samples) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return samples;
}

SongCacheKey KeyOf(std::uint8_t seed) {
    SongCacheKey key;
    key.content.fill(seed);
    key.fileBytes = 1000U + seed;
    key.device = kMono16;
    key.libraries = DigestOf("SDL2 2.26.5");
    return key;
}

std::string PathOf(const SongCache& cache, const SongCacheKey& key) {
    return cache.folder + platform::PathSeparator() + SongCacheEntryName(key);
}

std::vector<std::uint8_t> ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The failure lines a cache told, in order.
void CountFailure(void* context, std::string_view text) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

class SongCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_.folder = (folder_.Path() / "songs").string();
        cache_.onWriteFailure = CountFailure;
        cache_.context = &failures_;
    }

    // A fresh look at the same folder, as the next start has.
    void NextStart() {
        cache_.used.clear();
        cache_.usedBytes = 0;
        cache_.writeFailed = false;
    }

    testing::ScopedFolder folder_;
    SongCache cache_;
    std::vector<std::string> failures_;
};

TEST_F(SongCacheTest, AStoredSongIsMappedBackByteForByte) {
    const SongCacheKey key = KeyOf(1);
    const std::vector<std::uint8_t> samples = SamplesOf(1, 5000);
    EXPECT_EQ(MissOf(cache_, key), CacheMiss::Absent);
    ASSERT_TRUE(StoreSong(cache_, key, samples, 5000));

    NextStart();
    Lookup found = LookUpSong(cache_, key, /*checkSamples=*/true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->frames, 5000U);
    ASSERT_EQ(found->samples.size(), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), found->samples.begin()));
    // The samples lie on a page of their own, as a heap chunk's would be aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found->samples.data()) % 4096, 0U);
    PrefetchCachedSong(*found);
    ReleaseCachedSong(*found);
    EXPECT_FALSE(found->IsMapped());
    EXPECT_TRUE(failures_.empty());
    // Nothing but the entry is left in the folder: the temporary name was renamed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_.folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{SongCacheEntryName(key)});
}

TEST_F(SongCacheTest, AnotherGameWritingAnEntryInUseLeavesBothRight) {
    const SongCacheKey key = KeyOf(4);
    const std::vector<std::uint8_t> samples = SamplesOf(4, 3000);
    ASSERT_TRUE(StoreSong(cache_, key, samples, 3000));
    NextStart();
    Lookup held = LookUpSong(cache_, key);
    ASSERT_TRUE(held);

    // The other game decoded the same song: on Windows the mapped entry cannot be replaced
    // and its copy is dropped; elsewhere it replaces the name and the mapping keeps the old
    // file. Either way both see the song's bytes.
    SongCache other;
    other.folder = cache_.folder;
    EXPECT_TRUE(StoreSong(other, key, samples, 3000));
    EXPECT_FALSE(other.writeFailed);
    EXPECT_TRUE(
        std::equal(samples.begin(), samples.end(), held->samples.begin(), held->samples.end()));
    ReleaseCachedSong(*held);
    NextStart();
    Lookup again = LookUpSong(cache_, key, /*checkSamples=*/true);
    ASSERT_TRUE(again);
    ReleaseCachedSong(*again);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_.folder), fs::directory_iterator()), 1);
}

TEST_F(SongCacheTest, AnEmptyChunkIsNotKept) {
    EXPECT_FALSE(StoreSong(cache_, KeyOf(1), {}, 0));
    EXPECT_EQ(MissOf(cache_, KeyOf(1)), CacheMiss::Absent);
}

// One part of the key changed: another entry, and the stored one is not taken for it.
struct KeyChange {
    const char* name;
    void (*change)(SongCacheKey& key);
};

class SongCacheKeyTest : public SongCacheTest, public ::testing::WithParamInterface<KeyChange> {};

TEST_P(SongCacheKeyTest, AChangedPartFindsNothingAndLeavesTheOtherEntry) {
    const SongCacheKey stored = KeyOf(7);
    ASSERT_TRUE(StoreSong(cache_, stored, SamplesOf(7, 300), 300));
    SongCacheKey changed = stored;
    GetParam().change(changed);
    ASSERT_NE(SongCacheEntryName(changed), SongCacheEntryName(stored));
    NextStart();
    EXPECT_EQ(MissOf(cache_, changed), CacheMiss::Absent);

    // Even under the other's name the header tells them apart.
    fs::copy_file(PathOf(cache_, stored), PathOf(cache_, changed));
    EXPECT_EQ(MissOf(cache_, changed), CacheMiss::OtherKey);
    Lookup original = LookUpSong(cache_, stored);
    ASSERT_TRUE(original);
    ReleaseCachedSong(*original);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SongCacheKeyTest,
    ::testing::Values(
        KeyChange{"ContentByte", [](SongCacheKey& key) { key.content[9] ^= 1; }},
        KeyChange{"FileBytes", [](SongCacheKey& key) { ++key.fileBytes; }},
        KeyChange{"DeviceRate", [](SongCacheKey& key) { key.device.frequency = 48000; }},
        KeyChange{"DeviceSampleFormat", [](SongCacheKey& key) { key.device.format = 0x8120; }},
        KeyChange{"DeviceChannels", [](SongCacheKey& key) { key.device.channels = 2; }},
        KeyChange{"LibraryVersions",
                  [](SongCacheKey& key) { key.libraries = DigestOf("SDL2 2.26.6"); }},
        KeyChange{"DecodePathVersion", [](SongCacheKey& key) { ++key.decodePath; }}),
    testing::CaseName{});

TEST_F(SongCacheTest, TheKeyHashesTheWholeFile) {
    const fs::path song = folder_.Path() / "song.ogg";
    std::vector<std::uint8_t> bytes = SamplesOf(3, 600'000);  // past one read buffer
    WriteWhole(song, bytes);
    const Expected<SongCacheKey> first = SongCacheKeyOf(song.string().c_str(), kMono16, "v");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fileBytes, bytes.size());
    EXPECT_EQ(first->device, kMono16);
    EXPECT_EQ(first->decodePath, kDecodePathVersion);
    const Expected<SongCacheKey> again = SongCacheKeyOf(song.string().c_str(), kMono16, "v");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // One byte near the end, the size and the modification time kept.
    const auto modified = fs::last_write_time(song);
    bytes[bytes.size() - 10] ^= 0x40;
    WriteWhole(song, bytes);
    fs::last_write_time(song, modified);
    const Expected<SongCacheKey> second = SongCacheKeyOf(song.string().c_str(), kMono16, "v");
    ASSERT_TRUE(second);
    EXPECT_NE(second->content, first->content);
    EXPECT_EQ(second->fileBytes, first->fileBytes);

    EXPECT_NE(SongCacheKeyOf(song.string().c_str(), kMono16, "w")->libraries, first->libraries);
    // A file that cannot be opened, and a folder, which cannot be read: the error names it.
    for (const fs::path& unreadable : {folder_.Path() / "none.ogg", folder_.Path()}) {
        const Expected<SongCacheKey> none =
            SongCacheKeyOf(unreadable.string().c_str(), kMono16, "v");
        ASSERT_FALSE(none) << unreadable;
        EXPECT_EQ(none.error().place, unreadable.string());
    }
}

// An entry spoilt in one way: the look-up ignores it, and the next store puts a good one
// in its place.
struct Spoilt {
    const char* name;
    void (*spoil)(const fs::path& entry);
    CacheMiss miss;
    bool checkSamples = false;  // only a look-up that reads every sample can tell
};

// Rewrites the header's own digest after a change, so that only the rule under test can
// see the change.
void Reseal(std::vector<std::uint8_t>& bytes) {
    const std::uint64_t digest = XXH3_64bits(bytes.data(), 104);
    for (int i = 0; i < 8; ++i) bytes[104 + i] = static_cast<std::uint8_t>(digest >> (8 * i));
}

void Edit(const fs::path& entry, void (*edit)(std::vector<std::uint8_t>& bytes)) {
    std::vector<std::uint8_t> bytes = ReadWhole(entry);
    edit(bytes);
    WriteWhole(entry, bytes);
}

class SongCacheSpoiltTest : public SongCacheTest, public ::testing::WithParamInterface<Spoilt> {};

TEST_P(SongCacheSpoiltTest, IsIgnoredAndWrittenAnew) {
    const SongCacheKey key = KeyOf(5);
    const std::vector<std::uint8_t> samples = SamplesOf(5, 2000);
    ASSERT_TRUE(StoreSong(cache_, key, samples, 2000));
    GetParam().spoil(PathOf(cache_, key));

    NextStart();
    EXPECT_EQ(MissOf(cache_, key, GetParam().checkSamples), GetParam().miss);
    ASSERT_TRUE(StoreSong(cache_, key, samples, 2000));
    EXPECT_TRUE(failures_.empty());
    NextStart();
    Lookup found = LookUpSong(cache_, key, /*checkSamples=*/true);
    ASSERT_TRUE(found);
    EXPECT_TRUE(
        std::equal(samples.begin(), samples.end(), found->samples.begin(), found->samples.end()));
    ReleaseCachedSong(*found);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SongCacheSpoiltTest,
    ::testing::Values(
        Spoilt{"CutShortInTheSamples",
               [](const fs::path& entry) { fs::resize_file(entry, fs::file_size(entry) - 1); },
               CacheMiss::Damaged},
        Spoilt{"CutShortInTheHeader", [](const fs::path& entry) { fs::resize_file(entry, 100); },
               CacheMiss::Damaged},
        Spoilt{"Empty", [](const fs::path& entry) { fs::resize_file(entry, 0); },
               CacheMiss::Damaged},
        Spoilt{"LongerThanItsSamples",
               [](const fs::path& entry) { fs::resize_file(entry, fs::file_size(entry) + 2); },
               CacheMiss::Damaged},
        Spoilt{"WrongMagic",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) {
                       bytes[0] = 'X';
                       Reseal(bytes);
                   });
               },
               CacheMiss::Damaged},
        Spoilt{"WrongLayoutVersion",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) {
                       bytes[8] = 99;
                       Reseal(bytes);
                   });
               },
               CacheMiss::Damaged},
        Spoilt{"WrongFrameCount",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) {
                       bytes[80] ^= 1;  // one frame more or less than the samples hold
                       Reseal(bytes);
                   });
               },
               CacheMiss::Damaged},
        Spoilt{"WrongSampleBytes",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) {
                       bytes[88] ^= 2;
                       Reseal(bytes);
                   });
               },
               CacheMiss::Damaged},
        Spoilt{"HeaderByteFlipped",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) { bytes[40] ^= 1; });
               },
               CacheMiss::Damaged},
        Spoilt{"SampleByteFlipped",
               [](const fs::path& entry) {
                   Edit(entry, [](std::vector<std::uint8_t>& bytes) { bytes[5000] ^= 1; });
               },
               CacheMiss::Damaged, true},
        Spoilt{"EmptyFolderInItsPlace",
               [](const fs::path& entry) {
                   fs::remove(entry);
                   fs::create_directory(entry);
               },
               CacheMiss::NotAFile}),
    testing::CaseName{});

TEST_F(SongCacheTest, AFullFolderInAnEntrysPlaceIsLeftAndToldOnce) {
    const SongCacheKey key = KeyOf(2);
    const fs::path entry = PathOf(cache_, key);
    fs::create_directories(entry);
    WriteWhole(entry / "player's file", {1, 2, 3});
    EXPECT_EQ(MissOf(cache_, key), CacheMiss::NotAFile);
    EXPECT_FALSE(StoreSong(cache_, key, SamplesOf(2, 100), 100));
    EXPECT_TRUE(fs::exists(entry / "player's file"));
    ASSERT_EQ(failures_.size(), 1U);
    EXPECT_EQ(failures_[0].rfind(cache_.folder + ": ", 0), 0U) << failures_[0];
    // Nothing of ours stays behind, and nothing more is tried or told in this load.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_.folder), fs::directory_iterator()), 1);
    EXPECT_FALSE(StoreSong(cache_, KeyOf(3), SamplesOf(3, 100), 100));
    EXPECT_EQ(failures_.size(), 1U);
}

TEST_F(SongCacheTest, AFolderThatCannotBeMadeIsToldOnceAndNothingIsKept) {
    // The cache folder's parent is a file: nothing can be created below it, whoever runs.
    WriteWhole(folder_.Path() / "blocker", {0});
    cache_.folder = (folder_.Path() / "blocker" / "songs").string();
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        const Expected<void> stored = StoreSong(cache_, KeyOf(seed), SamplesOf(seed, 100), 100);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().place, cache_.folder);
        EXPECT_TRUE(MissOf(cache_, KeyOf(seed)).has_value());
    }
    ASSERT_EQ(failures_.size(), 1U);
    EXPECT_EQ(failures_[0].rfind(cache_.folder + ": ", 0), 0U) << failures_[0];
}

// A small file system of its own, where the system lets this process mount one.
class ScopedSmallDisk {
public:
    ScopedSmallDisk(const fs::path& at, const char* options) : at_(at) {
        fs::create_directories(at);
        if (platform::PathSeparator() != '/') return;
        const std::string command = "mount -t tmpfs -o " + std::string(options) +
                                    " kestrune-test '" + at.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~ScopedSmallDisk() {
        if (mounted_) std::system(("umount '" + at_.string() + "'").c_str());
    }
    ScopedSmallDisk(const ScopedSmallDisk&) = delete;
    ScopedSmallDisk& operator=(const ScopedSmallDisk&) = delete;
    bool Mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(SongCacheTest, AFullDiskLeavesNoEntryAndIsToldOnce) {
    const fs::path disk = folder_.Path() / "disk";
    const ScopedSmallDisk small(disk, "size=256k");
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root on Linux)";
    cache_.folder = (disk / "songs").string();
    // The first entry fits, the second fills the disk half-way through its samples.
    ASSERT_TRUE(StoreSong(cache_, KeyOf(1), SamplesOf(1, 50'000), 50'000));
    EXPECT_FALSE(StoreSong(cache_, KeyOf(2), SamplesOf(2, 200'000), 200'000));
    EXPECT_FALSE(StoreSong(cache_, KeyOf(3), SamplesOf(3, 10), 10));
    ASSERT_EQ(failures_.size(), 1U);
    EXPECT_EQ(failures_[0], cache_.folder + ": disk full");

    NextStart();
    EXPECT_EQ(MissOf(cache_, KeyOf(2)), CacheMiss::Absent);
    Lookup first = LookUpSong(cache_, KeyOf(1), /*checkSamples=*/true);
    ASSERT_TRUE(first);
    ReleaseCachedSong(*first);
    // The half-written file was removed, not left to fill the disk.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_.folder), fs::directory_iterator()), 1);
}

TEST_F(SongCacheTest, AReadOnlyDiskIsToldOnce) {
    const fs::path disk = folder_.Path() / "disk";
    const ScopedSmallDisk small(disk, "ro,size=64k");
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root on Linux)";
    cache_.folder = (disk / "songs").string();
    EXPECT_FALSE(StoreSong(cache_, KeyOf(1), SamplesOf(1, 100), 100));
    EXPECT_FALSE(StoreSong(cache_, KeyOf(2), SamplesOf(2, 100), 100));
    ASSERT_EQ(failures_.size(), 1U);
    EXPECT_EQ(failures_[0], cache_.folder + ": access denied");
}

TEST_F(SongCacheTest, ALoadNeverWritesPastTheBound) {
    const std::uint64_t entry = kSongCacheHeaderBytes + SamplesOf(1, 1000).size();
    cache_.maxBytes = 2 * entry + entry / 2;
    EXPECT_TRUE(StoreSong(cache_, KeyOf(1), SamplesOf(1, 1000), 1000));
    EXPECT_TRUE(StoreSong(cache_, KeyOf(2), SamplesOf(2, 1000), 1000));
    EXPECT_FALSE(StoreSong(cache_, KeyOf(3), SamplesOf(3, 1000), 1000));
    EXPECT_TRUE(failures_.empty());  // a bound met is no failure to write
    EXPECT_EQ(MissOf(cache_, KeyOf(3)), CacheMiss::Absent);
}

TEST_F(SongCacheTest, PruningDropsTheOldestEntriesAndNothingElse) {
    std::vector<SongCacheKey> keys;
    for (std::uint8_t seed = 1; seed <= 5; ++seed) {
        keys.push_back(KeyOf(seed));
        ASSERT_TRUE(StoreSong(cache_, keys.back(), SamplesOf(seed, 1000), 1000));
    }
    const std::uint64_t entry = fs::file_size(PathOf(cache_, keys[0]));
    // Ages: key 1 the oldest ... key 5 the newest; key 1 is in use by this load.
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        fs::last_write_time(PathOf(cache_, keys[i]), now - std::chrono::hours(10 - i));
    }
    // Not ours: a file with our suffix but another magic, and a file of another name.
    const fs::path foreign = fs::path(cache_.folder) / "0000.song";
    WriteWhole(foreign, std::vector<std::uint8_t>(3 * entry, 7));
    const fs::path other = fs::path(cache_.folder) / "notes.txt";
    WriteWhole(other, {1});
    fs::last_write_time(foreign, now - std::chrono::hours(100));

    NextStart();
    Lookup inUse = LookUpSong(cache_, keys[0]);
    ASSERT_TRUE(inUse);
    // Taking an entry makes it new; aged again, only its use keeps it.
    EXPECT_GT(fs::last_write_time(PathOf(cache_, keys[0])), now - std::chrono::hours(1));
    fs::last_write_time(PathOf(cache_, keys[0]), now - std::chrono::hours(10));
    cache_.maxBytes = 3 * entry;
    PruneSongCache(cache_);

    // Keys 2 and 3 went (the oldest not in use); 1, 4 and 5 stay, and so do the others.
    const std::vector<bool> expected{true, false, false, true, true};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(fs::exists(PathOf(cache_, keys[i])), expected[i]) << "key " << i + 1;
    }
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(other));
    ReleaseCachedSong(*inUse);
}

TEST(SongCacheLocationTest, FollowsTheSwitchAndTheUsersCacheFolder) {
    {
        const ScopedVariable off(kSongCacheVariable, "off");
        const Expected<std::string, CacheOff> location = LocateSongCache();
        ASSERT_FALSE(location);
        EXPECT_EQ(location.error(), CacheOff::ByPlayer);
    }
    {
        const ScopedVariable off(kSongCacheVariable, "OFF");
        const Expected<std::string, CacheOff> location = LocateSongCache();
        ASSERT_FALSE(location);
        EXPECT_EQ(location.error(), CacheOff::ByPlayer);
    }
    const char separator = platform::PathSeparator();
    {
        const std::string chosen = std::string("elsewhere") + separator + "cache";
        const ScopedVariable folder(kSongCacheVariable, (chosen + separator).c_str());
        EXPECT_EQ(LocateSongCache(), chosen);
    }
    const ScopedVariable unset(kSongCacheVariable, nullptr);
    if (separator == '/') {
        {
            const ScopedVariable xdg("XDG_CACHE_HOME", "/x/cache/");
            EXPECT_EQ(LocateSongCache(), "/x/cache/kestrune/songs");
        }
        const ScopedVariable home("HOME", "/home/player");
        {
            const ScopedVariable relative("XDG_CACHE_HOME", "cache");
            EXPECT_EQ(LocateSongCache(), "/home/player/.cache/kestrune/songs");
        }
        const ScopedVariable xdg("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(LocateSongCache(), "/home/player/.cache/kestrune/songs");
    } else {
        const ScopedVariable local("LOCALAPPDATA", "C:\\Users\\player\\AppData\\Local\\");
        EXPECT_EQ(LocateSongCache(), "C:\\Users\\player\\AppData\\Local\\Kestrune\\songs");
    }
}

// Two processes at once: this program again, running only the case below. Its path may be
// relative to where it started, before a fixture changed the working folder.
const fs::path startFolder = fs::current_path();
constexpr const char* kChildVariable = "KESTRUNE_SONG_CACHE_TEST_CHILD";
constexpr int kSharedSongs = 12;

TEST(SongCacheChildProcess, LoadsTheSharedFolder) {
    const char* folder = std::getenv(kChildVariable);
    if (folder == nullptr) GTEST_SKIP() << "run by SongCacheTest.TwoProcessesAtOnce";
    SongCache cache;
    cache.folder = folder;
    for (int round = 0; round < 3; ++round) {
        for (std::uint8_t seed = 1; seed <= kSharedSongs; ++seed) {
            const std::vector<std::uint8_t> samples = SamplesOf(seed, 40'000 + seed);
            Lookup found = LookUpSong(cache, KeyOf(seed), /*checkSamples=*/true);
            if (found) {
                ASSERT_TRUE(std::equal(samples.begin(), samples.end(), found->samples.begin(),
                                       found->samples.end()));
                ReleaseCachedSong(*found);
            } else {
                ASSERT_EQ(found.error(), CacheMiss::Absent) << "seed " << int{seed};
                ASSERT_TRUE(StoreSong(cache, KeyOf(seed), samples, samples.size() / 2));
            }
        }
        cache.used.clear();
        cache.usedBytes = 0;
    }
    EXPECT_FALSE(cache.writeFailed);
}

TEST_F(SongCacheTest, TwoProcessesAtOnceLeaveEveryEntryValid) {
    const std::string self = (startFolder / ::testing::internal::GetArgvs()[0]).string();
    SetVariable(kChildVariable, cache_.folder.c_str());
    const std::string command = "\"" + self + "\" --gtest_filter=SongCacheChildProcess.*";
    std::vector<int> results(4, -1);
    std::vector<std::thread> children;
    for (int& result : results) {
        children.emplace_back([&command, &result] { result = std::system(command.c_str()); });
    }
    for (std::thread& child : children) child.join();
    SetVariable(kChildVariable, nullptr);
    for (const int result : results) EXPECT_EQ(result, 0);

    for (std::uint8_t seed = 1; seed <= kSharedSongs; ++seed) {
        Lookup found = LookUpSong(cache_, KeyOf(seed), /*checkSamples=*/true);
        ASSERT_TRUE(found) << "seed " << int{seed};
        ReleaseCachedSong(*found);
    }
    // Only the entries: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_.folder), fs::directory_iterator()),
              kSharedSongs);
}

}  // namespace
}  // namespace kestrune::music
