#include "music/SongLibrary.h"

#include <SDL_mixer.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "lifecycle/MusicState.h"
#include "music/EventLine.h"
#include "platform/Platform.h"

namespace kestrune::music {

std::string_view FileNameOfPath(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view SongKeyFromFileName(std::string_view path) {
    const std::string_view fileName = FileNameOfPath(path);
    return fileName.substr(0, fileName.find('.'));
}

namespace {

// A pipe, socket or device (itself or behind a link) is no song, and the decoder must not
// open it: opening a pipe waits for a writer that never comes, and a device such as
// /dev/zero is read into memory without end. Start-up would never finish.
bool IsPipeOrDevice(const std::string& path) {
    // The path is UTF-8 on every system; as char8_t it converts the same way everywhere.
    const std::filesystem::path entry(std::u8string(path.begin(), path.end()));
    std::error_code error;
    switch (std::filesystem::status(entry, error).type()) {
        case std::filesystem::file_type::fifo:
        case std::filesystem::file_type::socket:
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return true;
        default:
            return false;  // files, folders, and what cannot be looked at fail in the decoder
    }
}

// Mix_LoadWAV, with the file closed here on every path: asked to close it itself, SDL_mixer
// 2.6 forgets to on some failures (a file of 4 to 11 bytes), and each such entry leaked it.
Mix_Chunk* DecodeWhole(const std::string& path) {
    SDL_RWops* file = SDL_RWFromFile(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    Mix_Chunk* chunk = Mix_LoadWAV_RW(file, 0);
    SDL_RWclose(file);
    return chunk;
}

}  // namespace

void LoadSong(const std::string& path) {
    const std::string_view fileName = FileNameOfPath(path);
    // Written before the load is tried, so an entry that then fails is seen too.
    WriteEventLine("DYNAMIC MUSIC SONG LOADED - ", fileName);

    Mix_Chunk* chunk = IsPipeOrDevice(path) ? nullptr : DecodeWhole(path);
    if (chunk == nullptr) {
        const std::string text = "Cannot find song " + path;
        platform::ShowErrorBox(text.c_str());
        return;
    }
    // A later file with a key already taken never plays; its decoded audio goes at once.
    if (!musicState.songs.TryAdd(SongKeyFromFileName(fileName), chunk)) Mix_FreeChunk(chunk);
}

namespace {

void LoadEntry(void* /*context*/, const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    std::string path = kSongFolder;
    path += platform::PathSeparator();
    path += name;
    LoadSong(path);
}

}  // namespace

void LoadSongs() {
    switch (platform::ListDirectory(kSongFolder, LoadEntry, nullptr)) {
        case platform::ListingResult::Complete:
            break;
        case platform::ListingResult::NotListable:
            WriteEventLine("DYNAMIC MUSIC FOLDER NOT FOUND - ", kSongFolder);
            break;
        case platform::ListingResult::FailedPartWay:
            // The songs entered so far stay; the player should still learn that some
            // entries were never seen.
            WriteEventLine("DYNAMIC MUSIC FOLDER LISTING FAILED - ", kSongFolder);
            break;
    }
    musicState.songs.Publish();
}

}  // namespace kestrune::music
