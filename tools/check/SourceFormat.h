#pragma once
// What a song file says about itself in its first bytes: its container and, where the
// header states them, its channels and sample rate. Only for the report: the verdict on a
// file is the decoder's, never this.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::check {

enum class SourceKind { Unknown, Wav, Ogg, Flac, Mp3, Aiff };

struct SourceFormat {
    SourceKind kind = SourceKind::Unknown;
    std::uint32_t channels = 0;    // 0: not stated
    std::uint32_t sampleRate = 0;  // 0: not stated
};

// Bytes of the head that SourceFormatOf looks at, at most.
inline constexpr std::size_t kSourceHeadBytes = std::size_t{64} * 1024;

SourceFormat SourceFormatOf(std::span<const std::uint8_t> head);

std::string_view SourceKindName(SourceKind kind);

}  // namespace kestrune::check
