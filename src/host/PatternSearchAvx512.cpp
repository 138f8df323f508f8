// The AVX-512BW level: 64 candidates per compare, the two anchor compares giving one 64-bit
// mask directly (no movemask, no shifts). The build compiles this unit alone with
// -mavx512bw, and FindFirstMatchAt calls it only after cpuid and xgetbv said the CPU and the
// operating system run AVX-512BW with its ZMM state; nothing here runs before that check.
//
// The first anchor's loads are aligned to the cache line (a masked head block gets there):
// a 64-byte load that straddles two lines costs about two, and in the cache that made this
// level no faster than AVX2 (measured: 21 us per MiB either way; aligned, 16 us).
//
// Reads stay inside [begin, begin + size): a whole block loads the anchor bytes of the
// candidates [p, p + 64) with p + 63 <= count - 1, whose highest byte is at most
// size - n + anchor <= size - 1. The last, partial block loads with a mask that covers only
// the remaining candidates; masked-off bytes are never read and cannot fault.
#include <immintrin.h>

#include "host/PatternSearchParts.h"

#if !defined(__AVX512BW__)
#error "PatternSearchAvx512.cpp must be compiled with -mavx512bw"
#endif

namespace kestrune::host::detail {

// As with the AVX2 level, the 512-bit values must stay in registers (mingw-w64's GCC
// spills them with aligned stores to a stack it keeps 16-byte aligned): the loop needs
// four vector registers and two mask registers.
std::uint64_t SearchAvx512(const std::uint8_t* begin, std::size_t size, const std::uint8_t* pattern,
                           const char* mask, std::size_t n) {
    const Prepared prepared = Prepare(begin, size, pattern, mask, n);
    if (!prepared.ready) return prepared.answer;
    const std::size_t count = prepared.candidateCount;
    const std::uint8_t* first = prepared.first;
    const std::uint8_t* second = prepared.second;
    const __m512i wantFirst = _mm512_set1_epi8(prepared.firstByte);
    const __m512i wantSecond = _mm512_set1_epi8(prepared.secondByte);

    const auto hitsAt = [&](std::size_t p) -> std::uint64_t {
        const __mmask64 a = _mm512_cmpeq_epi8_mask(_mm512_load_si512(first + p), wantFirst);
        return _mm512_mask_cmpeq_epi8_mask(a, _mm512_loadu_si512(second + p), wantSecond);
    };

    // A first, masked block up to the line boundary of the first anchor's bytes: from
    // there on, its loads never straddle two cache lines (a straddling 64-byte load costs
    // two).
    const std::size_t head = (64 - (reinterpret_cast<std::uintptr_t>(first) & 63)) & 63;
    std::size_t p = 0;
    if (head != 0 && count > head) {
        const __mmask64 lead = (std::uint64_t{1} << head) - 1;
        const __mmask64 a =
            _mm512_mask_cmpeq_epi8_mask(lead, _mm512_maskz_loadu_epi8(lead, first), wantFirst);
        const __mmask64 both =
            _mm512_mask_cmpeq_epi8_mask(a, _mm512_maskz_loadu_epi8(lead, second), wantSecond);
        const std::uint64_t found = VerifyHits(both, 0, begin, pattern, mask, n);
        if (found != kNoMatch) return found;
        p = head;
    }
    // 128 candidates a round: one rarely taken branch for four vector compares.
    for (; count - p >= 128; p += 128) {
        // One line a page ahead for each of the two lines this round reads; with one per
        // round, half the lines came unasked and 256 MiB ran 12 to 20% slower than AVX2.
        PrefetchAhead(first, p, count);
        PrefetchAhead(first, p + 64, count);
        const std::uint64_t low = hitsAt(p);
        const std::uint64_t high = hitsAt(p + 64);
        if ((low | high) != 0) {
            std::uint64_t found = VerifyHits(low, p, begin, pattern, mask, n);
            if (found == kNoMatch) found = VerifyHits(high, p + 64, begin, pattern, mask, n);
            if (found != kNoMatch) return found;
        }
    }
    for (; count - p >= 64; p += 64) {
        const std::uint64_t found = VerifyHits(hitsAt(p), p, begin, pattern, mask, n);
        if (found != kNoMatch) return found;
    }
    if (p == count) return kNoMatch;
    // The remaining 1 to 63 candidates: only their anchor bytes are loaded.
    const __mmask64 left = (std::uint64_t{1} << (count - p)) - 1;
    const __mmask64 a =
        _mm512_mask_cmpeq_epi8_mask(left, _mm512_maskz_loadu_epi8(left, first + p), wantFirst);
    const __mmask64 both =
        _mm512_mask_cmpeq_epi8_mask(a, _mm512_maskz_loadu_epi8(left, second + p), wantSecond);
    return VerifyHits(both, p, begin, pattern, mask, n);
}

}  // namespace kestrune::host::detail
