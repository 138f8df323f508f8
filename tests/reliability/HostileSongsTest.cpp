// The song library against whatever a player can leave in `Resources`: empty and cut-off
// files of every format, noise behind each extension, headers that lie about their size,
// folders, unreadable files, links that loop, pipes, very long and non-ASCII names, and
// hundreds of entries. Whatever it meets, every entry gets its console line and then
// either its error box or its table entry (never both, never neither), start-up finishes,
// memory grows only by what was decoded, no descriptor is left open and every chunk that
// is not entered is freed. What start-up must not pay for at all (a header stating more
// than the chunk limit, a folder, a pipe, a file of no format the module decodes) never
// reaches a decoder; a large file is no reason to refuse a song.

#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/ConsoleLine.h"
#include "music/SongDecode.h"
#include "music/SongLibrary.h"
#include "platform/User.h"
#include "state/MusicState.h"
#include "support/CaseName.h"
#include "support/FakeUser.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"

// The chunks, watched: every chunk the song library made that is not freed yet. Defined in
// this program, these two take the place of SDL_mixer's own for the song library, and hand
// each call on to them.
namespace {

struct ChunkWatch {
    std::set<const Mix_Chunk*> liveChunks;
};

ChunkWatch& Watch() {
    static ChunkWatch watch;
    return watch;
}

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" Mix_Chunk* Mix_QuickLoad_RAW(Uint8* mem, Uint32 len) {
    static const auto next = Next<Mix_Chunk* (*)(Uint8*, Uint32)>("Mix_QuickLoad_RAW");
    Mix_Chunk* chunk = next(mem, len);
    if (chunk != nullptr) Watch().liveChunks.insert(chunk);
    return chunk;
}

extern "C" void Mix_FreeChunk(Mix_Chunk* chunk) {
    static const auto next = Next<void (*)(Mix_Chunk*)>("Mix_FreeChunk");
    Watch().liveChunks.erase(chunk);
    next(chunk);
}

namespace kestrune::music {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

constexpr const char* kLinePrefix = "DYNAMIC MUSIC SONG LOADED - ";
constexpr const char* kBoxPrefix = "Cannot find song Resources/";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFFU);
    return bytes;
}

void PutLittleEndian32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
}

std::string LittleEndian(std::uint64_t value, int count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
    return bytes;
}

std::string BigEndian(std::uint64_t value, int count) {
    std::string bytes = LittleEndian(value, count);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// ----------------------------------------------------------------------------------------
// Headers written field by field
// ----------------------------------------------------------------------------------------

// A RIFF chunk (little-endian size) and an IFF one (big-endian), with the pad byte after
// an odd size.
std::string RiffChunk(const char* id, const std::string& body) {
    return id + LittleEndian(body.size(), 4) + body + std::string(body.size() % 2, '\0');
}
std::string IffChunk(const char* id, const std::string& body) {
    return id + BigEndian(body.size(), 4) + body + std::string(body.size() % 2, '\0');
}

struct WavFormat {
    std::uint16_t tag = 1;  // PCM
    std::uint16_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint16_t blockAlign = 2;
    std::uint16_t bits = 16;
    std::uint16_t samplesPerBlock = 0;  // ADPCM: the fmt chunk grows to 20 bytes
    std::uint16_t subFormat = 0;        // tag 0xFFFE: the fmt chunk grows to 40 bytes
};

std::string FmtChunk(const WavFormat& f) {
    std::string body = LittleEndian(f.tag, 2) + LittleEndian(f.channels, 2) +
                       LittleEndian(f.rate, 4) +
                       LittleEndian(std::uint64_t{f.rate} * f.blockAlign, 4) +
                       LittleEndian(f.blockAlign, 2) + LittleEndian(f.bits, 2);
    if (f.samplesPerBlock != 0) body += LittleEndian(2, 2) + LittleEndian(f.samplesPerBlock, 2);
    if (f.subFormat != 0) {
        // cbSize, valid bits, channel mask, then the sub-format GUID: its tag, then the
        // rest of tttt0000-0000-0010-8000-00AA00389B71.
        body += LittleEndian(22, 2) + LittleEndian(f.bits, 2) + LittleEndian(0, 4) +
                LittleEndian(f.subFormat, 2) +
                std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return RiffChunk("fmt ", body);
}

// "RIFF" size "WAVE", `chunks`, then the header of a data chunk stating `dataBytes`; the
// RIFF size counts them all as if present.
std::string WavHeaderAround(const std::string& chunks, std::uint32_t dataBytes) {
    const std::uint64_t riffSize = 4 + chunks.size() + 8 + dataBytes;
    return "RIFF" + LittleEndian(riffSize & 0xFFFFFFFFU, 4) + "WAVE" + chunks + "data" +
           LittleEndian(dataBytes, 4);
}
std::string WavHeader(const WavFormat& format, std::uint32_t dataBytes) {
    return WavHeaderAround(FmtChunk(format), dataBytes);
}

// The 80-bit IEEE extended form of a whole rate: exponent (bias 16383), then the mantissa
// with its integer bit on top.
std::string ExtendedRate(std::uint32_t rate) {
    int exponent = 0;
    while ((rate >> exponent) > 1) ++exponent;
    return BigEndian(16383 + exponent, 2) + BigEndian(std::uint64_t{rate} << (63 - exponent), 8);
}

std::string CommChunk(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits,
                      std::uint32_t rate) {
    return IffChunk("COMM", BigEndian(channels, 2) + BigEndian(frames, 4) + BigEndian(bits, 2) +
                                ExtendedRate(rate));
}

// "FORM" size "AIFF", `chunks`, then the header of an SSND chunk (block size 0) whose
// samples start `offset` bytes after it and come to `soundBytes`; the FORM size counts them
// as if present.
std::string AiffHeaderAround(const std::string& chunks, std::uint32_t soundBytes,
                             std::uint32_t offset = 0) {
    const std::uint64_t ssndSize = 8 + std::uint64_t{offset} + soundBytes;
    return "FORM" + BigEndian(4 + chunks.size() + 8 + ssndSize, 4) + "AIFF" + chunks + "SSND" +
           BigEndian(ssndSize, 4) + BigEndian(offset, 4) + BigEndian(0, 4);
}
std::string AiffHeader(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits,
                       std::uint32_t rate) {
    return AiffHeaderAround(CommChunk(channels, frames, bits, rate),
                            channels * frames * (bits / 8U));
}

// Half a second of a tone in each format the mixer decodes, made once per run: OGG and
// FLAC by sox, WAV in-process, MP3 as frames of silence (sox here cannot write MP3).
class Reference {
public:
    static const Reference& Get() {
        static const Reference reference;
        return reference;
    }
    const std::string& Bytes(const std::string& extension) const { return bytes_.at(extension); }
    std::vector<std::string> Extensions() const { return {"ogg", "flac", "mp3", "wav"}; }

private:
    Reference() {
        // Each test process makes its own: ctest runs several at once.
        std::random_device random;
        const fs::path folder =
            fs::temp_directory_path() / ("kestrune-hostile-reference-" + std::to_string(random()));
        fs::create_directories(folder);
        for (const char* extension : {"ogg", "flac"}) {
            const fs::path path = folder / (std::string("tone.") + extension);
            const std::string command =
                "sox -n -r 44100 -c 1 '" + path.string() + "' synth 0.5 sine 440 2>/dev/null";
            if (std::system(command.c_str()) != 0) {
                ADD_FAILURE() << "sox could not write " << path
                              << " (scripts/setup.sh installs it)";
            }
            bytes_[extension] = ReadFile(path);
        }
        testing::WriteWav(folder / "tone.wav", 22050);
        bytes_["wav"] = ReadFile(folder / "tone.wav");

        // FF FB 90 64: MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no CRC, no padding; a frame
        // is 144 * 128000 / 44100 = 417 bytes, and all-zero side information is silence.
        std::string frame(417, '\0');
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = '\x90';
        frame[3] = '\x64';
        std::string mp3;
        for (int i = 0; i < 20; ++i) mp3 += frame;
        bytes_["mp3"] = mp3;
        fs::remove_all(folder);
    }
    std::map<std::string, std::string> bytes_;
};

enum class Outcome {
    Entered,  // decodes: in the table under its key, no box
    Boxed,    // does not decode: its box, not in the table
    Refused,  // boxed, and never handed to the decoder
    Either,   // up to the decoder (a cut-off stream may still give some audio), never both
};

// What one load of `Resources` produced, entry by entry.
struct LoadReport {
    std::vector<std::string> lines;                    // file names from the console lines
    std::vector<std::string> boxes;                    // paths from the error boxes
    std::map<std::string, std::uint32_t> tableLength;  // key -> decoded bytes
    std::uint64_t decodedBytes = 0;
    std::int64_t peakGrowthBytes = 0;  // peak resident memory during the load, over the start
    bool finished = false;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    std::vector<std::string> decodedFiles;  // every file a decoder was given
    std::size_t chunksNotWatched = 0;       // in the table, but not from the watched decoder
    std::size_t chunksLeft = 0;             // decoded, neither entered nor freed
};

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the listing's own
}

std::int64_t ProcStatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::string(field).size())) * 1024;
    }
    return -1;
}

// Linux resets the peak resident size of a process when "5" is written to clear_refs.
void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether an entry got as far as a decoder: everything but what its opened handle, its
// first bytes or its header's stated length refuse.
bool ReachedADecoder(const SongDecode& decode) {
    if (decode) return true;
    switch (decode.error().fault) {
        case DecodeFault::NoDevice:
        case DecodeFault::Folder:
        case DecodeFault::PipeOrDevice:
        case DecodeFault::NotOpened:
        case DecodeFault::NotAFormat:
        case DecodeFault::StatedOverLimit:
            return false;
        default:
            return true;
    }
}

class HostileSongsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio_.IsOpen());
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        fs::create_directory("Resources");
    }
    void TearDown() override {
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        std::error_code ignored;
        fs::permissions("Resources", fs::perms::owner_all, fs::perm_options::add, ignored);
        // The folder is removed with the working folder, which needs to read what it holds.
        for (const auto& entry : fs::directory_iterator("Resources", ignored)) {
            if (entry.is_symlink(ignored)) continue;
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    // Loads `Resources` as LoadSongs does (its console line, its box, then the table is
    // published), on a thread of its own so a load that never returns fails the test
    // instead of hanging it; `unblock` is called then to let the stuck load go on.
    LoadReport Load(const std::function<void()>& unblock = {}) {
        return LoadBy(SongLimitsOfOpenDevice(), unblock);
    }
    LoadReport LoadWithin(const SongLimits& limits) { return LoadBy(limits, {}); }

    LoadReport LoadBy(const SongLimits& limits, const std::function<void()>& unblock) {
        LoadReport report;
        std::vector<std::string> decodedFiles;
        const std::set<const Mix_Chunk*> liveBefore = Watch().liveChunks;
        report.descriptorsBefore = OpenDescriptors();
        const std::int64_t residentBefore = ProcStatusBytes("VmRSS:");
        ResetPeakResident();
        CaptureStdout();
        std::future<void> loading = std::async(std::launch::async, [&limits, &decodedFiles] {
            const SongLoadCallbacks callbacks{
                [](std::string_view fileName) {
                    console::WriteEventLine("DYNAMIC MUSIC SONG LOADED - ", fileName);
                },
                platform::ShowErrorBox,
                [](void* context, const SongEntryOutcome& outcome) {
                    if (ReachedADecoder(outcome.decode)) {
                        std::error_code error;
                        static_cast<std::vector<std::string>*>(context)->push_back(
                            fs::weakly_canonical(fs::path(outcome.path), error).string());
                    }
                },
                &decodedFiles};
            LoadSongFolder(kSongFolder, musicState.songs, limits, callbacks);
            musicState.songs.Publish();
            // SDL keeps its error text per thread and frees it only for its own threads.
            SDL_TLSCleanup();
        });
        report.finished = loading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!report.finished && unblock) unblock();
        loading.wait();
        const std::string out = GetCapturedStdout();
        report.peakGrowthBytes = ProcStatusBytes("VmHWM:") - residentBefore;

        for (const std::string& line : SplitLines(out)) {
            EXPECT_EQ(line.rfind(kLinePrefix, 0), 0U) << "unexpected console line: " << line;
            report.lines.push_back(line.substr(std::string(kLinePrefix).size()));
        }
        for (const std::string& box : fake::ErrorBoxes()) {
            EXPECT_EQ(box.rfind(kBoxPrefix, 0), 0U) << "unexpected box: " << box;
            report.boxes.push_back(box.substr(std::string(kBoxPrefix).size()));
        }
        std::set<const Mix_Chunk*> left;
        for (const Mix_Chunk* chunk : Watch().liveChunks) {
            if (liveBefore.count(chunk) == 0) left.insert(chunk);
        }
        musicState.songs.ForEach([&](const state::SongEntry& entry) {
            report.tableLength[entry.first] = entry.second->alen;
            report.decodedBytes += entry.second->alen;
            report.chunksNotWatched += left.erase(entry.second) == 0 ? 1 : 0;
        });
        report.chunksLeft = left.size();
        report.decodedFiles = decodedFiles;
        report.descriptorsAfter = OpenDescriptors();
        return report;
    }

    testing::ScopedWorkingFolder folder_;
    testing::ScopedAudioDevice audio_;
};

// The common checks: one line per entry, and each entry boxed or entered as expected.
// `expected` maps each entry's name to its outcome and to the key it is entered under.
struct Expectation {
    Outcome outcome;
    std::string key;
};

bool Decoded(const LoadReport& report, const std::string& name) {
    std::error_code error;
    const fs::path file = fs::weakly_canonical(fs::path("Resources") / name, error);
    return std::count(report.decodedFiles.begin(), report.decodedFiles.end(), file.string()) > 0;
}

void ExpectEachEntryAccountedFor(const LoadReport& report,
                                 const std::map<std::string, Expectation>& expected) {
    ASSERT_TRUE(report.finished) << "start-up did not finish";
    EXPECT_EQ(report.descriptorsAfter, report.descriptorsBefore) << "descriptors left open";
    EXPECT_EQ(report.chunksLeft, 0U) << "decoded chunks neither entered nor freed";
    // The watch sees every chunk the library makes: nothing it enters came past it.
    EXPECT_EQ(report.chunksNotWatched, 0U);
    const std::multiset<std::string> lines(report.lines.begin(), report.lines.end());
    const std::multiset<std::string> boxes(report.boxes.begin(), report.boxes.end());
    std::set<std::string> expectedKeys;
    for (const auto& [name, expectation] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lines.count(name), 1U) << "its console line";
        const bool boxed = boxes.count(name) == 1;
        const bool entered = report.tableLength.count(expectation.key) == 1;
        EXPECT_LE(boxes.count(name), 1U);
        switch (expectation.outcome) {
            case Outcome::Entered:
                EXPECT_FALSE(boxed);
                EXPECT_TRUE(entered) << "key '" << expectation.key << "'";
                expectedKeys.insert(expectation.key);
                break;
            case Outcome::Boxed:
                EXPECT_TRUE(boxed);
                EXPECT_FALSE(entered) << "key '" << expectation.key << "'";
                break;
            case Outcome::Refused:
                EXPECT_TRUE(boxed);
                EXPECT_FALSE(entered) << "key '" << expectation.key << "'";
                EXPECT_FALSE(Decoded(report, name)) << "handed to a decoder";
                break;
            case Outcome::Either:
                EXPECT_NE(boxed, entered) << "box and entry are exclusive";
                if (entered) expectedKeys.insert(expectation.key);
                break;
        }
    }
    EXPECT_EQ(report.lines.size(), expected.size());
    std::set<std::string> keys;
    for (const auto& [key, length] : report.tableLength) keys.insert(key);
    EXPECT_EQ(keys, expectedKeys) << "the table holds exactly the entries that decode";
}

// Peak memory during the load may exceed what the table keeps by the decoders' working
// buffers (a decoded chunk briefly exists twice while it is converted), never by what a
// file merely claims.
void ExpectMemoryBoundedByDecoded(const LoadReport& report) {
    // AddressSanitizer writes shadow for every allocation, so an allocation a decoder asks
    // for but never touches (a WAV header claiming 4 GiB) shows as resident there alone.
    if (kUnderAddressSanitizer) return;
    constexpr std::int64_t kWorkingSlack = 96LL << 20;
    EXPECT_LE(report.peakGrowthBytes,
              3 * static_cast<std::int64_t>(report.decodedBytes) + kWorkingSlack)
        << "decoded " << report.decodedBytes << " bytes";
}

// ----------------------------------------------------------------------------------------
// One kind of entry at a time
// ----------------------------------------------------------------------------------------

bool RunningAsRoot() {
    return ProcStatusBytes("Uid:") == 0;
}

struct EntryCase {
    const char* name;
    // Makes the entries inside `Resources` and says what each must give.
    std::function<std::map<std::string, Expectation>(const fs::path& resources)> make;
};

std::map<std::string, Expectation> OneFile(const fs::path& resources, const std::string& fileName,
                                           const std::string& bytes, Outcome outcome) {
    WriteFile(resources / fileName, bytes);
    return {{fileName, {outcome, std::string(SongKeyFromFileName(fileName))}}};
}

std::string WavClaimingGigabytes() {
    std::string wav = Reference::Get().Bytes("wav").substr(0, 44 + 1000);
    PutLittleEndian32(wav, 4, 0xFFFFFFF8U);   // RIFF size
    PutLittleEndian32(wav, 40, 0xFFFFFFF0U);  // data size: 4 GiB of samples, 1000 bytes present
    return wav;
}

std::string FlacClaimingGigabytes() {
    // STREAMINFO starts at byte 8 (after "fLaC" and its block header); its bytes 10 to 17
    // hold rate (20 bits), channels (3), bits per sample (5) and the sample count (36):
    // all ones in the count claims 2^36 samples.
    std::string flac = Reference::Get().Bytes("flac");
    flac[8 + 13] = static_cast<char>(static_cast<unsigned char>(flac[8 + 13]) | 0x0FU);
    for (int i = 14; i < 18; ++i) flac[8 + i] = '\xFF';
    return flac;
}

const EntryCase kEntryCases[] = {
    {"EmptyFiles",
     [](const fs::path& r) {
         std::map<std::string, Expectation> all;
         for (const char* name :
              {"Empty.ogg", "Empty2.wav", "Empty3.flac", "Empty4.mp3", "Empty5"}) {
             all.merge(OneFile(r, name, "", Outcome::Boxed));
         }
         return all;
     }},
    {"NoiseBehindEachExtension",
     [](const fs::path& r) {
         std::map<std::string, Expectation> all;
         unsigned seed = 1;
         for (const char* name :
              {"Noise.ogg", "Noise1.wav", "Noise2.flac", "Noise3.mp3", "Noise4.mid", "Noise5.mod",
               "Noise6.opus", "Noise7.voc", "Noise8.aiff", "Noise9.txt"}) {
             all.merge(OneFile(r, name, RandomBytes(8192, seed++), Outcome::Boxed));
         }
         return all;
     }},
    {"NoiseBehindEachMagic",
     [](const fs::path& r) {
         std::map<std::string, Expectation> all;
         const std::pair<const char*, const char*> magics[] = {
             {"Riff.wav", "RIFF\xFF\xFF\xFF\xFFWAVE"},
             {"Oggs.ogg", "OggS"},
             {"Flac.flac", "fLaC"},
             {"Id3.mp3", "ID3"},
             {"Form.aiff",
              "FORM\x00\x00\x10\x00"
              "AIFF"}};
         unsigned seed = 100;
         for (const auto& [name, magic] : magics) {
             all.merge(
                 OneFile(r, name, std::string(magic) + RandomBytes(8192, seed++), Outcome::Boxed));
         }
         return all;
     }},
    {"HeadersClaimingGigabytes",
     [](const fs::path& r) {
         std::map<std::string, Expectation> all;
         all.merge(OneFile(r, "BigWav.wav", WavClaimingGigabytes(), Outcome::Either));
         all.merge(OneFile(r, "BigFlac.flac", FlacClaimingGigabytes(), Outcome::Either));
         return all;
     }},
    {"LargeFilesAreSongsAllTheSame",
     [](const fs::path& r) {
         // Songs made large by a sparse tail after their samples: a file's size is no reason
         // to refuse it, and only its samples are read. Behind a link, the same.
         const auto sparseSong = [](const fs::path& path, std::uint64_t size) {
             testing::WriteWav(path, 441);
             fs::resize_file(path, size);
         };
         constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
         sparseSong(r / "Over.wav", kGiB + 1);
         sparseSong("Outside.wav", 3 * kGiB);
         fs::create_symlink(fs::absolute("Outside.wav"), r / "LinkedOver.wav");
         sparseSong(r / "AtTheOldLimit.wav", kGiB);
         return std::map<std::string, Expectation>{
             {"Over.wav", {Outcome::Entered, "Over"}},
             {"LinkedOver.wav", {Outcome::Entered, "LinkedOver"}},
             {"AtTheOldLimit.wav", {Outcome::Entered, "AtTheOldLimit"}}};
     }},
    {"HeadersStatingMoreThanTheLimit",
     [](const fs::path& r) {
         // 24 KB at 1 Hz is 24,000 s, over three hours once resampled to the device.
         WriteFile(r / "OneHertz.wav", WavHeader({.rate = 1}, 24000) + std::string(24000, '\x10'));
         // A gigabyte of samples at the device's own rate (3.15 hours), most of them a sparse
         // tail.
         WriteFile(r / "SparseTail.wav",
                   WavHeader(WavFormat{}, 1'000'000'000) + std::string(1000, '\x10'));
         fs::resize_file(r / "SparseTail.wav", 44 + 1'000'000'000);
         WriteFile(r / "TwoHertz.aiff", AiffHeader(1, 24000, 16, 2) + std::string(48000, '\x10'));
         // COMM counts a second of samples, the file holds 1000 bytes of them: what is there
         // decodes.
         WriteFile(r / "CutShort.aiff",
                   AiffHeader(1, 44100, 16, 44100) + std::string(1000, '\x10'));
         WriteFile(r / "Short.aiff", AiffHeader(1, 441, 16, 22050) + std::string(882, '\x10'));
         return std::map<std::string, Expectation>{
             {"OneHertz.wav", {Outcome::Refused, "OneHertz"}},
             {"SparseTail.wav", {Outcome::Refused, "SparseTail"}},
             {"TwoHertz.aiff", {Outcome::Refused, "TwoHertz"}},
             {"CutShort.aiff", {Outcome::Entered, "CutShort"}},
             {"Short.aiff", {Outcome::Entered, "Short"}}};
     }},
    {"Folders",
     [](const fs::path& r) {
         fs::create_directory(r / "Folder");
         fs::create_directory(r / "Stage9.ogg");
         testing::WriteWav(r / "Stage9.ogg" / "Inner.wav", 441);
         return std::map<std::string, Expectation>{{"Folder", {Outcome::Boxed, "Folder"}},
                                                   {"Stage9.ogg", {Outcome::Boxed, "Stage9"}}};
     }},
    {"UnreadableFile",
     [](const fs::path& r) {
         testing::WriteWav(r / "Locked.wav", 441);
         fs::permissions(r / "Locked.wav", fs::perms::none);
         // Root reads a file whatever its permission bits: then it decodes.
         const bool readable = std::ifstream(r / "Locked.wav").is_open();
         EXPECT_EQ(readable, RunningAsRoot());
         return std::map<std::string, Expectation>{
             {"Locked.wav", {readable ? Outcome::Entered : Outcome::Boxed, "Locked"}}};
     }},
    {"SymbolicLinks",
     [](const fs::path& r) {
         fs::create_symlink("LoopB.ogg", r / "LoopA.ogg");
         fs::create_symlink("LoopA.ogg", r / "LoopB.ogg");
         fs::create_symlink("Gone.wav", r / "Dangling.wav");
         fs::create_symlink("Self.wav", r / "Self.wav");
         testing::WriteWav("Outside.wav", 441);
         fs::create_symlink(fs::absolute("Outside.wav"), r / "Linked.wav");
         return std::map<std::string, Expectation>{{"LoopA.ogg", {Outcome::Boxed, "LoopA"}},
                                                   {"LoopB.ogg", {Outcome::Boxed, "LoopB"}},
                                                   {"Dangling.wav", {Outcome::Boxed, "Dangling"}},
                                                   {"Self.wav", {Outcome::Boxed, "Self"}},
                                                   {"Linked.wav", {Outcome::Entered, "Linked"}}};
     }},
    {"DevicesBehindLinks",
     [](const fs::path& r) {
         // A device never ends (zero, urandom) or waits for input (tty): none is a song.
         fs::create_symlink("/dev/zero", r / "Zero.wav");
         fs::create_symlink("/dev/urandom", r / "Random.ogg");
         fs::create_symlink("/dev/null", r / "Null.mp3");
         return std::map<std::string, Expectation>{{"Zero.wav", {Outcome::Boxed, "Zero"}},
                                                   {"Random.ogg", {Outcome::Boxed, "Random"}},
                                                   {"Null.mp3", {Outcome::Boxed, "Null"}}};
     }},
    {"LongAndForeignNames",
     [](const fs::path& r) {
         const std::string longKey(251, 'L');  // 255 bytes with ".wav", the longest name
         const std::string names[] = {
             longKey + ".wav",
             "B\xC3\xBChne.wav",                                      // Bühne
             "\xE3\x82\xB9\xE3\x83\x86\xE3\x83\xBC\xE3\x82\xB8.ogg",  // ステージ
             "\xF0\x9F\x8E\xB5.flac",                                 // 🎵
             "\xFF\xFE not UTF-8.wav",
             "With spaces and 'quotes'.wav",
             "Back\\slash.wav"};
         std::map<std::string, Expectation> all;
         for (const std::string& name : names) {
             const std::string extension = name.substr(name.rfind('.') + 1);
             WriteFile(r / name, Reference::Get().Bytes(extension));
             // A backslash separates too: the line and the key use what follows it.
             const std::string shown(FileNameOfPath(name));
             all[shown] = {Outcome::Entered, std::string(SongKeyFromFileName(shown))};
         }
         return all;
     }},
};

class HostileEntryTest : public HostileSongsTest,
                         public ::testing::WithParamInterface<EntryCase> {};

TEST_P(HostileEntryTest, EachEntryGetsItsLineAndItsBoxOrItsEntry) {
    const std::map<std::string, Expectation> expected = GetParam().make("Resources");
    const LoadReport report = Load();
    ExpectEachEntryAccountedFor(report, expected);
    ExpectMemoryBoundedByDecoded(report);
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileEntryTest, ::testing::ValuesIn(kEntryCases),
                         testing::CaseName{});

TEST_F(HostileSongsTest, AHeaderClaimingGigabytesDecodesOnlyWhatIsThere) {
    WriteFile("Resources/BigWav.wav", WavClaimingGigabytes());
    const LoadReport report = Load();
    ASSERT_TRUE(report.finished);
    // 1000 bytes of samples are present, in the device's own format.
    if (report.tableLength.count("BigWav") == 1) {
        EXPECT_LE(report.tableLength.at("BigWav"), 1000U);
    }
    if (!kUnderAddressSanitizer) {
        EXPECT_LE(report.peakGrowthBytes, 96LL << 20);
    }
}

// A chunk over the limit is refused and freed at once; one at the limit is entered. The
// limit is each song's own decoded size, given to the loading. A file that states its
// length at the device's rate states exactly that size, and is refused before decoding;
// the others stop as they decode past it.
TEST_F(HostileSongsTest, AChunkOverTheLimitIsRefusedAndFreed) {
    struct Song {
        std::string name;
        std::string bytes;
        Outcome overTheLimit;
    };
    std::vector<Song> songs;
    // Every reference file states its length but the MP3 (no encoder's tag): those are
    // refused from it; the MP3 stops as it decodes past the limit.
    for (const std::string& extension : Reference::Get().Extensions()) {
        songs.push_back({"Tone." + extension, Reference::Get().Bytes(extension),
                         extension == "mp3" ? Outcome::Boxed : Outcome::Refused});
    }
    const auto samples = [](std::size_t size) { return RandomBytes(size, 99); };
    const WavFormat ima{
        .tag = 0x11, .rate = 22050, .blockAlign = 256, .bits = 4, .samplesPerBlock = 505};
    const std::pair<const char*, std::string> stated[] = {
        {"Stereo8Bit22050.wav",
         WavHeader({.channels = 2, .rate = 22050, .blockAlign = 2, .bits = 8}, 2000) +
             samples(2000)},
        {"Float48000.wav", WavHeader({.tag = 3, .rate = 48000, .blockAlign = 4, .bits = 32}, 4000) +
                               std::string(4000, '\0')},
        {"Rate11111.wav", WavHeader({.rate = 11111}, 2000) + samples(2000)},
        {"ImaAdpcm.wav", WavHeader(ima, 2560) + samples(2560)},
        {"Mono16Bit8000.aiff", AiffHeader(1, 1000, 16, 8000) + samples(2000)},
    };
    // Resampled, a song may come out a frame or two from what its header states: those
    // decode, and stop at the limit.
    for (const auto& [name, bytes] : stated) songs.push_back({name, bytes, Outcome::Boxed});

    for (const Song& song : songs) {
        SCOPED_TRACE(song.name);
        const fs::path path = fs::path("Resources") / song.name;
        const std::string key(SongKeyFromFileName(song.name));
        WriteFile(path, song.bytes);
        const LoadReport whole = Load();
        ASSERT_EQ(whole.tableLength.count(key), 1U);
        testing::ResetMusicState();

        SongLimits limits = SongLimitsOfOpenDevice();
        limits.maxChunkBytes = whole.tableLength.at(key);
        ExpectEachEntryAccountedFor(LoadWithin(limits), {{song.name, {Outcome::Entered, key}}});
        testing::ResetMusicState();

        limits.maxChunkBytes -= 1;
        ExpectEachEntryAccountedFor(LoadWithin(limits), {{song.name, {song.overTheLimit, key}}});
        testing::ResetMusicState();
        fake::ErrorBoxes().clear();
        fs::remove(path);
    }
}

// A named pipe opens only when a writer comes: a decoder that opened it would wait for
// ever, and start-up with it.
TEST_F(HostileSongsTest, ANamedPipeDoesNotHoldUpStartUp) {
    ASSERT_EQ(std::system("mkfifo Resources/Pipe.ogg"), 0);
    testing::WriteWav("Resources/Stage1.wav", 441);
    const LoadReport report = Load([] {
        // Let the stuck open return: a writer comes and goes at once.
        std::ofstream("Resources/Pipe.ogg").close();
    });
    ExpectEachEntryAccountedFor(report, {{"Pipe.ogg", {Outcome::Boxed, "Pipe"}},
                                         {"Stage1.wav", {Outcome::Entered, "Stage1"}}});
}

// ----------------------------------------------------------------------------------------
// What a header leads to: the decoded size, or the refusal, file by file
// ----------------------------------------------------------------------------------------

constexpr DeviceFormat kModuleDevice{44100, 1, 2, AUDIO_S16LSB};  // as Init opens it
constexpr DeviceFormat kLargeFloatDevice{192000, 8, 4, AUDIO_F32LSB};

struct ClaimCase {
    const char* name;
    std::string head;        // the file's first bytes
    std::uint64_t fileSize;  // the whole file's size: zeros after the head (a sparse tail)
    std::uint64_t minBytes;  // the chunk's size, at least and at most; 0: refused
    std::uint64_t maxBytes;
    DecodeFault fault;  // when refused
    DeviceFormat device = kModuleDevice;
    std::uint64_t limitBytes = 0;  // 0: three hours in the device's format
};

// A head followed by `samples` bytes of samples in the file.
ClaimCase Row(const char* name, const std::string& head, std::uint64_t samples,
              std::uint64_t chunkBytes, DeviceFormat device = kModuleDevice) {
    return {name,  head, head.size() + samples, chunkBytes, chunkBytes, DecodeFault::NoAudio,
            device};
}
ClaimCase Refused(const char* name, const std::string& head, std::uint64_t samples,
                  DecodeFault fault, DeviceFormat device = kModuleDevice,
                  std::uint64_t limitBytes = 0) {
    return {name, head, head.size() + samples, 0, 0, fault, device, limitBytes};
}

const std::string kPcmHead = WavHeader(WavFormat{}, 882);  // 441 frames, 16-bit mono 44.1 kHz
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

const ClaimCase kClaimCases[] = {
    Row("Pcm16Mono", kPcmHead, 882, 882),
    // 1000 frames of 8-bit stereo at half the rate: twice the frames, mono 16-bit.
    Row("Pcm8StereoHalfRate",
        WavHeader({.channels = 2, .rate = 22050, .blockAlign = 2, .bits = 8}, 2000), 2000, 4000),
    Refused("OneHertz", WavHeader({.rate = 1}, 12000), 12000, DecodeFault::StatedOverLimit,
            kModuleDevice, kMiB),
    Row("DataLongerThanTheFile", WavHeader(WavFormat{}, 0xFFFFFFF0U), 1000, 1000),
    // The samples present count, sparse or not.
    Refused("DataOverASparseTail", WavHeader(WavFormat{}, 400'000'000), 400'000'000,
            DecodeFault::StatedOverLimit, kModuleDevice, kMiB),
    Row("OddChunkBeforeFmt", WavHeaderAround(RiffChunk("LIST", "abc") + FmtChunk({}), 882), 882,
        882),
    // 70 KB of other chunks before the samples, and 65 empty ones: stepped over.
    Row("SamplesAfter70KBOfChunks",
        WavHeaderAround(RiffChunk("LIST", std::string(70'000, 'x')) + FmtChunk({}), 882), 882, 882),
    Row(
        "SamplesAfter65EmptyChunks",
        [] {
            std::string chunks = FmtChunk({});
            for (int i = 0; i < 65; ++i) chunks += RiffChunk("junk", "");
            return WavHeaderAround(chunks, 882);
        }(),
        882, 882),
    Row("ExtensiblePcm", WavHeader({.tag = 0xFFFE, .subFormat = 1}, 882), 882, 882),
    Refused("ExtensibleMpeg", WavHeader({.tag = 0xFFFE, .subFormat = 0x55}, 882), 882,
            DecodeFault::Unsupported),
    // Ten whole blocks of 505 frames and a cut-off eleventh, at half the rate: the cut-off
    // block adds a few frames or none.
    {"ImaAdpcm",
     WavHeader({.tag = 0x11, .rate = 22050, .blockAlign = 256, .bits = 4, .samplesPerBlock = 505},
               2660) +
         std::string(2660, '\x11'),
     0, 10 * 505 * 2 * 2, 11 * 505 * 2 * 2, DecodeFault::NoAudio},
    Refused("Mpeg", WavHeader({.tag = 0x55}, 882), 882, DecodeFault::Unsupported),
    Refused("DataBeforeFmt",
            "RIFF" + LittleEndian(4 + 8 + 24, 4) + "WAVE" + RiffChunk("data", "") + FmtChunk({}), 0,
            DecodeFault::Damaged),
    Refused("HeadEndsInsideFmt", kPcmHead.substr(0, 30), 896, DecodeFault::Damaged),
    Refused("NoRate", WavHeader({.rate = 0}, 882), 882, DecodeFault::Damaged),
    Refused("NoChannels", WavHeader({.channels = 0}, 882), 882, DecodeFault::Damaged),
    Refused("NoBlockAlign", WavHeader({.blockAlign = 0}, 882), 882, DecodeFault::Damaged),
    // 441 frames at 44.1 kHz are 480 at 48 kHz, of 2 channels of 4 bytes.
    Row("StereoFloatDevice", kPcmHead, 882, 480 * 8, {48000, 2, 4, AUDIO_F32LSB}),
    // 2^32 - 1 one-byte ADPCM blocks of 65535 frames each, on a 192 kHz device of 8 channels
    // of 4 bytes. At 1 Hz the chunk itself does not fit in 64 bits; at 2^31 - 1 Hz only the
    // frames times the device's rate do not. Neither wraps round to a small size.
    Refused(
        "SaturatesInsteadOfWrapping",
        WavHeader({.tag = 0x11, .rate = 1, .blockAlign = 1, .bits = 4, .samplesPerBlock = 65535},
                  0xFFFFFFFFU),
        0xFFFFFFFFU, DecodeFault::StatedOverLimit, kLargeFloatDevice),
    Refused(
        "ResamplesWithoutOverflow",
        WavHeader(
            {.tag = 0x11, .rate = 0x7FFFFFFF, .blockAlign = 1, .bits = 4, .samplesPerBlock = 65535},
            0x7FFFFFFFU),
        0x7FFFFFFFU, DecodeFault::StatedOverLimit, kLargeFloatDevice),

    Row("Aiff16Mono", AiffHeader(1, 441, 16, 44100), 882, 882),
    Refused("AiffTwoHertz", AiffHeader(1, 12000, 16, 2), 24000, DecodeFault::StatedOverLimit,
            kModuleDevice, kMiB),
    // COMM counts a second, the file holds 500 frames: those decode.
    Row("AiffCutShort", AiffHeader(1, 44100, 16, 44100), 1000, 1000),
    // The samples start 4 bytes into the SSND chunk: 882 bytes after its header hold 878.
    Row("AiffSsndOffset", AiffHeaderAround(CommChunk(1, 441, 16, 44100), 882, 4), 886, 882),
    Row("AiffSsndOffsetCutsShort", AiffHeaderAround(CommChunk(1, 441, 16, 44100), 882, 4), 882,
        878),
    Refused("AiffNoFrames", AiffHeader(1, 0, 16, 44100), 0, DecodeFault::NoAudio),
    Refused("AiffWithoutSsnd",
            "FORM" + BigEndian(4 + 26, 4) + "AIFF" + CommChunk(1, 441, 16, 44100), 0,
            DecodeFault::Damaged),
    Refused("AiffOneHertz", AiffHeader(1, 441, 16, 1), 882, DecodeFault::StatedOverLimit,
            kModuleDevice, kMiB),
    Refused("Aiff24Bit", AiffHeader(1, 441, 24, 44100), 1323, DecodeFault::Unsupported),
    Refused("Aifc", "FORM" + BigEndian(4 + 26, 4) + "AIFC" + CommChunk(1, 441, 16, 44100), 0,
            DecodeFault::NotAFormat),

    Refused("Ogg", "OggS" + std::string(60, '\0'), 0, DecodeFault::NotAFormat),
    Refused("Empty", "", 0, DecodeFault::NotAFormat),
    Refused("RiffCutOff", "RIFF" + LittleEndian(36, 4), 0, DecodeFault::NotAFormat),
    // A format SDL_mixer would read and lose memory on, refused from its first bytes.
    Refused("Voc", "Creative Voice File\x1A" + std::string(100, '\0'), 0, DecodeFault::NotAFormat),
};

class HeaderClaimTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(HeaderClaimTest, DecodesToWhatIsThereOrRefusesFromTheHeader) {
    const ClaimCase& row = GetParam();
    testing::ScopedWorkingFolder folder;
    WriteFile("song", row.head);
    if (row.fileSize > row.head.size()) fs::resize_file("song", row.fileSize);
    DecodeLimits limits{row.device, row.limitBytes};
    if (limits.maxChunkBytes == 0) {
        limits.maxChunkBytes = row.device.frequency * row.device.channels *
                               row.device.bytesPerSample * kMaxSongSeconds;
    }
    const Expected<SongSamples, DecodeError> decoded = DecodeSongFile("song", limits);
    if (row.maxBytes == 0) {
        ASSERT_FALSE(decoded.has_value()) << decoded->Bytes() << " bytes";
        EXPECT_EQ(decoded.error().fault, row.fault) << decoded.error().detail;
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << DecodeFaultText(decoded.error(), limits.maxChunkBytes, 1);
    EXPECT_GE(decoded->Bytes(), row.minBytes);
    EXPECT_LE(decoded->Bytes(), row.maxBytes);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderClaimTest, ::testing::ValuesIn(kClaimCases),
                         testing::CaseName{});

// ----------------------------------------------------------------------------------------
// Every format cut off at many lengths, all in one folder
// ----------------------------------------------------------------------------------------

std::vector<std::size_t> CutLengths(std::size_t whole) {
    std::set<std::size_t> lengths;
    for (std::size_t n = 0; n <= 64 && n < whole; ++n) lengths.insert(n);
    for (std::size_t n = 65; n < whole; n = n * 5 / 4 + 7) lengths.insert(n);
    lengths.insert(whole / 2);
    lengths.insert(whole - 1);
    lengths.insert(whole);
    return {lengths.begin(), lengths.end()};
}

TEST_F(HostileSongsTest, CutOffFilesOfEveryFormatDecodeToAtMostTheWhole) {
    std::map<std::string, Expectation> expected;
    std::map<std::string, std::size_t> wholeLengthOfKey;
    for (const std::string& extension : Reference::Get().Extensions()) {
        const std::string& whole = Reference::Get().Bytes(extension);
        for (const std::size_t length : CutLengths(whole.size())) {
            const std::string key = extension + "-" + std::to_string(length);
            const std::string name = key + "." + extension;
            WriteFile(fs::path("Resources") / name, whole.substr(0, length));
            // Too short for any format's magic: never a song. The whole file always is.
            const Outcome outcome = length < 4               ? Outcome::Boxed
                                    : length == whole.size() ? Outcome::Entered
                                                             : Outcome::Either;
            expected[name] = {outcome, key};
            wholeLengthOfKey[key] = whole.size();
        }
    }

    const LoadReport report = Load();
    ExpectEachEntryAccountedFor(report, expected);
    ExpectMemoryBoundedByDecoded(report);

    // A cut-off file never yields more audio than the whole one.
    std::map<std::string, std::uint32_t> wholeDecoded;
    for (const std::string& extension : Reference::Get().Extensions()) {
        const std::string key =
            extension + "-" + std::to_string(Reference::Get().Bytes(extension).size());
        ASSERT_EQ(report.tableLength.count(key), 1U) << key;
        wholeDecoded[extension] = report.tableLength.at(key);
        EXPECT_GT(wholeDecoded[extension], 0U) << key;
    }
    for (const auto& [key, length] : report.tableLength) {
        const std::string extension = key.substr(0, key.find('-'));
        EXPECT_LE(length, wholeDecoded[extension]) << key;
    }
}

// ----------------------------------------------------------------------------------------
// Hundreds of entries
// ----------------------------------------------------------------------------------------

TEST_F(HostileSongsTest, HundredsOfEntriesAreEachAccountedFor) {
    constexpr int kSongs = 250;
    constexpr int kJunk = 250;
    std::map<std::string, Expectation> expected;
    for (int i = 0; i < kSongs; ++i) {
        const std::string key = "Song" + std::to_string(i);
        testing::WriteWav(fs::path("Resources") / (key + ".wav"), 441 + i);
        expected[key + ".wav"] = {Outcome::Entered, key};
    }
    for (int i = 0; i < kJunk; ++i) {
        const std::string key = "Junk" + std::to_string(i);
        WriteFile(fs::path("Resources") / (key + ".ogg"),
                  RandomBytes(static_cast<std::size_t>(i) * 7, 7000U + i));
        expected[key + ".ogg"] = {Outcome::Boxed, key};
    }

    const LoadReport report = Load();
    ExpectEachEntryAccountedFor(report, expected);
    ExpectMemoryBoundedByDecoded(report);
    EXPECT_EQ(report.boxes.size(), static_cast<std::size_t>(kJunk));
    EXPECT_EQ(musicState.songs.Size(), static_cast<std::size_t>(kSongs));
    for (int i = 0; i < kSongs; ++i) {
        const std::string key = "Song" + std::to_string(i);
        ASSERT_EQ(report.tableLength.count(key), 1U) << key;
        EXPECT_EQ(report.tableLength.at(key), static_cast<std::uint32_t>((441 + i) * 2)) << key;
    }
}

}  // namespace
}  // namespace kestrune::music
