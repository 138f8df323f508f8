#include "music/SongLibrary.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console/ConsoleLine.h"
#include "music/CachedChunks.h"
#include "platform/System.h"
#include "state/SongTable.h"

namespace kestrune::music {

std::string_view FileNameOfPath(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view SongKeyFromFileName(std::string_view path) {
    const std::string_view fileName = FileNameOfPath(path);
    return fileName.substr(0, fileName.find('.'));
}

SongLimits SongLimitsOfOpenDevice() {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    SongLimits limits;
    if (Mix_QuerySpec(&frequency, &format, &channels) == 0 || frequency <= 0 || channels <= 0) {
        return limits;
    }
    limits.device = {static_cast<std::uint64_t>(frequency), static_cast<std::uint64_t>(channels),
                     static_cast<std::uint64_t>(SDL_AUDIO_BITSIZE(format) / 8), format};
    limits.maxChunkBytes = limits.device.frequency * limits.device.channels *
                           limits.device.bytesPerSample * kMaxSongSeconds;
    return limits;
}

std::string RefusalText(const SongDecode& decode, const SongLimits& limits) {
    if (decode) return "";
    const std::uint64_t bytesPerSecond =
        limits.device.frequency * limits.device.channels * limits.device.bytesPerSample;
    return DecodeFaultText(decode.error(), limits.maxChunkBytes, bytesPerSecond);
}

namespace {

std::atomic<std::uint64_t> songsDecoded{0};

}  // namespace

std::uint64_t SongsDecodedSoFar() {
    return songsDecoded.load(std::memory_order_relaxed);
}

LoadedSong LoadSongSamples(const std::string& path, const SongLimits& limits, SongCache* cache) {
    LoadedSong loaded;
    // A file without a key (it cannot be read) is decoded and not kept: the decode says why.
    std::optional<SongCacheKey> key;
    if (cache != nullptr && !cache->folder.empty() && limits.device.frequency != 0) {
        const CacheDeviceFormat device{static_cast<std::uint32_t>(limits.device.frequency),
                                       limits.device.sampleFormat,
                                       static_cast<std::uint16_t>(limits.device.channels)};
        if (Expected<SongCacheKey> keyed =
                SongCacheKeyOf(path.c_str(), device, cache->libraryVersions)) {
            key = *keyed;
            key->decodePath = cache->decodePath;
            // Any miss is decoded anew (and the entry written again).
            if (Expected<CachedSong, CacheMiss> found =
                    LookUpSong(*cache, *key, cache->checkSamples)) {
                loaded.cached = *found;
                return loaded;
            }
        }
    }
    songsDecoded.fetch_add(1, std::memory_order_relaxed);
    loaded.decoded = DecodeSongFile(path, limits);
    if (key && loaded.decoded) {
        const SongSamples& samples = loaded.decoded.value();
        // A song not kept is decoded again at the next start; a write failure is told once,
        // through the cache's onWriteFailure.
        (void)StoreSong(*cache, *key, {samples.Data(), samples.Bytes()},
                        samples.Bytes() / key->device.BytesPerFrame());
    }
    return loaded;
}

void EnterSong(const std::string& path, LoadedSong loaded, state::SongTable& table,
               const SongLoadCallbacks& callbacks) {
    // The chunk is made here, on the thread that owns the device.
    const bool mapped = loaded.cached.IsMapped();
    const SongDecode decode = mapped ? ChunkOfCachedSong(std::exchange(loaded.cached, CachedSong{}))
                              : loaded.decoded ? ChunkOfSamples(std::move(loaded.decoded).value())
                                               : Unexpected(loaded.decoded.error());
    const bool fromCache = mapped && decode;
    const std::string_view fileName = FileNameOfPath(path);
    if (!decode && callbacks.errorBox != nullptr) {
        // The name escaped as the console line shows it: the box may fall back to standard
        // error, where a control byte in a name would split the text or reach the terminal.
        const std::string text = "Cannot find song " +
                                 path.substr(0, path.size() - fileName.size()) +
                                 console::EscapedName(fileName);
        callbacks.errorBox(text.c_str());
    }
    const std::string_view key = SongKeyFromFileName(fileName);
    const bool entered = decode && table.TryAdd(key, *decode);
    if (callbacks.afterLoad != nullptr) {
        callbacks.afterLoad(callbacks.context,
                            SongEntryOutcome{path, fileName, key, decode, entered, fromCache});
    }
    // A later file with a key already taken never plays; its decoded audio goes at once.
    if (decode && !entered) FreeSongChunk(*decode);
}

void LoadSongInto(const std::string& path, state::SongTable& table, const SongLimits& limits,
                  const SongLoadCallbacks& callbacks) {
    // Announced before the load is tried, so an entry that then fails is seen too.
    if (callbacks.beforeLoad != nullptr) callbacks.beforeLoad(FileNameOfPath(path));
    EnterSong(path, LoadSongSamples(path, limits, nullptr), table, callbacks);
}

unsigned SongLoadWorkers(const SongLoadOptions& options, std::size_t entries) {
    unsigned workers = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
    workers = std::max(workers, 1U);
    return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(entries, 1)));
}

namespace {

struct Listing {
    const char* folder;
    std::vector<std::string> paths;
};

void CollectEntry(void* context, const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    auto& listing = *static_cast<Listing*>(context);
    std::string path = listing.folder;
    path += platform::PathSeparator();
    path += name;
    listing.paths.push_back(std::move(path));
}

// The decoded entries, each in its slot, handed from the workers to the thread that enters
// them in listing order. The workers take the next undecoded entry; nothing bounds how far
// they run ahead, as every song decoded is kept anyway (a refused one is freed at once).
class DecodeQueue {
public:
    DecodeQueue(const std::vector<std::string>& paths, const SongLimits& limits, SongCache* cache)
        : paths_(paths), limits_(limits), cache_(cache), slots_(paths.size()) {}

    void Work() {
        for (;;) {
            std::size_t index = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= paths_.size()) break;
                index = next_++;
            }
            LoadedSong loaded = LoadSongSamples(paths_[index], limits_, cache_);
            const std::lock_guard<std::mutex> lock(mutex_);
            slots_[index].emplace(std::move(loaded));
            done_.notify_all();
        }
        // SDL keeps its error text per thread, and frees it by itself only for its own.
        SDL_TLSCleanup();
    }

    // Entry `index`'s result once a worker has it; with no worker running, decoded here.
    LoadedSong Take(std::size_t index, bool workersRunning) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!workersRunning && !slots_[index] && next_ <= index) {
            next_ = std::max(next_, index + 1);
            lock.unlock();
            return LoadSongSamples(paths_[index], limits_, cache_);
        }
        done_.wait(lock, [&] { return slots_[index].has_value(); });
        LoadedSong loaded = std::move(*slots_[index]);
        slots_[index].reset();
        return loaded;
    }

private:
    const std::vector<std::string>& paths_;
    const SongLimits& limits_;
    SongCache* cache_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t next_ = 0;
    std::vector<std::optional<LoadedSong>> slots_;
};

}  // namespace

platform::ListingResult LoadSongFolder(const char* folder, state::SongTable& table,
                                       const SongLimits& limits, const SongLoadCallbacks& callbacks,
                                       const SongLoadOptions& options) {
    Listing listing{folder, {}};
    const platform::ListingResult result = platform::ListDirectory(folder, CollectEntry, &listing);
    if (listing.paths.empty()) return result;

    if (options.cache != nullptr && options.cache->libraryVersions.empty()) {
        options.cache->libraryVersions = DecodingLibraryVersions();
    }
    PrepareSongDecoding();
    DecodeQueue queue(listing.paths, limits, options.cache);
    std::vector<std::thread> workers;
    const unsigned wanted = SongLoadWorkers(options, listing.paths.size());
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back([&queue] { queue.Work(); });
        } catch (const std::system_error&) {
            break;  // the system gave no more threads: the ones started (or this one) do it
        }
    }
    for (std::size_t i = 0; i < listing.paths.size(); ++i) {
        const std::string& path = listing.paths[i];
        if (callbacks.beforeLoad != nullptr) callbacks.beforeLoad(FileNameOfPath(path));
        EnterSong(path, queue.Take(i, !workers.empty()), table, callbacks);
    }
    for (std::thread& worker : workers) worker.join();
    if (options.cache != nullptr) PruneSongCache(*options.cache);
    return result;
}

}  // namespace kestrune::music
