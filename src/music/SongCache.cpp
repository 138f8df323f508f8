/*
 * Keeps decoded songs on disk, one file per key, and maps them back so that they need no second
 * decoding. The key combines the song file's bytes, the device format, the library versions and a
 * decode path number; it gives the entry's file name and is also stored in the header, where
 * LookUpSong compares it. StoreSong writes an entry under a temporary name and renames it into
 * place when it is complete. PruneSongCache deletes the oldest entries past the size bound but
 * spares those in cache.used, which lookups and stores fill under cache.lock, so it belongs after
 * them.
 */
#include "music/SongCache.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/System.h"

namespace kestrune::music {

namespace {

constexpr std::size_t kKeyBytes = 64;
// Byte offsets of the header's fields, written by HeaderOf and read by LookUpSong, so both follow
// a change here. The key takes 16 to 79, which is why the frame count starts at 80. Moving a field
// calls for a new kSongCacheLayoutVersion, or entries already on disk would be read at the wrong
// places.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kLayoutAt = 8;
constexpr std::size_t kHeaderBytesAt = 12;
constexpr std::size_t kKeyAt = 16;
constexpr std::size_t kFramesAt = 80;
constexpr std::size_t kSampleBytesAt = 88;
constexpr std::size_t kSampleDigestAt = 96;
// The header digest covers the bytes in front of it, 0 to 103. A field placed after it would not
// be covered.
constexpr std::size_t kHeaderDigestAt = 104;

constexpr const char* kEntrySuffix = ".song";
// A temporary name ends in digits, so it never passes for a finished entry; pruning finds
// leftovers by this infix.
constexpr const char* kTemporaryInfix = ".song.tmp-";

// Song files are read through a buffer of this size to be hashed; nothing of them stays.
constexpr std::size_t kHashBufferBytes = std::size_t{128} << 10;

// Low byte first, whatever the machine's own order. The type of `value` sets how many bytes are
// written, so a caller casts where the width matters: a 16-bit 0x0102 becomes 02 01.
template <typename T>
void PutLittle(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

// Reads back what PutLittle wrote, from the highest byte down, for a `count` of up to 8. For 02 01
// the value goes 1, then 1 * 256 + 2 = 258.
std::uint64_t GetLittle(const std::uint8_t* at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = value << 8 | at[i];
    return value;
}

// The canonical form has a fixed byte order, so names and stored keys come out alike on machines
// of either endianness.
Digest128 DigestBytes(const XXH128_hash_t& hash) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    Digest128 digest;
    std::memcpy(digest.data(), canonical.digest, digest.size());
    return digest;
}

// Each field has a fixed place, and the gaps and the tail stay zero, so equal keys give equal
// bytes and no struct padding gets in. These bytes are both hashed for the entry's name and
// compared in the header: any change here orphans the entries already stored.
std::array<std::uint8_t, kKeyBytes> KeyBytes(const SongCacheKey& key) {
    std::array<std::uint8_t, kKeyBytes> bytes{};
    std::memcpy(bytes.data(), key.content.data(), 16);
    PutLittle(bytes.data() + 16, key.fileBytes);
    PutLittle(bytes.data() + 24, key.device.frequency);
    PutLittle(bytes.data() + 28, key.device.format);
    PutLittle(bytes.data() + 30, key.device.channels);
    std::memcpy(bytes.data() + 32, key.libraries.data(), 16);
    PutLittle(bytes.data() + 48, key.decodePath);
    return bytes;
}

std::string EntryPath(const SongCache& cache, std::string_view name) {
    std::string path = cache.folder;
    path += platform::PathSeparator();
    path += name;
    return path;
}

bool EndsWith(std::string_view text, std::string_view end) {
    // The size test comes first, since the subtraction would wrap for a text shorter than `end`.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether the file starts with the cache's magic: no other file is ever removed.
bool CarriesMagic(const char* path) {
    platform::FileHandle file;
    if (platform::OpenForReading(path, file) != platform::FileError::None) return false;
    std::array<std::uint8_t, kSongCacheMagic.size()> head{};
    const Expected<std::size_t, platform::FileError> read =
        platform::ReadFromFile(file, head.data(), head.size());
    platform::CloseFile(file);
    // A file shorter than the magic gives a short read and counts as foreign, as does one that
    // cannot be opened or read.
    return read && *read == head.size() && head == kSongCacheMagic;
}

// The first failure to write is told, once; the cache is not written again in this load.
void WriteFailed(SongCache& cache, platform::FileError error) {
    // The exchange lets exactly one caller through even when several threads fail at once. The
    // flag is set with or without a callback, and StoreSong tests it before each write.
    if (cache.writeFailed.exchange(true)) return;
    if (cache.onWriteFailure == nullptr) return;
    const std::string text = cache.folder + ": " + platform::FileErrorText(error);
    cache.onWriteFailure(cache.context, text);
}

// Takes back the reservation StoreSong made before writing. The bytes are subtracted only if the
// name was still there, so they cannot be taken off twice.
void ForgetUse(SongCache& cache, const std::string& name, std::uint64_t bytes) {
    const std::scoped_lock guard(cache.lock);
    if (cache.used.erase(name) != 0) cache.usedBytes -= bytes;
}

std::vector<std::uint8_t> HeaderOf(const SongCacheKey& key, std::span<const std::uint8_t> samples,
                                   std::uint64_t frames) {
    std::vector<std::uint8_t> header(kSongCacheHeaderBytes, 0);
    std::copy(kSongCacheMagic.begin(), kSongCacheMagic.end(), header.begin() + kMagicAt);
    PutLittle(header.data() + kLayoutAt, kSongCacheLayoutVersion);
    PutLittle(header.data() + kHeaderBytesAt, static_cast<std::uint32_t>(kSongCacheHeaderBytes));
    const auto keyBytes = KeyBytes(key);
    std::copy(keyBytes.begin(), keyBytes.end(), header.begin() + kKeyAt);
    PutLittle(header.data() + kFramesAt, frames);
    PutLittle(header.data() + kSampleBytesAt, static_cast<std::uint64_t>(samples.size()));
    PutLittle(header.data() + kSampleDigestAt, XXH3_64bits(samples.data(), samples.size()));
    // Must stay the last write: it hashes the fields above as they stand.
    PutLittle(header.data() + kHeaderDigestAt, XXH3_64bits(header.data(), kHeaderDigestAt));
    return header;
}

// Writes the whole entry under `temporary`; the file is removed again on any failure.
platform::FileError WriteEntry(const std::string& temporary, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> samples) {
    platform::FileHandle file;
    platform::FileError error = platform::CreateNewFile(temporary.c_str(), file);
    // Nothing is removed here: a file already under this name was not made by this call.
    if (error != platform::FileError::None) return error;
    error = platform::WriteToFile(file, header.data(), header.size());
    if (error == platform::FileError::None) {
        error = platform::WriteToFile(file, samples.data(), samples.size());
    }
    // The file is closed after a failed write too. A failure to close counts as a failed write, as
    // data may not have reached the disk, but it does not hide an earlier error.
    const platform::FileError closed = platform::CloseFile(file);
    if (error == platform::FileError::None) error = closed;
    if (error != platform::FileError::None) platform::RemoveFile(temporary.c_str());
    return error;
}

// Keeps temporary names apart within one process; the process id in the name keeps processes
// apart.
std::atomic<std::uint64_t> temporaryCounter{0};

}  // namespace

Digest128 DigestOf(std::string_view bytes) {
    return DigestBytes(XXH3_128bits(bytes.data(), bytes.size()));
}

// Hashes from the handle's current position to the end, so the caller passes a file not yet read
// from. The handle stays open and remains the caller's.
Expected<SongCacheKey> SongCacheKeyOfOpenFile(platform::FileHandle file,
                                              const CacheDeviceFormat& device,
                                              std::string_view libraryVersions) {
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                         &XXH3_freeState);
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return Failed("no memory to hash");
    std::vector<std::uint8_t> buffer(kHashBufferBytes);
    SongCacheKey key;
    for (;;) {
        const Expected<std::size_t, platform::FileError> read =
            platform::ReadFromFile(file, buffer.data(), buffer.size());
        if (!read) return Failed(platform::FileErrorText(read.error()));
        // Zero bytes read means the end of the file, so an empty file still gets a key.
        if (*read == 0) break;
        XXH3_128bits_update(state.get(), buffer.data(), *read);
        key.fileBytes += *read;
    }
    key.content = DigestBytes(XXH3_128bits_digest(state.get()));
    key.device = device;
    key.libraries = DigestOf(libraryVersions);
    // A new kDecodePathVersion changes every key and thereby every entry name, so songs stored
    // under the old number are no longer found.
    key.decodePath = kDecodePathVersion;
    return key;
}

Expected<SongCacheKey> SongCacheKeyOf(const char* path, const CacheDeviceFormat& device,
                                      std::string_view libraryVersions) {
    platform::FileHandle file;
    if (const platform::FileError error = platform::OpenForReading(path, file);
        error != platform::FileError::None) {
        return Failed(platform::FileErrorText(error), path);
    }
    Expected<SongCacheKey> key = SongCacheKeyOfOpenFile(file, device, libraryVersions);
    platform::CloseFile(file);
    // The inner error knows only the cause; the path is added here, where it is known.
    if (!key) return Failed(key.error().cause, path);
    return key;
}

// The 16 digest bytes become 32 hex digits, high half first (0x3F gives "3f"), and with the suffix
// the name has 37 characters.
std::string SongCacheEntryName(const SongCacheKey& key) {
    const auto bytes = KeyBytes(key);
    const Digest128 digest = DigestBytes(XXH3_128bits(bytes.data(), bytes.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const std::uint8_t byte : digest) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0xF];
    }
    return name + kEntrySuffix;
}

Expected<std::string, CacheOff> LocateSongCache() {
    // A variable that is set but empty counts as not set and falls through to the user's cache
    // folder.
    if (const std::optional<std::string> chosen = platform::EnvironmentValue(kSongCacheVariable);
        chosen && !chosen->empty()) {
        std::string lower = *chosen;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // These words are taken in any letter case, so a folder really called "off" has to be
        // given with a path, such as "./off".
        if (lower == "off" || lower == "0" || lower == "no" || lower == "false") {
            return Unexpected(CacheOff::ByPlayer);
        }
        std::string folder = *chosen;
        // EntryPath adds its own separator, so trailing ones go: "songs//" becomes "songs". The
        // size test leaves a lone "/" as the root.
        while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
            folder.pop_back();
        }
        return folder;
    }
    const std::string base = platform::UserCacheFolder();
    if (base.empty()) return Unexpected(CacheOff::NoFolder);
    // Only this folder is ours: the one beside it holds the Windows build's dependencies on
    // a developer's machine.
    return platform::PathSeparator() == '\\' ? base + "\\Kestrune\\songs"
                                             : base + "/kestrune/songs";
}

// On success the mapping passes to the caller inside the CachedSong and lasts until
// ReleaseCachedSong or whoever takes it over unmaps it. On a miss nothing stays mapped.
Expected<CachedSong, CacheMiss> LookUpSong(SongCache& cache, const SongCacheKey& key,
                                           bool checkSamples) {
    if (cache.folder.empty()) return Unexpected(CacheMiss::Off);
    const std::string name = SongCacheEntryName(key);
    const std::string path = EntryPath(cache, name);
    // Played from its start on, and read back from its start at every loop.
    const platform::MapResult mapped =
        platform::MapFileReadOnly(path.c_str(), platform::MapOrder::Sequential);
    switch (mapped.error) {
        case platform::FileError::None:
            break;
        case platform::FileError::NotFound:
            return Unexpected(CacheMiss::Absent);
        case platform::FileError::NotAFile:
            // An empty file maps to nothing too, and is merely damaged.
            return Unexpected(platform::QueryFile(path.c_str()).regular ? CacheMiss::Damaged
                                                                        : CacheMiss::NotAFile);
        default:
            return Unexpected(CacheMiss::Unreadable);
    }

    const std::uint8_t* data = mapped.file.data;
    const std::uint64_t size = mapped.file.size;
    const auto keyBytes = KeyBytes(key);
    const std::uint64_t frameBytes = key.device.BytesPerFrame();
    std::optional<CacheMiss> miss;
    std::uint64_t frames = 0;
    std::uint64_t sampleBytes = 0;
    // The order matters: the size test guards each read behind it, and the header digest is
    // compared before the key and the counts are used. An entry of another layout version also
    // ends up as Damaged.
    if (size < kSongCacheHeaderBytes ||
        !std::equal(kSongCacheMagic.begin(), kSongCacheMagic.end(), data + kMagicAt) ||
        GetLittle(data + kLayoutAt, 4) != kSongCacheLayoutVersion ||
        GetLittle(data + kHeaderBytesAt, 4) != kSongCacheHeaderBytes ||
        GetLittle(data + kHeaderDigestAt, 8) != XXH3_64bits(data, kHeaderDigestAt)) {
        miss = CacheMiss::Damaged;
    } else if (!std::equal(keyBytes.begin(), keyBytes.end(), data + kKeyAt)) {
        // The name is only a hash of the key, so a renamed file or a collision could bring up
        // another song's entry; the full key settles it.
        miss = CacheMiss::OtherKey;
    } else {
        frames = GetLittle(data + kFramesAt, 8);
        sampleBytes = GetLittle(data + kSampleBytesAt, 8);
        // The frames, the sample bytes and the file's length must all agree; each is
        // checked without a product that could wrap.
        const bool framesAgree =
            frameBytes != 0 && sampleBytes % frameBytes == 0 && sampleBytes / frameBytes == frames;
        // The subtraction cannot wrap, as the size was tested above. With 2 bytes per frame, 44100
        // frames need 88200 sample bytes and a file exactly that much longer than the header.
        const bool whole = framesAgree && sampleBytes == size - kSongCacheHeaderBytes;
        // Only a whole entry's samples are read, and only when asked.
        const bool samplesAgree =
            whole && (!checkSamples || GetLittle(data + kSampleDigestAt, 8) ==
                                           XXH3_64bits(data + kSongCacheHeaderBytes, sampleBytes));
        if (!samplesAgree) miss = CacheMiss::Damaged;
    }
    if (miss) {
        platform::UnmapFile(mapped.file);
        return Unexpected(*miss);
    }

    {
        const std::scoped_lock guard(cache.lock);
        // The whole file counts, header included, as in StoreSong. A second lookup of the same
        // entry adds nothing.
        if (cache.used.insert(name).second) cache.usedBytes += size;
    }
    // An entry in use is new as far as pruning goes.
    platform::MarkFileUsed(path.c_str());
    CachedSong song;
    song.mapping = mapped.file;
    song.samples = {data + kSongCacheHeaderBytes, static_cast<std::size_t>(sampleBytes)};
    song.frames = frames;
    return song;
}

// Success means the entry needs no further writing, not that this call wrote it: a name already in
// use and an entry held by another process also return success.
Expected<void> StoreSong(SongCache& cache, const SongCacheKey& key,
                         std::span<const std::uint8_t> samples, std::uint64_t frames) {
    if (cache.folder.empty()) return Failed("the cache is off");
    if (samples.empty()) return Failed("no samples to keep", cache.folder);
    if (cache.writeFailed.load(std::memory_order_relaxed)) {
        return Failed("not written again after a failed write", cache.folder);
    }
    const std::string name = SongCacheEntryName(key);
    const std::uint64_t bytes = kSongCacheHeaderBytes + samples.size();
    {
        const std::scoped_lock guard(cache.lock);
        if (cache.used.count(name) != 0) return {};  // the same file listed twice
        // The first test keeps maxBytes - bytes from wrapping. With a bound of 100, 70 in use and
        // 40 to add, 70 > 60 refuses the entry.
        if (bytes > cache.maxBytes || cache.usedBytes > cache.maxBytes - bytes) {
            return Failed("past the size bound", cache.folder);
        }
        // Reserved before the write, so that threads storing at once cannot pass the bound
        // together and the lock need not be held during disk work. Every failure below has to give
        // it back through ForgetUse.
        cache.used.insert(name);
        cache.usedBytes += bytes;
    }

    platform::FileError error = platform::CreateFolders(cache.folder.c_str());
    if (error != platform::FileError::None) {
        ForgetUse(cache, name, bytes);
        WriteFailed(cache, error);
        return Failed(platform::FileErrorText(error), cache.folder);
    }
    const std::string path = EntryPath(cache, name);
    const std::vector<std::uint8_t> header = HeaderOf(key, samples, frames);
    std::string temporary;
    // Names that a crashed run left behind are passed over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // For an entry "ab.song", process 7 and counter 0 this gives "ab.song.tmp-7-0", in the
        // same folder as the entry, so the rename stays within one file system.
        temporary = path.substr(0, path.size() - std::strlen(kEntrySuffix)) + kTemporaryInfix +
                    std::to_string(platform::ProcessId()) + "-" +
                    std::to_string(temporaryCounter.fetch_add(1));
        error = WriteEntry(temporary, header, samples);
        // Only a taken name is worth another try; after eight of them, Exists remains as the error
        // and the store fails.
        if (error != platform::FileError::Exists) break;
    }
    if (error == platform::FileError::None) {
        // The entry gets its real name only once it is complete, so a lookup does not meet a
        // half-written one.
        error = platform::RenameReplacing(temporary.c_str(), path.c_str());
        if (error == platform::FileError::NotAFile || error == platform::FileError::Exists ||
            (error == platform::FileError::AccessDenied &&
             !platform::QueryFile(path.c_str()).regular)) {
            // An empty folder in the entry's place is ours to clear; a full one is not.
            if (platform::RemoveEmptyFolder(path.c_str()) == platform::FileError::None) {
                error = platform::RenameReplacing(temporary.c_str(), path.c_str());
            }
        }
        // A failed rename leaves the temporary file behind, so it goes before any return, the Busy
        // one included. On Busy the reservation stays, because the entry does exist.
        if (error != platform::FileError::None) platform::RemoveFile(temporary.c_str());
        // Another game holds the entry mapped: it wrote the same bytes, and keeps it.
        if (error == platform::FileError::Busy) return {};
    }
    if (error != platform::FileError::None) {
        ForgetUse(cache, name, bytes);
        WriteFailed(cache, error);
        return Failed(platform::FileErrorText(error), cache.folder);
    }
    return {};
}

void PruneSongCache(SongCache& cache) {
    if (cache.folder.empty()) return;
    struct Entry {
        std::string name;
        std::uint64_t bytes = 0;
        std::int64_t modified = 0;
    };
    // The listing callback captures nothing and gets a single context pointer, so the cache and
    // the result list travel together.
    struct Listing {
        SongCache& cache;
        std::vector<Entry> entries;
    } listing{cache, {}};
    const auto collect = [](void* context, const char* rawName) {
        auto& into = *static_cast<Listing*>(context);
        const std::string_view name = rawName;
        // Finished entries and leftover temporaries both count toward the total and can both be
        // removed.
        if (!EndsWith(name, kEntrySuffix) && name.find(kTemporaryInfix) == std::string_view::npos) {
            return;
        }
        const std::string path = EntryPath(into.cache, name);
        const platform::FileFacts facts = platform::QueryFile(path.c_str());
        if (facts.error != platform::FileError::None || !facts.regular) return;
        if (!CarriesMagic(path.c_str())) return;
        into.entries.push_back({std::string(name), facts.size, facts.modifiedNanoseconds});
    };
    if (platform::ListDirectory(cache.folder.c_str(), collect, &listing) ==
        platform::ListingResult::NotListable) {
        return;
    }
    std::uint64_t total = 0;
    for (const Entry& entry : listing.entries) total += entry.bytes;
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    // Held through the removals, so that `used` cannot change between the test of a name and the
    // deletion of its file.
    const std::scoped_lock guard(cache.lock);
    for (const Entry& entry : listing.entries) {
        // Goes from oldest to newest and stops once the rest fits: with a bound of 100 and entries
        // of 50, 40 and 30, removing the first leaves 70. Entries in use are counted but skipped,
        // so the total may stay above the bound.
        if (total <= cache.maxBytes) break;
        if (cache.used.count(entry.name) != 0) continue;
        if (platform::RemoveFile(EntryPath(cache, entry.name).c_str()) ==
            platform::FileError::None) {
            // Only a file that is really gone lowers the total; after a failed removal the next
            // entry has to make the room.
            total -= entry.bytes;
        }
    }
}

void PrefetchCachedSong(const CachedSong& song) {
    platform::PrefetchMapped(song.samples.data(), song.samples.size());
}

// Unmapping comes first, as the reset drops the song's record of the mapping. The reset then
// leaves no span into memory that is gone; copies of the song or its samples made earlier must not
// be used any more.
void ReleaseCachedSong(CachedSong& song) {
    platform::UnmapFile(song.mapping);
    song = CachedSong{};
}

}  // namespace kestrune::music
