// The whole-module scan over 256 MiB images, against two baselines measured in the same
// run: the plain byte loop (what the scan was) and a read-only pass over the same bytes
// (the most any scan can reach). The same over 1 MiB (the first MiB of each image, which
// stays in the cache between iterations), where the levels differ most.
//
// Names: scan/<image>/<pattern>/<absent|end>/<searcher> and read/<image> for 256 MiB,
// scan1m/... and read1m/<image> for 1 MiB; searcher: fast (the level FindFirstMatch
// chooses), sse2, avx2, avx512, plain. Over 256 MiB, fast and avx512 also report
// ceiling_share: their speed over a read pass made right after each scan.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Median.h"
#include "host/PatternSearch.h"
#include "host/PatternSearchByteFrequency.h"
#include "host/PatternSearchLevels.h"

namespace kestrune::bench {
namespace {

using host::kNoMatch;

constexpr std::size_t kImageBytes = std::size_t{256} << 20;
constexpr std::size_t kCachedImageBytes = std::size_t{1} << 20;
constexpr std::uint64_t kSeed = 0x4b657374'72756e65;  // fixed: every run scans the same bytes
// "Present near the end" puts the pattern this many bytes before the image's end.
constexpr std::size_t kEndDistance = 4096;

// ---------------------------------------------------------------------------------------
// Patterns: the rows of the signature table, and one whose exact bytes come late
// ---------------------------------------------------------------------------------------

struct Pattern {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* mask;
};

// The bytes of the module's signature table (CC where the mask has '?').
const std::vector<Pattern>& Patterns() {
    static const std::vector<Pattern> patterns = {
        {"sig_HostWorld",
         {0x48, 0x89, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x8D, 0x75, 0x20},
         "xxx????xxx"},
        {"sig_ChangeBGM",
         {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24, 0x18, 0x57, 0x48, 0x83, 0xEC, 0x50,
          0x48, 0x63, 0xEA},
         "xxxxxxxxxxxxxxxxxx"},
        {"sig_LoadAudioSettings",
         {0x48, 0x83, 0xEC, 0x18, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x89, 0xCA, 0xF3,
          0x0F, 0x10, 0x15, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x57, 0xC0, 0x0F, 0x29, 0x34, 0x24, 0x66,
          0x0F, 0x6E, 0xF0, 0x0F, 0xB6, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x5B, 0xF6, 0x66, 0x0F,
          0x6E, 0xE0, 0x0F, 0x5B, 0xE4, 0xF3, 0x0F, 0x5C, 0xE6, 0x0F, 0x28, 0xEC, 0x0F, 0x54, 0x2D,
          0xCC, 0xCC, 0xCC, 0xCC, 0x0F, 0x2F, 0x2D, 0xCC, 0xCC, 0xCC, 0xCC, 0x77, 0x05, 0x0F, 0x57,
          0xDB, 0xEB, 0x4C, 0x48, 0x8B, 0x41, 0x08, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x80, 0x3F,
          0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xB6, 0x48, 0x03},
         "xxxxxxx????xxxxxxx????xxxxxxxxxxxxxx????xxxxxxxxxxxxxxxxxxxx????xxx????xxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxx"},
        {"sig_OnResume", {0xB8, 0xA5, 0x2B, 0xA7, 0x70}, "xxxxx"},
        // Four leading wildcards, then "mov [rsp+10h], rbx; push rdi": the plain loop passes
        // the wildcards at every position before its first compare.
        {"leading_wildcards",
         {0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x89, 0x5C, 0x24, 0x10, 0x57},
         "????xxxxxx"},
    };
    return patterns;
}

std::size_t Length(const Pattern& p) {
    return std::strlen(p.mask);
}

// ---------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------

struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

struct Image {
    std::string name;
    std::string source;  // what the bytes are, for the report
    std::vector<std::uint8_t> bytes;
};

void FillRandom(std::vector<std::uint8_t>& bytes, std::uint64_t seed) {
    SplitMix64 rng{seed};
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = rng.Next();
        std::memcpy(bytes.data() + i, &v, 8);
    }
}

// The largest shared object in the system library folder, or KESTRUNE_BENCH_CODE_FILE.
std::filesystem::path LargestSystemLibrary() {
    if (const char* chosen = std::getenv("KESTRUNE_BENCH_CODE_FILE")) return chosen;
    std::filesystem::path best;
    std::uintmax_t bestSize = 0;
    std::error_code error;
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".so") == std::string::npos || !entry.is_regular_file(error)) continue;
            const std::uintmax_t size = entry.file_size(error);
            if (!error && size > bestSize) {
                best = entry.path();
                bestSize = size;
            }
        }
        if (!best.empty()) break;
    }
    return best;
}

// Bytes distributed as in x86-64 code, when no library is at hand. Weaker than real code:
// it has the byte frequencies but not the digrams (48 89, 24 08) that real code repeats.
void FillSyntheticCode(std::vector<std::uint8_t>& bytes) {
    std::uint64_t cumulative[256];
    std::uint64_t total = 0;
    for (int b = 0; b < 256; ++b) cumulative[b] = total += host::kX86ByteFrequencyPpm[b];
    SplitMix64 rng{kSeed ^ 1};
    for (std::uint8_t& byte : bytes) {
        const std::uint64_t r = rng.Next() % total;
        byte = static_cast<std::uint8_t>(std::upper_bound(cumulative, cumulative + 256, r) -
                                         cumulative);
    }
}

std::string FillCode(std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path library = LargestSystemLibrary();
    std::vector<std::uint8_t> file;
    if (!library.empty()) {
        std::ifstream in(library, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (file.size() < (std::size_t{1} << 20)) {
        FillSyntheticCode(bytes);
        return "synthetic (x86-64 byte frequencies)";
    }
    for (std::size_t at = 0; at < bytes.size(); at += file.size()) {
        std::memcpy(bytes.data() + at, file.data(), std::min(file.size(), bytes.size() - at));
    }
    return library.string() + " (" + std::to_string(file.size() >> 20) + " MiB, repeated)";
}

// Seven bytes in eight are zero, the rest random: long zero runs, as in padding and
// uninitialised data, with isolated bytes between them.
void FillMostlyZero(std::vector<std::uint8_t>& bytes) {
    SplitMix64 rng{kSeed ^ 2};
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t which = rng.Next();
        const std::uint64_t values = rng.Next();
        for (std::size_t k = 0; k < 8; ++k) {
            const auto value = static_cast<std::uint8_t>(values >> (8 * k));
            const bool nonZero = (which >> (8 * k) & 7) == 0;
            bytes[i + k] = nonZero ? (value == 0 ? std::uint8_t{1} : value) : std::uint8_t{0};
        }
    }
}

// Every occurrence of every pattern is broken (its last exact byte changed), so "absent"
// means a full pass for every pattern.
void RemoveOccurrences(std::vector<std::uint8_t>& bytes) {
    for (const Pattern& p : Patterns()) {
        const std::size_t n = Length(p);
        std::size_t last = n;
        while (last > 0 && p.mask[last - 1] == '?') --last;
        std::size_t from = 0;
        for (;;) {
            const std::uint64_t at = host::FindFirstMatch(bytes.data() + from, bytes.size() - from,
                                                          p.bytes.data(), p.mask, n);
            if (at == kNoMatch) break;
            bytes[from + at + last - 1] ^= 0x01;
            from += static_cast<std::size_t>(at) + 1;
        }
    }
}

enum class ImageKind { kRandom, kCode, kZeros };

Image& GetLargeImage(ImageKind kind) {
    static std::unique_ptr<Image> images[3];
    std::unique_ptr<Image>& image = images[static_cast<int>(kind)];
    if (!image) {
        image = std::make_unique<Image>();
        image->bytes.resize(kImageBytes);
        switch (kind) {
            case ImageKind::kRandom:
                image->name = "random";
                image->source = "random bytes";
                FillRandom(image->bytes, kSeed);
                break;
            case ImageKind::kCode:
                image->name = "x86";
                image->source = FillCode(image->bytes);
                break;
            case ImageKind::kZeros:
                image->name = "zeros";
                image->source = "7 in 8 bytes zero, the rest random";
                FillMostlyZero(image->bytes);
                break;
        }
        RemoveOccurrences(image->bytes);
    }
    return *image;
}

// The first MiB of the large image: it holds no occurrence either.
Image& GetImage(ImageKind kind, bool cached) {
    if (!cached) return GetLargeImage(kind);
    static std::unique_ptr<Image> images[3];
    std::unique_ptr<Image>& image = images[static_cast<int>(kind)];
    if (!image) {
        const Image& large = GetLargeImage(kind);
        image = std::make_unique<Image>();
        image->name = large.name;
        image->source = large.source + ", its first MiB";
        image->bytes.assign(large.bytes.begin(),
                            large.bytes.begin() + static_cast<std::ptrdiff_t>(kCachedImageBytes));
    }
    return *image;
}

// ---------------------------------------------------------------------------------------
// Baselines
// ---------------------------------------------------------------------------------------

// The plain byte loop the scan started from: every candidate in turn, rejected at its
// first unequal byte.
std::uint64_t PlainLoop(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                        const char* mask, std::size_t n) {
    if (n > size) return kNoMatch;
    for (std::size_t offset = 0; offset <= size - n; ++offset) {
        std::size_t i = 0;
        while (i < n && (mask[i] == '?' || begin[offset + i] == pattern[i])) ++i;
        if (i == n) return offset;
    }
    return kNoMatch;
}

// Touches every byte once with as little work as possible: the memory-read ceiling. Its
// loads are aligned to cache lines and it asks for each line a page ahead as the search
// does (without that it reads about a fifth slower here), so the ceiling is the best
// read pass found, not a handicapped one.
constexpr std::size_t kPrefetchDistance = 4096;
// One read pass for both levels: `Lanes` ORs four of its vectors at a time into its four
// accumulators (Take) and folds them at the end (Folded); the pass itself holds no vector,
// so the level's caller, built for it with `flatten`, takes the whole pass in.
template <typename Lanes>
std::uint64_t ReadAllWith(Lanes& lanes, const std::uint8_t* begin, std::size_t size) {
    constexpr std::size_t kStep = 4 * Lanes::kWidth;
    std::uint64_t head = 0;
    std::size_t i = 0;
    for (; i < size && reinterpret_cast<std::uintptr_t>(begin + i) % 64 != 0; ++i) head |= begin[i];
    for (; i + kStep <= size; i += kStep) {
        for (std::size_t line = 0; line < kStep; line += 64) {
            if (size - i > kPrefetchDistance + line) {
                _mm_prefetch(reinterpret_cast<const char*>(begin + i + kPrefetchDistance + line),
                             _MM_HINT_T0);
            }
        }
        lanes.Take(begin + i);
    }
    std::uint64_t result = head | lanes.Folded();
    for (; i < size; ++i) result |= begin[i];
    return result;
}

struct Sse2Read {
    static constexpr std::size_t kWidth = 16;

    Sse2Read() : a(_mm_setzero_si128()), b(a), c(a), d(a) {}

    void Take(const std::uint8_t* at) {
        const auto* p = reinterpret_cast<const __m128i*>(at);
        a = _mm_or_si128(a, _mm_load_si128(p));
        b = _mm_or_si128(b, _mm_load_si128(p + 1));
        c = _mm_or_si128(c, _mm_load_si128(p + 2));
        d = _mm_or_si128(d, _mm_load_si128(p + 3));
    }

    std::uint64_t Folded() const {
        const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), all);
        return lanes[0] | lanes[1];
    }

    __m128i a, b, c, d;
};

struct Avx2Read {
    static constexpr std::size_t kWidth = 32;

    __attribute__((target("avx2"))) Avx2Read() : a(_mm256_setzero_si256()), b(a), c(a), d(a) {}

    __attribute__((target("avx2"))) void Take(const std::uint8_t* at) {
        const auto* p = reinterpret_cast<const __m256i*>(at);
        a = _mm256_or_si256(a, _mm256_load_si256(p));
        b = _mm256_or_si256(b, _mm256_load_si256(p + 1));
        c = _mm256_or_si256(c, _mm256_load_si256(p + 2));
        d = _mm256_or_si256(d, _mm256_load_si256(p + 3));
    }

    __attribute__((target("avx2"))) std::uint64_t Folded() const {
        const __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        std::uint64_t lanes[4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), all);
        return lanes[0] | lanes[1] | lanes[2] | lanes[3];
    }

    __m256i a, b, c, d;
};

__attribute__((target("avx2"), flatten)) std::uint64_t ReadAllAvx2(const std::uint8_t* begin,
                                                                   std::size_t size) {
    Avx2Read lanes;
    return ReadAllWith(lanes, begin, size);
}

__attribute__((flatten)) std::uint64_t ReadAllSse2(const std::uint8_t* begin, std::size_t size) {
    Sse2Read lanes;
    return ReadAllWith(lanes, begin, size);
}

// The read pass at the widest level this CPU has.
std::uint64_t ReadAll(const std::uint8_t* begin, std::size_t size) {
    static const bool avx2 = host::SearchLevelSupported(host::SearchLevel::Avx2);
    return avx2 ? ReadAllAvx2(begin, size) : ReadAllSse2(begin, size);
}

void BM_ReadCeiling(benchmark::State& state, ImageKind kind, bool cached) {
    const Image& image = GetImage(kind, cached);
    for (auto _ : state) benchmark::DoNotOptimize(ReadAll(image.bytes.data(), image.bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.bytes.size()));
    state.SetLabel(image.source);
}

// ---------------------------------------------------------------------------------------
// The scans
// ---------------------------------------------------------------------------------------

enum class Searcher { Fast, Sse2, Avx2, Avx512, Plain };

// Puts the pattern kEndDistance bytes before the image's end for one benchmark and takes
// it out again, so every other benchmark still sees an image without it.
class Planted {
public:
    Planted(Image& image, const Pattern& pattern, bool plant)
        : image_(image), at_(image.bytes.size() - kEndDistance), n_(Length(pattern)) {
        if (!plant) return;
        saved_.assign(image.bytes.begin() + static_cast<std::ptrdiff_t>(at_),
                      image.bytes.begin() + static_cast<std::ptrdiff_t>(at_ + n_));
        std::memcpy(image.bytes.data() + at_, pattern.bytes.data(), n_);
    }
    ~Planted() {
        if (!saved_.empty()) std::memcpy(image_.bytes.data() + at_, saved_.data(), n_);
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
    std::size_t at() const { return at_; }

private:
    Image& image_;
    std::size_t at_;
    std::size_t n_;
    std::vector<std::uint8_t> saved_;
};

bool Runs(Searcher searcher) {
    switch (searcher) {
        case Searcher::Avx2:
            return host::SearchLevelSupported(host::SearchLevel::Avx2);
        case Searcher::Avx512:
            return host::SearchLevelSupported(host::SearchLevel::Avx512);
        default:
            return true;
    }
}

void BM_Scan(benchmark::State& state, ImageKind kind, bool cached, std::size_t patternIndex,
             bool present, Searcher searcher) {
    if (!Runs(searcher)) {
        state.SkipWithError("this CPU does not run the level");
        return;
    }
    Image& image = GetImage(kind, cached);
    const Pattern& pattern = Patterns()[patternIndex];
    const std::size_t n = Length(pattern);
    const Planted planted(image, pattern, present);
    const std::uint64_t expected = present ? planted.at() : kNoMatch;

    const std::uint8_t* begin = image.bytes.data();
    const std::size_t size = image.bytes.size();
    const std::size_t covered = present ? planted.at() + n : size;
    // Over 256 MiB the levels that are judged against the read ceiling also read the image
    // once after each scan, untimed by the benchmark: a scan and the read beside it meet the
    // same memory traffic from the rest of the machine, so their ratio holds when the
    // ceiling's own benchmark, taken at another moment, would not.
    const bool paired = !cached && (searcher == Searcher::Fast || searcher == Searcher::Avx512);
    const host::SearchLevel level = searcher == Searcher::Sse2   ? host::SearchLevel::Sse2
                                    : searcher == Searcher::Avx2 ? host::SearchLevel::Avx2
                                                                 : host::SearchLevel::Avx512;
    std::vector<double> shares;
    std::uint64_t result = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (searcher == Searcher::Fast) {
            result = host::FindFirstMatch(begin, size, pattern.bytes.data(), pattern.mask, n);
        } else if (searcher == Searcher::Plain) {
            result = PlainLoop(begin, size, pattern.bytes.data(), pattern.mask, n);
        } else {
            result =
                host::FindFirstMatchAt(level, begin, size, pattern.bytes.data(), pattern.mask, n);
        }
        benchmark::DoNotOptimize(result);
        if (!paired) continue;
        const auto scanned = std::chrono::steady_clock::now();
        state.PauseTiming();
        const auto readStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadAll(begin, size));
        const auto read = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const double scanSeconds = std::chrono::duration<double>(scanned - start).count();
        const double readSeconds = std::chrono::duration<double>(read - readStart).count();
        shares.push_back((static_cast<double>(covered) / scanSeconds) /
                         (static_cast<double>(size) / readSeconds));
    }
    if (result != expected) {
        state.SkipWithError("the scan returned the wrong offset");
        return;
    }
    // The scan's speed over the read pass beside it: the median of the pairs.
    if (!shares.empty()) state.counters["ceiling_share"] = Median(shares);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(covered));
}

void RegisterAll() {
    const struct {
        ImageKind kind;
        const char* name;
    } kinds[] = {
        {ImageKind::kRandom, "random"}, {ImageKind::kCode, "x86"}, {ImageKind::kZeros, "zeros"}};
    const struct {
        Searcher searcher;
        const char* name;
    } searchers[] = {{Searcher::Fast, "fast"},
                     {Searcher::Sse2, "sse2"},
                     {Searcher::Avx2, "avx2"},
                     {Searcher::Avx512, "avx512"},
                     {Searcher::Plain, "plain"}};

    for (const bool cached : {true, false}) {
        const std::string scan = cached ? "scan1m/" : "scan/";
        const std::string read = cached ? "read1m/" : "read/";
        const benchmark::TimeUnit unit = cached ? benchmark::kMicrosecond : benchmark::kMillisecond;
        for (const auto& kind : kinds) {
            const std::string image = kind.name;
            benchmark::RegisterBenchmark((read + image).c_str(), BM_ReadCeiling, kind.kind, cached)
                ->Unit(unit);
            for (std::size_t p = 0; p < Patterns().size(); ++p) {
                for (const bool present : {false, true}) {
                    for (const auto& s : searchers) {
                        const std::string name = scan + image + "/" + Patterns()[p].name + "/" +
                                                 (present ? "end" : "absent") + "/" + s.name;
                        benchmark::RegisterBenchmark(name.c_str(), BM_Scan, kind.kind, cached, p,
                                                     present, s.searcher)
                            ->Unit(unit);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
    kestrune::bench::RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The level is chosen at the first search long enough to time the levels, as at the
    // module's first whole-image scan: here over 1 MiB of random bytes.
    std::vector<std::uint8_t> window(1U << 20);
    kestrune::bench::FillRandom(window, 1);
    const std::uint8_t probe[] = {0xB8, 0xA5, 0x2B, 0xA7, 0x70};
    benchmark::DoNotOptimize(
        kestrune::host::FindFirstMatch(window.data(), window.size(), probe, "xxxxx", 5));
    const char* level = "sse2";
    switch (kestrune::host::BestSearchLevel()) {
        case kestrune::host::SearchLevel::Avx512:
            level = "avx512";
            break;
        case kestrune::host::SearchLevel::Avx2:
            level = "avx2";
            break;
        default:
            break;
    }
    benchmark::AddCustomContext("search_level", level);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
