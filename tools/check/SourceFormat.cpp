#include "check/SourceFormat.h"

#include <cstring>
#include <optional>

namespace kestrune::check {

namespace {

struct Head {
    std::span<const std::uint8_t> bytes;

    bool Has(std::size_t at, std::size_t count) const {
        return at <= bytes.size() && count <= bytes.size() - at;
    }
    bool Is(std::size_t at, std::string_view tag) const {
        return Has(at, tag.size()) && std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0;
    }
    std::uint32_t Little(std::size_t at, int count) const {
        std::uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = value << 8U | bytes[at + i];
        return value;
    }
    std::uint32_t Big(std::size_t at, int count) const {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8U | bytes[at + i];
        return value;
    }
};

// The body of the first chunk `id` of a RIFF or IFF file (after its 12-byte header), when
// `bodyBytes` of it are in the head. Chunks: id(4) size(4, little-endian in RIFF, big-endian
// in IFF) body, padded to an even size; a chunk of size 0 ends the walk, as in the decoder.
std::optional<std::size_t> FindChunk(const Head& head, std::string_view id, bool bigEndian,
                                     std::size_t bodyBytes) {
    for (std::size_t at = 12; head.Has(at, 8);) {
        const std::uint32_t size = bigEndian ? head.Big(at + 4, 4) : head.Little(at + 4, 4);
        if (head.Is(at, id)) {
            return head.Has(at + 8, bodyBytes) ? std::optional(at + 8) : std::nullopt;
        }
        if (size == 0) break;
        at += 8 + std::size_t{size} + (size & 1U);
    }
    return std::nullopt;
}

// "RIFF" size "WAVE" | "fmt ": tag(2) channels(2) rate(4)
SourceFormat Wav(const Head& head) {
    SourceFormat format{SourceKind::Wav};
    if (const std::optional<std::size_t> fmt = FindChunk(head, "fmt ", false, 8)) {
        format.channels = head.Little(*fmt + 2, 2);
        format.sampleRate = head.Little(*fmt + 4, 4);
    }
    return format;
}

// "FORM" size "AIFF" | "COMM": channels(2) frames(4) bits(2) rate(10, IEEE extended:
// sign and exponent(2) mantissa(8) with the integer bit on top)
SourceFormat Aiff(const Head& head) {
    SourceFormat format{SourceKind::Aiff};
    if (const std::optional<std::size_t> comm = FindChunk(head, "COMM", true, 18)) {
        format.channels = head.Big(*comm, 2);
        const std::uint32_t exponent = head.Big(*comm + 8, 2) & 0x7FFFU;
        const std::uint32_t mantissaTop = head.Big(*comm + 10, 4);
        constexpr std::uint32_t kBias = 16383;
        if (exponent >= kBias && exponent <= kBias + 31) {
            format.sampleRate = mantissaTop >> (31 - (exponent - kBias));
        }
    }
    return format;
}

// "fLaC" | block header(4): last(1 bit) type(7) length(24) | STREAMINFO: min/max block(2+2)
// min/max frame(3+3) rate(20 bits) channels-1(3 bits) ...
SourceFormat Flac(const Head& head) {
    SourceFormat format{SourceKind::Flac};
    if (head.Has(4, 4 + 18) && (head.bytes[4] & 0x7FU) == 0) {
        const std::uint32_t packed = head.Big(8 + 10, 4);
        format.sampleRate = packed >> 12U;
        format.channels = ((packed >> 9U) & 0x7U) + 1;
    }
    return format;
}

// The first Ogg page: "OggS" version(1) type(1) granule(8) serial(4) sequence(4) crc(4)
// segments(1) lacing(segments) | packet: 0x01 "vorbis" version(4) channels(1) rate(4 LE)
SourceFormat Ogg(const Head& head) {
    SourceFormat format{SourceKind::Ogg};
    if (!head.Has(26, 1)) return format;
    const std::size_t packet = 27 + std::size_t{head.bytes[26]};
    if (head.Is(packet, "\x01vorbis") && head.Has(packet + 7, 9)) {
        format.channels = head.bytes[packet + 11];
        format.sampleRate = head.Little(packet + 12, 4);
    } else if (head.Is(packet, "OpusHead") && head.Has(packet + 8, 8)) {
        format.channels = head.bytes[packet + 9];
        format.sampleRate = head.Little(packet + 12, 4);
    }
    return format;
}

// After an optional ID3v2 tag ("ID3" version(2) flags(1) size(4, 7 bits a byte)), a frame
// header: sync(11 bits) version(2) layer(2) crc(1) | bitrate(4) rate(2) pad(1) private(1) |
// channel mode(2) ...
SourceFormat Mp3(const Head& head, std::size_t frame) {
    SourceFormat format{SourceKind::Mp3};
    if (!head.Has(frame, 4)) return format;
    const std::uint32_t header = head.Big(frame, 4);
    const std::uint32_t version = (header >> 19U) & 0x3U;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const std::uint32_t rateIndex = (header >> 10U) & 0x3U;
    constexpr std::uint32_t kMpeg1Rates[] = {44100, 48000, 32000};
    if (version != 1 && rateIndex != 3) {
        const std::uint32_t divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
        format.sampleRate = kMpeg1Rates[rateIndex] / divisor;
    }
    format.channels = ((header >> 6U) & 0x3U) == 3 ? 1 : 2;
    return format;
}

bool IsMp3Frame(const Head& head, std::size_t at) {
    return head.Has(at, 2) && head.bytes[at] == 0xFF && (head.bytes[at + 1] & 0xE6U) == 0xE2U;
}

}  // namespace

SourceFormat SourceFormatOf(std::span<const std::uint8_t> bytes) {
    const Head head{bytes};
    if (head.Is(0, "RIFF") && head.Is(8, "WAVE")) return Wav(head);
    if (head.Is(0, "FORM") && (head.Is(8, "AIFF") || head.Is(8, "AIFC"))) return Aiff(head);
    if (head.Is(0, "fLaC")) return Flac(head);
    if (head.Is(0, "OggS")) return Ogg(head);
    if (head.Is(0, "ID3") && head.Has(6, 4)) {
        const std::size_t tag =
            10 + (std::size_t{head.bytes[6] & 0x7FU} << 21U |
                  std::size_t{head.bytes[7] & 0x7FU} << 14U |
                  std::size_t{head.bytes[8] & 0x7FU} << 7U | std::size_t{head.bytes[9] & 0x7FU});
        return IsMp3Frame(head, tag) ? Mp3(head, tag) : SourceFormat{SourceKind::Mp3};
    }
    if (IsMp3Frame(head, 0)) return Mp3(head, 0);
    return {};
}

std::string_view SourceKindName(SourceKind kind) {
    switch (kind) {
        case SourceKind::Wav:
            return "WAV";
        case SourceKind::Ogg:
            return "OGG";
        case SourceKind::Flac:
            return "FLAC";
        case SourceKind::Mp3:
            return "MP3";
        case SourceKind::Aiff:
            return "AIFF";
        case SourceKind::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace kestrune::check
