#pragma once
// A signature: n pattern bytes and a mask of n characters ('?' = any byte), resolved to a
// host address in static storage; 0 means not resolved (not searched yet, or not found).

#include <cstddef>
#include <cstdint>

namespace kestrune::host {

struct Signature {
    const std::uint8_t* pattern = nullptr;  // exactly n bytes; 0x00 anywhere, also at the end
    const char* mask = nullptr;             // n characters and a NUL
    std::size_t n = 0;                      // the mask's length, never the pattern's content
    const char* name = nullptr;             // named signatures: the text of the console line
    std::uint64_t hint = 0;                 // hinted signatures: where the pattern should start
    std::uint64_t resolved = 0;
};

constexpr std::size_t MaskLength(const char* mask) {
    std::size_t n = 0;
    while (mask[n] != '\0') ++n;
    return n;
}

// Both makers check at compile time that the pattern holds exactly as many bytes as the
// mask has characters, so a row of the table cannot be one byte short.
template <std::size_t PatternSize, std::size_t MaskSize>
constexpr Signature NamedSignature(const char* name, const std::uint8_t (&pattern)[PatternSize],
                                   const char (&mask)[MaskSize]) {
    static_assert(PatternSize + 1 == MaskSize, "pattern and mask lengths differ");
    return Signature{pattern, mask, PatternSize, name, 0, 0};
}

template <std::size_t PatternSize, std::size_t MaskSize>
constexpr Signature HintedSignature(std::uint64_t hint, const std::uint8_t (&pattern)[PatternSize],
                                    const char (&mask)[MaskSize]) {
    static_assert(PatternSize + 1 == MaskSize, "pattern and mask lengths differ");
    return Signature{pattern, mask, PatternSize, nullptr, hint, 0};
}

}  // namespace kestrune::host
