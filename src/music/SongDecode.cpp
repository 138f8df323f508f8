/*
 * Decodes a song file, or its bytes in memory, into samples in the audio device's format and wraps
 * them as an SDL_mixer chunk. The first bytes pick the decoder, which pulls its input through a
 * ByteSource and pushes blocks of samples into a Converter. The Converter runs them through SDL
 * and libsoxr where needed and appends them to a SampleSink, which holds the chunk limit. When Put
 * fails, the decoder stops and Finish reports the error kept. The finished block moves out as
 * SongSamples, and a chunk made from it is freed with FreeSongChunk.
 */
#include "music/SongDecode.h"

#include <FLAC/stream_decoder.h>
#include <SDL.h>
#include <SDL_mixer.h>
#include <mpg123.h>
#include <opusfile.h>
#include <soxr.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "music/CachedChunks.h"
#include "platform/SampleMemory.h"
#include "platform/SongFile.h"

namespace kestrune::music {

// ---------------------------------------------------------------------------------------
// The sample block: one reservation of the system's memory with a small header before the
// samples, so a chunk's buffer alone tells how to free it.
//   [ header: magic, reserved bytes ][ samples ... ][ reserved, uncommitted ... ]
// ---------------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kBlockMagic = 0x4B45535452554E45ULL;  // "KESTRUNE"
// Samples() adds this distance and HeaderOfSamples takes it off again, so it is the one link
// between a block and its samples. The assertion below keeps BlockHeader within it.
constexpr std::size_t kHeaderBytes = 64;                      // keeps the samples aligned

struct BlockHeader {
    std::uint64_t magic;
    // The whole reservation, not the committed part or the sample bytes. FreeBlock passes it to
    // ReleaseSampleMemory, so it has to be rewritten whenever the samples move to a block of
    // another size.
    std::size_t reservedBytes;
};
static_assert(sizeof(BlockHeader) <= kHeaderBytes);

// Rounds up to whole pages: with 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives
// 8192.
std::size_t RoundToPages(std::size_t bytes) {
    const std::size_t page = platform::SamplePageBytes();
    return (bytes + page - 1) / page * page;
}

// The pointer has to be the first sample of a block as SampleSink lays it out; a pointer further
// into the samples would give a false header.
BlockHeader* HeaderOfSamples(std::uint8_t* samples) {
    return reinterpret_cast<BlockHeader*>(samples - kHeaderBytes);
}

// The size comes from the block's own header, so callers need only the pointer. It has to be the
// start of the block, not of the samples.
void FreeBlock(void* block) {
    if (block == nullptr) return;
    const auto* header = static_cast<const BlockHeader*>(block);
    platform::ReleaseSampleMemory(block, header->reservedBytes);
}

// The samples as decoding writes them: the block grows a step of pages at a time inside
// its reservation, never past the chunk limit.
class SampleSink {
public:
    // `expectedBytes` is only a hint for the first reservation, 0 when the length is unknown;
    // `limitBytes` is the bound that Append enforces.
    SampleSink(std::uint64_t limitBytes, std::uint64_t expectedBytes)
        : limit_(limitBytes), expected_(expectedBytes) {}
    // Not copyable, since the destructor frees the block.
    SampleSink(const SampleSink&) = delete;
    SampleSink& operator=(const SampleSink&) = delete;
    ~SampleSink() { FreeBlock(block_); }

    // False, with the fault set, when the bytes would pass the limit or memory is refused.
    bool Append(const void* bytes, std::size_t count) {
        if (fault_) return false;
        // used_ never exceeds limit_, so this subtraction cannot wrap, which used_ + count could.
        // With a limit of 1000 and 900 used, 100 more bytes fit and 101 do not.
        if (count > limit_ - used_) {
            Fail(DecodeFault::OverLimit);
            return false;
        }
        if (!Reserve(used_ + count)) return false;
        std::memcpy(Samples() + used_, bytes, count);
        used_ += count;
        return true;
    }

    std::optional<DecodeFault> Fault() const { return fault_; }
    std::uint64_t Used() const { return used_; }

    // The samples, the block trimmed to them: an exact-size copy where the reservation was
    // far larger (a song whose length its file did not state), else the unused pages given
    // back.
    SongSamples Finish() {
        // Nothing was appended, or a fault has freed the block: the result is empty.
        if (block_ == nullptr) return {};
        // With 4096-byte pages, 1,000,000 sample bytes and the 64 of the header need 245 pages,
        // 1,003,520 bytes.
        const std::size_t wanted = RoundToPages(kHeaderBytes + used_);
        // The copy is made only where it saves more than 64 KiB of reserved address space. If the
        // smaller block is refused, the large one is kept and merely trimmed below, so this step
        // cannot fail the song.
        if (reserved_ > wanted + kSlackBytes) {
            void* exact = platform::ReserveSampleMemory(wanted);
            if (exact != nullptr && platform::CommitSampleMemory(exact, 0, wanted)) {
                std::memcpy(static_cast<std::uint8_t*>(exact) + kHeaderBytes, Samples(), used_);
                // Only the samples were copied, so the new block needs a header of its own, with
                // its own size, before FreeBlock may see it.
                static_cast<BlockHeader*>(exact)->magic = kBlockMagic;
                static_cast<BlockHeader*>(exact)->reservedBytes = wanted;
                FreeBlock(block_);
                block_ = exact;
                reserved_ = committed_ = wanted;
            } else if (exact != nullptr) {
                platform::ReleaseSampleMemory(exact, wanted);
            }
        }
        // The pages past the samples go back, but the reservation keeps its size, so the header's
        // reservedBytes stays right for the release. After the copy above, committed_ equals
        // wanted and this is skipped.
        if (committed_ > wanted) {
            platform::DecommitSampleMemory(block_, wanted, committed_ - wanted);
            committed_ = wanted;
        }
        SongSamples samples(block_, Samples(), used_);
        // The result owns the block now; without this the destructor would free it a second time.
        block_ = nullptr;
        return samples;
    }

private:
    // Commits run 1 MiB ahead, so a stream of small appends needs few system calls.
    static constexpr std::size_t kCommitStep = std::size_t{1} << 20;
    static constexpr std::size_t kSlackBytes = std::size_t{1} << 16;

    std::uint8_t* Samples() { return static_cast<std::uint8_t*>(block_) + kHeaderBytes; }

    // With fault_ set, later Append calls return false at once, so none of them starts a fresh
    // block after a refusal.
    void Fail(DecodeFault fault) {
        fault_ = fault;
        FreeBlock(block_);  // at once: a refused song's memory goes back before the next
        block_ = nullptr;
        used_ = 0;
    }

    // Makes room for `bytes` sample bytes in all, not for that many more. Append has already held
    // the total to limit_. On false, fault_ is set and no block is left.
    bool Reserve(std::uint64_t bytes) {
        if (block_ == nullptr) {
            // The stated length and a little (a resampler's rounding); without a stated
            // length, the limit itself: address space only, backed as it is written.
            const std::uint64_t guess =
                expected_ != 0 && expected_ < limit_ ? expected_ + 4096 : limit_;
            // An expected length of 10,000,000 bytes asks for 10,004,160 with the header, which is
            // 2443 pages of 4096 bytes. The inner minimum matters when the expected length is
            // within 4096 bytes of the limit.
            reserved_ = RoundToPages(kHeaderBytes + std::min(guess, limit_));
            block_ = platform::ReserveSampleMemory(reserved_);
            // One page is committed at first, since the header has to be written before any
            // samples.
            if (block_ == nullptr || !platform::CommitSampleMemory(block_, 0, RoundToPages(1))) {
                if (block_ != nullptr) platform::ReleaseSampleMemory(block_, reserved_);
                block_ = nullptr;
                // Set directly, as there is no block left for Fail to free.
                fault_ = DecodeFault::NoMemory;
                return false;
            }
            committed_ = RoundToPages(1);
            static_cast<BlockHeader*>(block_)->magic = kBlockMagic;
            static_cast<BlockHeader*>(block_)->reservedBytes = reserved_;
        }
        const std::size_t needed = kHeaderBytes + bytes;
        // Reached only when the first reservation came from an expected length: one made from
        // limit_ has room for everything Append lets through. The move reserves the full limit, so
        // it happens at most once per song.
        if (needed > reserved_) {
            // The file held more than it stated: a larger block, once, up to the limit.
            const std::size_t larger = RoundToPages(kHeaderBytes + limit_);
            void* moved = platform::ReserveSampleMemory(larger);
            const std::size_t keep = RoundToPages(kHeaderBytes + used_);
            if (moved == nullptr || !platform::CommitSampleMemory(moved, 0, keep)) {
                if (moved != nullptr) platform::ReleaseSampleMemory(moved, larger);
                Fail(DecodeFault::NoMemory);
                return false;
            }
            // The header is copied along with the samples, so the magic comes over. The size that
            // comes with it is the old block's and is overwritten next.
            std::memcpy(moved, block_, kHeaderBytes + used_);
            static_cast<BlockHeader*>(moved)->reservedBytes = larger;
            FreeBlock(block_);
            block_ = moved;
            reserved_ = larger;
            committed_ = keep;
        }
        if (needed > committed_) {
            // Commits 1 MiB past the need, but not past the reservation. With 4096-byte pages, a
            // first append of 4096 bytes needs 4160 with the header and commits up to 1,056,768,
            // which is 258 pages.
            const std::size_t target = std::min(reserved_, RoundToPages(needed + kCommitStep));
            if (!platform::CommitSampleMemory(block_, committed_, target - committed_)) {
                Fail(DecodeFault::NoMemory);
                return false;
            }
            committed_ = target;
        }
        return true;
    }

    std::uint64_t limit_;
    std::uint64_t expected_;
    void* block_ = nullptr;
    // reserved_ and committed_ count the block with its header, in whole pages; used_ counts
    // sample bytes alone.
    std::size_t reserved_ = 0;
    std::size_t committed_ = 0;
    std::uint64_t used_ = 0;
    std::optional<DecodeFault> fault_;
};

}  // namespace

// The source is left empty, so its destructor frees nothing.
SongSamples::SongSamples(SongSamples&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

SongSamples& SongSamples::operator=(SongSamples&& other) noexcept {
    // Without this test a move onto itself would free the block and then keep the pointer to it.
    if (this != &other) {
        FreeBlock(block_);
        block_ = std::exchange(other.block_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

SongSamples::~SongSamples() {
    FreeBlock(block_);
}

// Hands the block over without freeing it; whoever takes it, or the chunk that points into it,
// owns it from here. Data and size are cleared so that the emptied object offers no samples it no
// longer keeps.
void* SongSamples::ReleaseBlock() {
    data_ = nullptr;
    bytes_ = 0;
    return std::exchange(block_, nullptr);
}

// The text is the last error SDL holds, so this has to run before another SDL call can replace it.
Unexpected<DecodeError> ChunkRefused() {
    return Unexpected(
        DecodeError{DecodeFault::NoMemory, std::string("SDL_mixer: ") + Mix_GetError()});
}

Expected<Mix_Chunk*, DecodeError> ChunkOfSamples(SongSamples&& samples) {
    // Clears what an earlier call left behind, so that ChunkRefused does not quote an unrelated
    // error.
    SDL_ClearError();
    // Taken over at once: a refusal below frees the samples on return, and the caller's object is
    // empty either way.
    SongSamples owned = std::move(samples);
    // A chunk's length is a 32-bit field. Without the upper bound the cast below would cut a
    // larger size, turning 4,294,967,296 bytes into 0.
    if (owned.Bytes() == 0 || owned.Bytes() > std::numeric_limits<Uint32>::max()) {
        return ChunkRefused();
    }
    // Mix_QuickLoad_RAW copies nothing: the chunk points at the samples and is marked as not
    // owning them. The block therefore has to outlive the chunk.
    Mix_Chunk* chunk = Mix_QuickLoad_RAW(owned.Data(), static_cast<Uint32>(owned.Bytes()));
    if (chunk == nullptr) return ChunkRefused();
    // The returned pointer can be dropped, because the chunk's buffer leads back to the block and
    // FreeSongChunk finds it from there.
    owned.ReleaseBlock();
    return chunk;
}

void FreeSongChunk(Mix_Chunk* chunk) {
    if (chunk == nullptr) return;
    // Asked first, because such a chunk does not own its buffer either, but has a cache entry's
    // header before its samples instead of a BlockHeader.
    if (FreeCachedChunk(chunk)) return;  // a song cache mapping, unmapped after the chunk
    // A chunk that does not own its buffer is one of ours (Mix_QuickLoad_RAW): its samples
    // lie after a header that says how large their block is.
    std::uint8_t* samples = chunk->allocated == 0 ? chunk->abuf : nullptr;
    // The buffer's address is taken beforehand, since this frees the chunk itself. The samples go
    // only afterwards: SDL_mixer stops the channels still playing the chunk here, and until then
    // the mixer may be reading them.
    Mix_FreeChunk(chunk);
    if (samples == nullptr) return;
    BlockHeader* header = HeaderOfSamples(samples);
    // A buffer without the magic was not laid out by SampleSink and is left alone.
    if (header->magic == kBlockMagic) FreeBlock(header);
}

// ---------------------------------------------------------------------------------------
// Reading: a buffered source over an opened file or bytes in memory, with the read, seek and
// tell that every codec library's callbacks map onto.
// ---------------------------------------------------------------------------------------

namespace {

// Does not close the file; DecodeSongFile does. position_ is the place the codec sees, which for a
// file lies behind the system's position by whatever is still unread in the buffer.
class ByteSource {
public:
    explicit ByteSource(platform::SongFile file) : file_(file), buffer_(kBufferBytes) {}
    ByteSource(const std::uint8_t* bytes, std::size_t size) : memory_(bytes), memorySize_(size) {}

    // Bytes read into `out` (fewer only at the end), or -1 when the system failed a read.
    std::int64_t Read(void* out, std::size_t count) {
        auto* to = static_cast<std::uint8_t*>(out);
        if (memory_ != nullptr) {
            // A seek in memory may land past the end, and the minimum makes a read there give 0
            // bytes instead of wrapping. With 100 bytes and position 150, `left` is 100 - 100 = 0.
            const std::size_t left = memorySize_ - std::min<std::size_t>(memorySize_, position_);
            const std::size_t take = std::min(count, left);
            if (take != 0) std::memcpy(to, memory_ + position_, take);
            position_ += take;
            return static_cast<std::int64_t>(take);
        }
        std::size_t done = 0;
        // The system may return fewer bytes than asked for, so the loop goes on until the count is
        // met; only a return of 0 is taken as the end of the file.
        while (done < count) {
            if (bufferAt_ == bufferEnd_) {
                // A large read goes straight to the caller.
                if (count - done >= buffer_.size()) {
                    const std::int64_t got = platform::ReadSongFile(file_, to + done, count - done);
                    // failed_ is never reset. A codec library may turn the failure into an error
                    // of its own, and DecodeSongFile looks at this flag afterwards to name the
                    // real cause.
                    if (got < 0) return failed_ = true, -1;
                    if (got == 0) break;
                    done += static_cast<std::size_t>(got);
                    position_ += static_cast<std::uint64_t>(got);
                    continue;
                }
                const std::int64_t got =
                    platform::ReadSongFile(file_, buffer_.data(), buffer_.size());
                if (got < 0) return failed_ = true, -1;
                if (got == 0) break;
                bufferAt_ = 0;
                bufferEnd_ = static_cast<std::size_t>(got);
            }
            const std::size_t take = std::min(count - done, bufferEnd_ - bufferAt_);
            std::memcpy(to + done, buffer_.data() + bufferAt_, take);
            bufferAt_ += take;
            done += take;
            position_ += take;
        }
        return static_cast<std::int64_t>(done);
    }

    // The target is worked out from position_, not from the system's position, which may be ahead
    // by the buffered bytes. A place before the start is refused and the position stays as it was.
    bool Seek(std::int64_t offset, platform::SeekFrom from) {
        std::int64_t target = offset;
        if (from == platform::SeekFrom::Current) target += static_cast<std::int64_t>(position_);
        if (from == platform::SeekFrom::End) target += static_cast<std::int64_t>(Size());
        if (target < 0) return false;
        const auto to = static_cast<std::uint64_t>(target);
        if (memory_ != nullptr) {
            position_ = to;
            return true;
        }
        // Within the buffer, no system call.
        const std::uint64_t bufferStart = position_ - bufferAt_;
        if (to >= bufferStart && to <= bufferStart + bufferEnd_) {
            bufferAt_ = static_cast<std::size_t>(to - bufferStart);
            position_ = to;
            return true;
        }
        // Any answer but the exact place asked for counts as a failure.
        if (platform::SeekSongFile(file_, target, platform::SeekFrom::Start) != target) {
            return false;
        }
        // The buffered bytes belong to the old place; dropping them makes the next Read go to the
        // system.
        bufferAt_ = bufferEnd_ = 0;
        position_ = to;
        return true;
    }

    std::uint64_t Tell() const { return position_; }

    // The size now; a file that grows while it is read is bounded by the chunk limit, not
    // by this.
    std::uint64_t Size() {
        if (memory_ != nullptr) return memorySize_;
        if (!sizeKnown_) {
            // The system's position is saved and put back, since the next read goes on from there.
            // position_ would be the wrong place to return to, being behind it by the bytes still
            // in the buffer.
            const std::int64_t here = platform::SeekSongFile(file_, 0, platform::SeekFrom::Current);
            const std::int64_t end = platform::SeekSongFile(file_, 0, platform::SeekFrom::End);
            platform::SeekSongFile(file_, here, platform::SeekFrom::Start);
            // An end that cannot be found counts as size 0 and is remembered like any other.
            size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
            sizeKnown_ = true;
        }
        return size_;
    }

    bool Failed() const { return failed_; }

private:
    static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;

    platform::SongFile file_;
    // Set only for a song in memory, where the file and its buffer are then unused; Read, Seek and
    // Size each test it first.
    const std::uint8_t* memory_ = nullptr;
    std::size_t memorySize_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t bufferAt_ = 0;
    std::size_t bufferEnd_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    bool sizeKnown_ = false;
    bool failed_ = false;
};

Unexpected<DecodeError> Refuse(DecodeFault fault, std::string detail = {}) {
    return Unexpected<DecodeError>(DecodeError{fault, std::move(detail)});
}

// ---------------------------------------------------------------------------------------
// Conversion: the source's samples to the device's format. The channels and the sample
// format by SDL's own conversion, fed as SDL_mixer feeds it, so where the rate stays the
// bytes are SDL_mixer's; the rate by libsoxr, which keeps the length and is flushed at the
// end.
// ---------------------------------------------------------------------------------------

struct SourceFormat {
    // The Vorbis, Opus and FLAC decoders leave this default, as they deliver 16-bit samples; the
    // others set what their file or library gives them.
    SDL_AudioFormat format = AUDIO_S16SYS;
    int channels = 0;
    std::uint64_t rate = 0;
    std::uint64_t frames = 0;  // stated by the file; 0 when it does not say
    bool framesExact = true;   // stated, not estimated (an MP3 without its encoder's tag)
};

// Saturates rather than wraps, so that an absurd stated length compares as over the limit. 2^62
// frames of 8 bytes would be 2^65 and wrap to 0; here they give the largest 64-bit value.
std::uint64_t BytesOfFrames(std::uint64_t frames, std::uint64_t frameBytes) {
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
    return frameBytes != 0 && frames > kSaturated / frameBytes ? kSaturated : frames * frameBytes;
}

// The format asked about is the device's, since libsoxr runs after SDL's conversion. The types are
// the interleaved ones. For any other device format there is no value, and a song that needs
// another rate is refused.
std::optional<soxr_datatype_t> SoxrTypeOf(std::uint16_t format) {
    switch (format) {
        case AUDIO_S16SYS:
            return SOXR_INT16_I;
        case AUDIO_S32SYS:
            return SOXR_INT32_I;
        case AUDIO_F32SYS:
            return SOXR_FLOAT32_I;
        default:
            return std::nullopt;
    }
}

// Samples go first through SDL, which changes format and channels at the source's rate, then
// through libsoxr, which changes the rate alone, then into the sink. libsoxr is left out where the
// rate already matches, and both where nothing differs. The constructor cannot return a failure,
// so callers look at Error() before the first Put.
class Converter {
public:
    Converter(const DecodeLimits& limits, const SourceFormat& source)
        : device_(limits.device),
          frameBytes_(static_cast<std::size_t>(device_.channels * device_.bytesPerSample)),
          sink_(limits.maxChunkBytes,
                BytesOfFrames(ResampledFrames(source.frames, source.rate, device_.frequency),
                              frameBytes_)) {
        // An estimate is not enough to refuse a song on. Such a song is decoded, and the sink
        // stops it if it really is too long.
        if (source.frames != 0 && source.framesExact) {
            // A length the file states over the limit is refused before anything decodes. The
            // resampler's rounding may add a frame or two to what is stated.
            const std::uint64_t stated = BytesOfFrames(
                ResampledFrames(source.frames, source.rate, device_.frequency), frameBytes_);
            const std::uint64_t slack = source.rate == device_.frequency ? 0 : 4 * frameBytes_;
            // The slack applies to this early test alone. With 4-byte frames and a limit of
            // 1,000,000 bytes, a resampled song stated at 1,000,016 bytes is tried and one at
            // 1,000,020 is refused; the sink still holds to 1,000,000.
            if (stated > limits.maxChunkBytes + slack) {
                error_ = DecodeError{DecodeFault::StatedOverLimit, {}};
                return;
            }
        }
        // Already in the device's format: the samples go in as they are.
        passThrough_ = source.format == device_.sampleFormat &&
                       static_cast<std::uint64_t>(source.channels) == device_.channels &&
                       source.rate == device_.frequency;
        // stream_ and resampler_ stay null, and Put goes straight to the sink.
        if (passThrough_) return;
        // Both rates given are the source's, so SDL leaves the rate alone and libsoxr is the only
        // one to change it.
        stream_ =
            SDL_NewAudioStream(source.format, static_cast<Uint8>(source.channels),
                               static_cast<int>(source.rate), device_.sampleFormat,
                               static_cast<Uint8>(device_.channels), static_cast<int>(source.rate));
        if (stream_ == nullptr) {
            error_ = DecodeError{DecodeFault::Unsupported,
                                 std::string("SDL cannot convert it: ") + SDL_GetError()};
            return;
        }
        if (source.rate != device_.frequency) {
            const std::optional<soxr_datatype_t> type = SoxrTypeOf(device_.sampleFormat);
            if (!type) {
                error_ = DecodeError{DecodeFault::Unsupported,
                                     "no resampler for the device's sample format"};
                return;
            }
            const soxr_io_spec_t io = soxr_io_spec(*type, *type);
            soxr_io_spec_t ioNoDither = io;
            // No dither: the same bytes on every run and every system.
            ioNoDither.flags |= SOXR_NO_DITHER;
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            // The 1 keeps libsoxr to a single thread.
            const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            soxr_error_t failure = nullptr;
            resampler_ = soxr_create(
                static_cast<double>(source.rate), static_cast<double>(device_.frequency),
                static_cast<unsigned>(device_.channels), &failure, &ioNoDither, &quality, &runtime);
            if (resampler_ == nullptr) {
                error_ = DecodeError{DecodeFault::Unsupported,
                                     std::string("libsoxr: ") + (failure ? failure : "?")};
            }
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (stream_ != nullptr) SDL_FreeAudioStream(stream_);
        if (resampler_ != nullptr) soxr_delete(resampler_);
    }

    const std::optional<DecodeError>& Error() const { return error_; }

    // False once the samples pass the limit or a conversion fails.
    bool Put(const void* bytes, std::size_t count) {
        // After a failed constructor stream_ may be null, so this test has to come before it is
        // used.
        if (error_) return false;
        if (count == 0) return true;
        if (passThrough_) return Keep(bytes, count);
        if (SDL_AudioStreamPut(stream_, bytes, static_cast<int>(count)) != 0) {
            return Fail(DecodeFault::Unsupported, std::string("SDL: ") + SDL_GetError());
        }
        return Drain();
    }

    // Called after the last Put. What SDL still holds goes through the resampler first, and only
    // then is the resampler told that nothing follows; the other way round, SDL's last samples
    // would arrive after the end.
    Expected<SongSamples, DecodeError> Finish() {
        if (error_) return Unexpected<DecodeError>(*error_);
        if (!passThrough_) {
            SDL_AudioStreamFlush(stream_);
            if (!Drain()) return Unexpected<DecodeError>(*error_);
        }
        if (resampler_ != nullptr) {
            // The resampler holds the song's last frames until told that no more come.
            for (;;) {
                std::size_t made = 0;
                // A null input tells libsoxr that the song has ended. One call gives at most a
                // buffer of frames, so it is repeated until it makes none.
                if (const soxr_error_t failure =
                        soxr_process(resampler_, nullptr, 0, nullptr, resampled_.data(),
                                     resampled_.size() / frameBytes_, &made)) {
                    Fail(DecodeFault::Unsupported, std::string("libsoxr: ") + failure);
                    return Unexpected<DecodeError>(*error_);
                }
                if (made == 0) break;
                if (!Keep(resampled_.data(), made * frameBytes_)) {
                    return Unexpected<DecodeError>(*error_);
                }
            }
        }
        // No samples at all is an error, not an empty chunk. It also catches a file whose data is
        // shorter than one frame.
        if (sink_.Used() == 0) return Refuse(DecodeFault::NoAudio);
        return sink_.Finish();
    }

    bool Fail(DecodeFault fault, std::string detail) {
        // The first error stays, so that a failure which follows from it does not hide the cause.
        if (!error_) error_ = DecodeError{fault, std::move(detail)};
        return false;
    }

private:
    // Takes out all that SDL has ready. A return of 0 means that SDL needs more input, not that
    // the song is over.
    bool Drain() {
        for (;;) {
            const int got =
                SDL_AudioStreamGet(stream_, converted_.data(), static_cast<int>(converted_.size()));
            if (got < 0)
                return Fail(DecodeFault::Unsupported, std::string("SDL: ") + SDL_GetError());
            if (got == 0) return true;
            if (resampler_ == nullptr) {
                if (!Keep(converted_.data(), static_cast<std::size_t>(got))) return false;
                continue;
            }
            const std::size_t frames = static_cast<std::size_t>(got) / frameBytes_;
            std::size_t used = 0;
            // The output may need several passes for one block of input. From 44,100 to 192,000
            // Hz, 32,768 frames become about 142,663, while resampled_ has room for 65,536 frames
            // of 4 bytes.
            while (used < frames) {
                std::size_t took = 0;
                std::size_t made = 0;
                if (const soxr_error_t failure = soxr_process(
                        resampler_, converted_.data() + used * frameBytes_, frames - used, &took,
                        resampled_.data(), resampled_.size() / frameBytes_, &made)) {
                    return Fail(DecodeFault::Unsupported, std::string("libsoxr: ") + failure);
                }
                used += took;
                if (!Keep(resampled_.data(), made * frameBytes_)) return false;
                // A pass that neither takes nor makes anything would repeat forever, so it ends
                // the loop.
                if (took == 0 && made == 0) break;
            }
        }
    }

    bool Keep(const void* bytes, std::size_t count) {
        if (sink_.Append(bytes, count)) return true;
        // Append sets a fault on each path that returns false, so there is a value to read here.
        return Fail(*sink_.Fault(), {});
    }

    // The order of these three matters: the constructor works out frameBytes_ from device_ and
    // sink_'s expected size from both, and members are built in the order they are declared.
    DeviceFormat device_;
    std::size_t frameBytes_;
    SampleSink sink_;
    bool passThrough_ = false;
    SDL_AudioStream* stream_ = nullptr;
    soxr_t resampler_ = nullptr;
    // Whole frames of the device's format in each (up to 8 channels of 4 bytes).
    std::vector<std::uint8_t> converted_ = std::vector<std::uint8_t>(std::size_t{32} * 4096);
    std::vector<std::uint8_t> resampled_ = std::vector<std::uint8_t>(std::size_t{32} * 8192);
    std::optional<DecodeError> error_;
};

// ---------------------------------------------------------------------------------------
// WAV and AIFF: a streaming reader of the chunk structure. Every chunk before the samples
// is stepped over by seeking, however many there are and however large; the samples are
// read a block at a time, so the file is never held whole.
// ---------------------------------------------------------------------------------------

std::uint64_t Little(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    // Runs from the last byte to the first, so the last ends up highest: 44 AC 00 00 gives 0xAC44,
    // which is 44,100.
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

std::uint64_t Big(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    // Here the first byte ends up highest: 00 00 AC 44 gives 44,100.
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// The samples from the current position on: `present` bytes of whole frames of
// `frameBytes`, a block at a time. 3-byte samples are widened to 4 bytes first, the low
// byte zero, as SDL's own WAV reader widens them.
Expected<SongSamples, DecodeError> StreamSamples(ByteSource& source, Converter& converter,
                                                 std::uint64_t present, std::size_t frameBytes,
                                                 bool widen24) {
    // A block is 8192 whole frames, since SDL's conversion takes whole frames only.
    std::vector<std::uint8_t> block(frameBytes * 8192);
    std::vector<std::uint8_t> wide;
    // A last partial frame is dropped: 1003 bytes of 4-byte frames leave 1000. Less than one frame
    // leaves 0, and Finish then answers that there is no audio.
    std::uint64_t left = present / frameBytes * frameBytes;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const std::int64_t got = source.Read(block.data(), want);
        if (got < 0) return Refuse(DecodeFault::ReadFailed, "a read of the samples failed");
        const std::size_t whole = static_cast<std::size_t>(got) / frameBytes * frameBytes;
        bool kept = true;
        if (widen24) {
            const std::size_t samples = whole / 3;
            wide.resize(samples * 4);
            // The samples are little-endian, so the zero byte goes first: 56 34 12 becomes 00 56
            // 34 12, which is 0x12345600, the same level on the 32-bit scale.
            for (std::size_t i = 0; i < samples; ++i) {
                wide[i * 4] = 0;
                std::memcpy(&wide[i * 4 + 1], &block[i * 3], 3);
            }
            kept = converter.Put(wide.data(), wide.size());
        } else {
            kept = converter.Put(block.data(), whole);
        }
        // The converter already holds the error, and Finish below returns it.
        if (!kept) break;
        left -= static_cast<std::uint64_t>(got);
        if (static_cast<std::size_t>(got) < want) break;  // the file ends before its count
    }
    return converter.Finish();
}

// `size` is what the file claims for the body and may be more than is there. `body` is the offset
// just after the 8-byte header, so SkipChunk works however much of the body has been read.
struct ChunkHeader {
    std::array<char, 4> id{};
    std::uint64_t size = 0;
    std::uint64_t body = 0;
};

// The next chunk header, or nothing at the end of the file.
std::optional<ChunkHeader> NextChunk(ByteSource& source, bool bigEndian) {
    std::uint8_t bytes[8];
    // Fewer than 8 bytes count as the end, and so does a failed read.
    if (source.Read(bytes, 8) != 8) return std::nullopt;
    ChunkHeader chunk;
    std::memcpy(chunk.id.data(), bytes, 4);
    chunk.size = bigEndian ? Big(bytes + 4, 4) : Little(bytes + 4, 4);
    chunk.body = source.Tell();
    return chunk;
}

bool IsId(const ChunkHeader& chunk, const char (&id)[5]) {
    return std::memcmp(chunk.id.data(), id, 4) == 0;
}

bool SkipChunk(ByteSource& source, const ChunkHeader& chunk) {
    // Chunks are padded to an even length, and the pad byte is not counted in the size: a body at
    // 100 with size 7 is followed by a header at 108.
    const std::uint64_t next = chunk.body + chunk.size + (chunk.size & 1);
    return source.Seek(static_cast<std::int64_t>(next), platform::SeekFrom::Start);
}

// A WAV of ADPCM, A-law or mu-law: few bytes for many samples. SDL's reader decodes these;
// it takes the whole file in memory, so it gets a copy of just the fmt and data chunks, once
// the length they state is known to be within the limit.
Expected<SongSamples, DecodeError> DecodeCompressedWav(ByteSource& source,
                                                       const DecodeLimits& limits,
                                                       const std::vector<std::uint8_t>& fmt,
                                                       const ChunkHeader& data, std::uint64_t tag,
                                                       std::size_t blockAlign) {
    const std::uint64_t size = source.Size();
    // Held to what lies between the start of the data and the end of the file. In a file of 1000
    // bytes, data at 44 that claims 5000 bytes has 956 present; data that starts past the end has
    // 0.
    const std::uint64_t present = std::min(data.size, size - std::min(size, data.body));
    const std::uint64_t channels = Little(fmt.data() + 2, 2);
    const std::uint64_t rate = Little(fmt.data() + 4, 4);
    std::uint64_t frames = present / blockAlign;
    // The two ADPCM tags pack many frames into a block, and byte 18 of the fmt chunk states how
    // many: 1000 blocks of 1017 frames make 1,017,000. A-law and mu-law use one byte a sample, so
    // there a block is one frame.
    if (tag == 2 || tag == 0x11) {
        if (fmt.size() < 20)
            return Refuse(DecodeFault::Damaged, "its ADPCM fmt chunk is cut short");
        frames = present / blockAlign * Little(fmt.data() + 18, 2);
    }
    const std::uint64_t frameBytes = limits.device.channels * limits.device.bytesPerSample;
    const std::uint64_t stated =
        BytesOfFrames(ResampledFrames(frames, rate, limits.device.frequency), frameBytes);
    // The same slack as in Converter's constructor, which would see the length only after SDL had
    // decoded everything.
    const std::uint64_t slack = rate == limits.device.frequency ? 0 : 4 * frameBytes;
    // What SDL's reader holds decoded (16-bit samples, up to 8 channels) is bounded too.
    if (stated > limits.maxChunkBytes + slack ||
        BytesOfFrames(frames, channels * 2) > 8 * limits.maxChunkBytes) {
        return Refuse(DecodeFault::StatedOverLimit);
    }
    std::vector<std::uint8_t> copy;
    const auto put32 = [&copy](std::uint64_t value) {
        for (int i = 0; i < 4; ++i) copy.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const std::uint64_t fmtSize = fmt.size() + (fmt.size() & 1);
    copy.insert(copy.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after itself: WAVE, two chunk headers, the padded fmt and
    // the samples. For a 20-byte fmt and 1000 bytes of data it is 4 + 8 + 20 + 8 + 1000 = 1040.
    put32(4 + 8 + fmtSize + 8 + present);
    copy.insert(copy.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // The chunk's own size goes in without the pad byte, which follows the body when the size is
    // odd.
    put32(fmt.size());
    copy.insert(copy.end(), fmt.begin(), fmt.end());
    if ((fmt.size() & 1) != 0) copy.push_back(0);
    copy.insert(copy.end(), {'d', 'a', 't', 'a'});
    put32(present);
    const std::size_t samplesAt = copy.size();
    copy.resize(samplesAt + static_cast<std::size_t>(present));
    // `present` was held to the file's size above, so a short read here is a failure and not an
    // ordinary end.
    if (!source.Seek(static_cast<std::int64_t>(data.body), platform::SeekFrom::Start) ||
        source.Read(copy.data() + samplesAt, static_cast<std::size_t>(present)) !=
            static_cast<std::int64_t>(present)) {
        return Refuse(DecodeFault::ReadFailed, "a read of the samples failed");
    }
    SDL_AudioSpec spec{};
    Uint8* decoded = nullptr;
    Uint32 decodedBytes = 0;
    SDL_ClearError();
    // The 1 makes SDL close its reader whether or not the load succeeds. The reader does not copy
    // the bytes, so `copy` has to live until this returns. The decoded samples are a buffer of
    // SDL's own, which Freer gives back.
    if (SDL_LoadWAV_RW(SDL_RWFromConstMem(copy.data(), static_cast<int>(copy.size())), 1, &spec,
                       &decoded, &decodedBytes) == nullptr) {
        return Refuse(DecodeFault::Damaged, std::string("SDL: ") + SDL_GetError());
    }
    struct Freer {
        Uint8* samples;
        ~Freer() { SDL_FreeWAV(samples); }
    } freer{decoded};
    SourceFormat format;
    // The layout comes from SDL and not from the fmt chunk, because what is fed on is SDL's
    // decoded output.
    format.format = spec.format;
    format.channels = spec.channels;
    format.rate = static_cast<std::uint64_t>(spec.freq);
    // At least 1, so that the division below cannot be by zero.
    const std::uint64_t sourceFrameBytes = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(spec.channels) * (SDL_AUDIO_BITSIZE(spec.format) / 8));
    format.frames = decodedBytes / sourceFrameBytes;
    Converter converter(limits, format);
    if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
    // SDL's conversion takes whole frames only.
    const std::size_t kStep = static_cast<std::size_t>(sourceFrameBytes) * 8192;
    for (std::size_t at = 0; at < decodedBytes; at += kStep) {
        if (!converter.Put(decoded + at, std::min<std::size_t>(kStep, decodedBytes - at))) break;
    }
    return converter.Finish();
}

//   "RIFF" size "WAVE" | "fmt " size: tag(2) channels(2) rate(4) byte rate(4) block
//   align(2) bits(2) [extra(2) valid bits(2) mask(4) sub-format GUID(16)] | "data" size
Expected<SongSamples, DecodeError> DecodeWav(ByteSource& source, const DecodeLimits& limits) {
    // Steps over RIFF, its size and WAVE. ContainerOf has already matched the two marks, and the
    // stated RIFF size is not used.
    if (!source.Seek(12, platform::SeekFrom::Start))
        return Refuse(DecodeFault::Damaged, "no chunks");
    std::optional<std::vector<std::uint8_t>> fmt;
    // Ends at the first data chunk, with a song or a refusal. Each round reads one header, and
    // SkipChunk counts from the chunk's own start, so the fmt bytes already read make no
    // difference.
    for (;;) {
        const std::optional<ChunkHeader> chunk = NextChunk(source, false);
        if (!chunk) {
            return Refuse(DecodeFault::Damaged, fmt ? "a WAV file without a data chunk"
                                                    : "a WAV file without a fmt chunk");
        }
        // Only the first fmt chunk counts; a later one is stepped over like an unknown chunk.
        if (IsId(*chunk, "fmt ") && !fmt) {
            // MS ADPCM's coefficient table makes the longest real fmt chunk, 50 bytes or so.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size, 4096));
            std::vector<std::uint8_t> body(std::max<std::size_t>(want, 40));
            // 16 bytes are the least that hold the basic fields. Of a longer chunk, up to 4096
            // bytes are kept and the rest is skipped.
            if (chunk->size < 16 ||
                source.Read(body.data(), want) != static_cast<std::int64_t>(want)) {
                return Refuse(DecodeFault::Damaged, "its fmt chunk is cut short");
            }
            body.resize(want);
            fmt = std::move(body);
        } else if (IsId(*chunk, "data")) {
            if (!fmt)
                return Refuse(DecodeFault::Damaged, "its data chunk comes before its fmt chunk");
            // Padded with zeros to 40 bytes, so that the sub-format at byte 24 can be read even
            // where the chunk has only 16. DecodeCompressedWav gets the unpadded bytes, because it
            // tests their real length.
            std::vector<std::uint8_t> padded = *fmt;
            padded.resize(std::max<std::size_t>(padded.size(), 40));
            const std::uint8_t* f = padded.data();
            std::uint64_t tag = Little(f, 2);
            if (tag == 0xFFFE) tag = Little(f + 24, 2);  // the sub-format GUID's first bytes
            const auto channels = static_cast<int>(Little(f + 2, 2));
            const std::uint64_t rate = Little(f + 4, 4);
            const auto blockAlign = static_cast<std::size_t>(Little(f + 12, 2));
            // Past this test blockAlign is a non-zero multiple of the channel count, so
            // sampleBytes is at least 1 and the divisions below are by non-zero numbers.
            if (channels < 1 || channels > 8 || rate == 0 || blockAlign == 0 ||
                blockAlign % static_cast<std::size_t>(channels) != 0) {
                return Refuse(DecodeFault::Damaged, "its fmt chunk states no valid layout");
            }
            // The width comes from the block size, not from the bits field: a stereo block of 6
            // bytes has 3-byte samples, and 24 bits stored in 4 bytes count as 32-bit samples.
            const std::size_t sampleBytes = blockAlign / static_cast<std::size_t>(channels);
            SourceFormat format;
            format.channels = channels;
            format.rate = rate;
            bool widen24 = false;
            if (tag == 1 && sampleBytes == 1) {
                format.format = AUDIO_U8;
            } else if (tag == 1 && sampleBytes == 2) {
                format.format = AUDIO_S16LSB;
            } else if (tag == 1 && sampleBytes == 3) {
                format.format = AUDIO_S32LSB;  // widened as SDL's own reader widens it
                widen24 = true;
            } else if (tag == 1 && sampleBytes == 4) {
                format.format = AUDIO_S32LSB;
            } else if (tag == 3 && sampleBytes == 4) {
                format.format = AUDIO_F32LSB;
            } else if (tag == 2 || tag == 0x11 || tag == 6 || tag == 7) {
                // For ADPCM sampleBytes means nothing, as a block holds many frames, so blockAlign
                // is passed on whole.
                return DecodeCompressedWav(source, limits, *fmt, *chunk, tag, blockAlign);
            } else {
                return Refuse(DecodeFault::Unsupported, "WAV encoding " + std::to_string(tag) +
                                                            " with " +
                                                            std::to_string(sampleBytes * 8) +
                                                            "-bit samples; save it as 16-bit PCM");
            }
            // A data chunk that claims more than the file holds decodes to what is there.
            const std::uint64_t size = source.Size();
            const std::uint64_t present = std::min(chunk->size, size - std::min(size, chunk->body));
            format.frames = present / blockAlign;
            Converter converter(limits, format);
            if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
            return StreamSamples(source, converter, present, blockAlign, widen24);
        }
        if (!SkipChunk(source, *chunk))
            return Refuse(DecodeFault::Damaged, "a chunk runs past the end");
    }
}

// The 80-bit IEEE extended rate of an AIFF COMM chunk: sign and 15-bit exponent, then a
// 64-bit mantissa whose top bit is the integer bit. 1 Hz to 2^30 Hz, else 0.
std::uint64_t AiffRate(const std::uint8_t* bytes) {
    constexpr std::uint64_t kBias = 0x3FFF;
    const std::uint64_t exponent = Big(bytes, 2);
    // A negative rate has the sign bit set, which makes this number at least 0x8000, so the upper
    // bound refuses it too.
    if (exponent < kBias || exponent > kBias + 29) return 0;
    // 44,100 Hz is stored with exponent 0x400E and a mantissa of AC 44 followed by zeros. 0x400E -
    // 0x3FFF is 15, so the mantissa is shifted right by 48, leaving 0xAC44, which is 44,100. A
    // fraction of a hertz is cut off.
    return Big(bytes + 2, 8) >> (63 - (exponent - kBias));
}

//   "FORM" size "AIFF" | "COMM" size: channels(2) frames(4) bits(2) rate(10) |
//   "SSND" size: offset(4) block size(4), the samples from offset on; big-endian
Expected<SongSamples, DecodeError> DecodeAiff(ByteSource& source, const DecodeLimits& limits) {
    if (!source.Seek(12, platform::SeekFrom::Start))
        return Refuse(DecodeFault::Damaged, "no chunks");
    std::optional<std::array<std::uint8_t, 18>> comm;
    std::optional<std::uint64_t> samplesAt;
    std::uint64_t ssndBytes = 0;
    // COMM and SSND may come in either order, so the place of the samples is only noted here, and
    // they are read once both chunks are known.
    while (!(comm && samplesAt)) {
        const std::optional<ChunkHeader> chunk = NextChunk(source, true);
        if (!chunk) {
            return Refuse(DecodeFault::Damaged, comm ? "an AIFF file without an SSND chunk"
                                                     : "an AIFF file without a COMM chunk");
        }
        if (IsId(*chunk, "COMM") && !comm) {
            std::array<std::uint8_t, 18> body{};
            if (chunk->size < 18 || source.Read(body.data(), 18) != 18) {
                return Refuse(DecodeFault::Damaged, "its COMM chunk is cut short");
            }
            comm = body;
        } else if (IsId(*chunk, "SSND") && !samplesAt) {
            std::uint8_t head[8];
            if (chunk->size < 8 || source.Read(head, 8) != 8) {
                return Refuse(DecodeFault::Damaged, "its SSND chunk is cut short");
            }
            const std::uint64_t offset = Big(head, 4);
            samplesAt = chunk->body + 8 + offset;
            // The offset moves the start of the samples and shortens them. A chunk of 1008 bytes
            // with offset 8 has its samples 16 bytes into the body and 992 bytes of them; an
            // offset past the chunk's end leaves 0.
            ssndBytes = chunk->size - 8 - std::min<std::uint64_t>(chunk->size - 8, offset);
        }
        if (!SkipChunk(source, *chunk)) break;
    }
    if (!comm || !samplesAt) return Refuse(DecodeFault::Damaged, "a chunk runs past the end");
    const std::uint8_t* c = comm->data();
    const auto channels = static_cast<int>(Big(c, 2));
    const std::uint64_t frames = Big(c + 2, 4);
    const std::uint64_t bits = Big(c + 6, 2);
    const std::uint64_t rate = AiffRate(c + 8);
    if (channels < 1 || channels > 8 || rate == 0) {
        return Refuse(DecodeFault::Damaged, "its COMM chunk states no valid layout");
    }
    SourceFormat format;
    format.channels = channels;
    format.rate = rate;
    switch (bits) {
        case 8:
            format.format = AUDIO_S8;
            break;
        case 16:
            format.format = AUDIO_S16MSB;
            break;
        case 32:
            format.format = AUDIO_S32MSB;
            break;
        // Other widths, 24 bits among them, are refused, as nothing widens AIFF samples here.
        default:
            return Refuse(DecodeFault::Unsupported,
                          "AIFF with " + std::to_string(bits) + "-bit samples; save it as 16-bit");
    }
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * (bits / 8);
    const std::uint64_t size = source.Size();
    const std::uint64_t inFile = size - std::min(size, *samplesAt);
    // The smallest of three claims: the frame count in COMM, the size of SSND and the bytes the
    // file really holds. A file cut short thus decodes to what is there.
    const std::uint64_t present = std::min({frames * frameBytes, ssndBytes, inFile});
    format.frames = present / frameBytes;
    if (!source.Seek(static_cast<std::int64_t>(*samplesAt), platform::SeekFrom::Start)) {
        return Refuse(DecodeFault::Damaged, "its samples lie past the end");
    }
    Converter converter(limits, format);
    if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
    return StreamSamples(source, converter, present, frameBytes, false);
}

// ---------------------------------------------------------------------------------------
// Ogg Vorbis (libvorbisfile), Ogg Opus (libopusfile), FLAC (libFLAC), MP3 (libmpg123),
// each read through the source's callbacks and fed to the converter as SDL_mixer feeds it.
// ---------------------------------------------------------------------------------------

size_t VorbisRead(void* out, size_t size, size_t count, void* context) {
    // Returns a count of whole items, as fread does. The type has no negative value, so a failed
    // read gives 0 here, while the source keeps the failure in its own flag.
    const std::int64_t got = static_cast<ByteSource*>(context)->Read(out, size * count);
    return got < 0 ? 0 : static_cast<size_t>(got) / size;
}

// Also does the work for the Opus and MP3 seek callbacks, which get the same whence values.
int VorbisSeek(void* context, ogg_int64_t offset, int whence) {
    const platform::SeekFrom from = whence == SEEK_SET   ? platform::SeekFrom::Start
                                    : whence == SEEK_CUR ? platform::SeekFrom::Current
                                                         : platform::SeekFrom::End;
    return static_cast<ByteSource*>(context)->Seek(offset, from) ? 0 : -1;
}

long VorbisTell(void* context) {
    return static_cast<long>(static_cast<ByteSource*>(context)->Tell());
}

std::string VorbisErrorText(long code) {
    switch (code) {
        case OV_EREAD:
            return "libvorbisfile: a read failed";
        case OV_ENOTVORBIS:
            return "libvorbisfile: not Vorbis data";
        case OV_EVERSION:
            return "libvorbisfile: Vorbis version mismatch";
        case OV_EBADHEADER:
            return "libvorbisfile: invalid Vorbis header";
        case OV_EFAULT:
            return "libvorbisfile: internal fault";
        case OV_EBADLINK:
            return "libvorbisfile: invalid stream section";
        default:
            return "libvorbisfile: error " + std::to_string(code);
    }
}

Expected<SongSamples, DecodeError> DecodeVorbis(ByteSource& source, const DecodeLimits& limits) {
    OggVorbis_File file;
    // There is no close callback, since the source belongs to the caller.
    const ov_callbacks callbacks{VorbisRead, VorbisSeek, nullptr, VorbisTell};
    if (const int opened = ov_open_callbacks(&source, &file, nullptr, 0, callbacks); opened != 0) {
        return Refuse(DecodeFault::Damaged, VorbisErrorText(opened));
    }
    struct Closer {
        OggVorbis_File* file;
        ~Closer() { ov_clear(file); }
    } closer{&file};
    const vorbis_info* info = ov_info(&file, -1);
    if (info == nullptr || info->channels < 1 || info->channels > 8 || info->rate <= 0) {
        return Refuse(DecodeFault::Damaged, "libvorbisfile: no valid stream layout");
    }
    SourceFormat format;
    format.channels = info->channels;
    format.rate = static_cast<std::uint64_t>(info->rate);
    const ogg_int64_t total = ov_pcm_total(&file, -1);
    // A negative total is an error code and counts as an unknown length.
    format.frames = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    Converter converter(limits, format);
    if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
    // SDL_mixer reads a device buffer's worth of 16-bit samples at a time.
    std::vector<char> buffer(std::size_t{2048} * 2 * static_cast<std::size_t>(info->channels));
    int section = -1;
    int firstSection = -1;
    for (;;) {
        int current = 0;
        // The 0, 2 and 1 ask for little-endian, 2-byte, signed samples. A positive return counts
        // bytes, not frames, and may be less than a full buffer.
        const long got =
            ov_read(&file, buffer.data(), static_cast<int>(buffer.size()), 0, 2, 1, &current);
        if (got == 0) break;
        if (got == OV_HOLE) continue;  // a gap in the data: decoding goes on after it
        if (got < 0) return Refuse(DecodeFault::Damaged, VorbisErrorText(got));
        // The section number says which chained stream the samples came from, so the layout is
        // compared only when it changes.
        if (current != section) {
            const vorbis_info* now = ov_info(&file, current);
            // The first section is the one the converter was built for, so only later ones are
            // compared. Another layout would need another converter, and the song is refused
            // instead.
            if (firstSection >= 0 &&
                (now == nullptr || now->channels != info->channels || now->rate != info->rate)) {
                return Refuse(DecodeFault::Unsupported,
                              "its chained streams change channels or rate part-way");
            }
            section = current;
            if (firstSection < 0) firstSection = current;
        }
        if (!converter.Put(buffer.data(), static_cast<std::size_t>(got))) break;
    }
    return converter.Finish();
}

int OpusRead(void* context, unsigned char* out, int count) {
    const std::int64_t got =
        static_cast<ByteSource*>(context)->Read(out, static_cast<std::size_t>(count));
    // Unlike the Vorbis callback, this one can report a failed read, as -1.
    return got < 0 ? -1 : static_cast<int>(got);
}

int OpusSeek(void* context, opus_int64 offset, int whence) {
    return VorbisSeek(context, offset, whence);
}

opus_int64 OpusTell(void* context) {
    return static_cast<opus_int64>(static_cast<ByteSource*>(context)->Tell());
}

std::string OpusErrorText(int code) {
    switch (code) {
        case OP_EREAD:
            return "libopusfile: a read failed";
        case OP_EFAULT:
            return "libopusfile: internal fault";
        case OP_ENOTFORMAT:
            return "libopusfile: not Opus data";
        case OP_EBADHEADER:
            return "libopusfile: invalid Opus header";
        case OP_EVERSION:
            return "libopusfile: unknown Opus version";
        case OP_EBADLINK:
            return "libopusfile: invalid stream link";
        case OP_EBADTIMESTAMP:
            return "libopusfile: invalid timestamp";
        case OP_EBADPACKET:
            return "libopusfile: invalid packet";
        default:
            return "libopusfile: error " + std::to_string(code);
    }
}

constexpr int kOpusRate = 48000;  // Opus always decodes at 48 kHz

Expected<SongSamples, DecodeError> DecodeOpus(ByteSource& source, const DecodeLimits& limits) {
    const OpusFileCallbacks callbacks{OpusRead, OpusSeek, OpusTell, nullptr};
    int opened = 0;
    OggOpusFile* file = op_open_callbacks(&source, &callbacks, nullptr, 0, &opened);
    if (file == nullptr) return Refuse(DecodeFault::Damaged, OpusErrorText(opened));
    struct Closer {
        OggOpusFile* file;
        ~Closer() { op_free(file); }
    } closer{file};
    const int channels = op_channel_count(file, -1);
    if (channels < 1 || channels > 8) {
        return Refuse(DecodeFault::Unsupported, std::to_string(channels) + " channels");
    }
    SourceFormat format;
    format.channels = channels;
    format.rate = kOpusRate;
    const ogg_int64_t total = op_pcm_total(file, -1);
    format.frames = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    Converter converter(limits, format);
    if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
    // 5760 samples a channel are 120 ms at 48 kHz, the longest an Opus packet can be, so a whole
    // packet fits.
    std::vector<opus_int16> buffer(std::size_t{5760} * static_cast<std::size_t>(channels));
    for (;;) {
        int link = 0;
        // The buffer's size is given in 16-bit values over all channels, but the return counts
        // frames. Put wants bytes, so 960 stereo frames go on as 960 x 2 x 2 = 3840.
        const int frames = op_read(file, buffer.data(), static_cast<int>(buffer.size()), &link);
        if (frames == 0) break;
        if (frames == OP_HOLE) continue;
        if (frames < 0) return Refuse(DecodeFault::Damaged, OpusErrorText(frames));
        // Chained links may differ in channels, which the converter cannot follow. The rate needs
        // no such test, as each link decodes at 48 kHz.
        if (op_channel_count(file, link) != channels) {
            return Refuse(DecodeFault::Unsupported, "its links change channels part-way");
        }
        if (!converter.Put(buffer.data(), static_cast<std::size_t>(frames) *
                                              static_cast<std::size_t>(channels) * 2)) {
            break;
        }
    }
    return converter.Finish();
}

// What the libFLAC callbacks share, reached through their context pointer. The stream information
// comes before any audio, so FlacMetadata builds the converter that FlacWrite feeds. `error` keeps
// the cause of a refusal, because a callback can answer libFLAC with no more than a status.
struct FlacDecoding {
    ByteSource* source;
    const DecodeLimits* limits;
    std::optional<Converter> converter;
    std::optional<DecodeError> error;
    std::vector<Sint16> block;
    unsigned bits = 0;
    unsigned channels = 0;
};

FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte out[], size_t* bytes,
                                       void* context) {
    auto& decoding = *static_cast<FlacDecoding*>(context);
    // `bytes` holds the room in the buffer on entry and has to hold the count read on return.
    const std::int64_t got = decoding.source->Read(out, *bytes);
    if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = static_cast<size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                       void* context) {
    auto& decoding = *static_cast<FlacDecoding*>(context);
    return decoding.source->Seek(static_cast<std::int64_t>(offset), platform::SeekFrom::Start)
               ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus FlacTell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                       void* context) {
    *offset = static_cast<FlacDecoding*>(context)->source->Tell();
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacLength(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                           void* context) {
    *length = static_cast<FlacDecoding*>(context)->source->Size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacEof(const FLAC__StreamDecoder*, void* context) {
    auto& source = *static_cast<FlacDecoding*>(context)->source;
    return source.Tell() >= source.Size();
}

void FlacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* context) {
    auto& decoding = *static_cast<FlacDecoding*>(context);
    // Only the first stream information block builds the converter; building another in its place
    // would throw away the samples converted so far.
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO || decoding.converter) return;
    const auto& info = metadata->data.stream_info;
    decoding.bits = info.bits_per_sample;
    decoding.channels = info.channels;
    if (info.channels < 1 || info.channels > 8 ||
        (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 20 &&
         info.bits_per_sample != 24)) {
        // The converter stays empty, so FlacWrite aborts at the first frame, and DecodeFlac
        // returns this error.
        decoding.error = DecodeError{DecodeFault::Unsupported,
                                     "FLAC with " + std::to_string(info.bits_per_sample) +
                                         "-bit samples; save it as 16 or 24-bit"};
        return;
    }
    SourceFormat format;
    format.channels = static_cast<int>(info.channels);
    format.rate = info.sample_rate;
    // FLAC states an unknown length as 0, which is what SourceFormat means by it too.
    format.frames = info.total_samples;
    decoding.converter.emplace(*decoding.limits, format);
    if (decoding.converter->Error()) decoding.error = *decoding.converter->Error();
}

FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* context) {
    auto& decoding = *static_cast<FlacDecoding*>(context);
    if (decoding.error || !decoding.converter) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    if (frame->header.channels != decoding.channels) {
        decoding.error = DecodeError{DecodeFault::Damaged, "a frame changes the channel count"};
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // 16-bit samples, as SDL_mixer makes them: deeper ones shifted down, 8-bit ones up.
    const unsigned frames = frame->header.blocksize;
    const unsigned channels = decoding.channels;
    decoding.block.resize(static_cast<std::size_t>(frames) * channels);
    // libFLAC gives each channel in an array of its own, while the converter takes them
    // interleaved: sample i of channel c goes to i x channels + c.
    for (unsigned c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < frames; ++i) {
            const FLAC__int32 sample = buffer[c][i];
            // A 24-bit 0x123456 is shifted by 8 to 0x1234, a 20-bit sample by 4 and a 16-bit one
            // by 0. An 8-bit 0x12 becomes 0x1200.
            decoding.block[static_cast<std::size_t>(i) * channels + c] = static_cast<Sint16>(
                decoding.bits == 8 ? sample * 256 : sample >> (decoding.bits - 16));
        }
    }
    if (!decoding.converter->Put(decoding.block.data(), decoding.block.size() * 2)) {
        // The converter holds the error, and DecodeFlac takes it from there.
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {
    // A lost sync or a bad frame is stepped over by libFLAC, as SDL_mixer lets it.
}

Expected<SongSamples, DecodeError> DecodeFlac(ByteSource& source, const DecodeLimits& limits,
                                              bool inOgg) {
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) return Refuse(DecodeFault::NoMemory);
    struct Closer {
        FLAC__StreamDecoder* decoder;
        ~Closer() { FLAC__stream_decoder_delete(decoder); }
    } closer{decoder};
    FlacDecoding decoding{&source, &limits, std::nullopt, std::nullopt, {}, 0, 0};
    // Both functions take the same callbacks; they differ in whether the FLAC frames are wrapped
    // in Ogg pages.
    const auto init =
        inOgg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
    const FLAC__StreamDecoderInitStatus status =
        init(decoder, FlacRead, FlacSeek, FlacTell, FlacLength, FlacEof, FlacWrite, FlacMetadata,
             FlacError, &decoding);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return Refuse(DecodeFault::Unsupported,
                      std::string("libFLAC: ") + FLAC__StreamDecoderInitStatusString[status]);
    }
    const bool finished = FLAC__stream_decoder_process_until_end_of_stream(decoder) != 0;
    // An error noted by a callback says more than libFLAC's state after the abort it caused, so it
    // is looked at first. A failed Put is kept in the converter instead: the state is then passed
    // over below, and Finish returns that error.
    if (decoding.error) return Unexpected<DecodeError>(*decoding.error);
    if (!decoding.converter) return Refuse(DecodeFault::Damaged, "libFLAC: no stream information");
    if (!finished && !decoding.converter->Error()) {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        return Refuse(DecodeFault::Damaged,
                      std::string("libFLAC: ") + FLAC__StreamDecoderStateString[state]);
    }
    return decoding.converter->Finish();
}

mpg123_ssize_t Mpg123Read(void* context, void* out, size_t count) {
    const std::int64_t got = static_cast<ByteSource*>(context)->Read(out, count);
    return got < 0 ? -1 : static_cast<mpg123_ssize_t>(got);
}

off_t Mpg123Seek(void* context, off_t offset, int whence) {
    auto& source = *static_cast<ByteSource*>(context);
    if (VorbisSeek(context, offset, whence) != 0) return -1;
    // libmpg123 wants the new position back, not the 0 that the Vorbis and Opus callbacks return.
    return static_cast<off_t>(source.Tell());
}

// Names the same encodings that DecodeMp3 allows libmpg123 to choose. One added to that list needs
// a case here too, or songs that come out in it are refused.
std::optional<SDL_AudioFormat> SdlFormatOfMpg123(int encoding) {
    switch (encoding) {
        case MPG123_ENC_SIGNED_8:
            return AUDIO_S8;
        case MPG123_ENC_UNSIGNED_8:
            return AUDIO_U8;
        case MPG123_ENC_SIGNED_16:
            return AUDIO_S16SYS;
        case MPG123_ENC_UNSIGNED_16:
            return AUDIO_U16SYS;
        case MPG123_ENC_SIGNED_32:
            return AUDIO_S32SYS;
        case MPG123_ENC_FLOAT_32:
            return AUDIO_F32SYS;
        default:
            return std::nullopt;
    }
}

// libmpg123 picks its synthesis code for the CPU at run time (AVX, else SSE), the same
// choice on both systems on one machine. It is not pinned by name: asking for a decoder by
// name never returns in the Windows build of 1.31.2 (measured under Wine), and the plain
// SSE one differs from the AVX one by one step in a stereo mix.
const char* Mpg123Decoder() {
    // A static local is set up once even when several threads get here together, so mpg123_init
    // runs a single time, and before the first mpg123_new.
    static const bool initialised = [] { return mpg123_init() == MPG123_OK; }();
    static_cast<void>(initialised);
    // A null name makes mpg123_new take its default decoder.
    return nullptr;
}

Expected<SongSamples, DecodeError> DecodeMp3(ByteSource& source, const DecodeLimits& limits) {
    int made = MPG123_OK;
    mpg123_handle* handle = mpg123_new(Mpg123Decoder(), &made);
    if (handle == nullptr) {
        return Refuse(DecodeFault::NoMemory,
                      std::string("libmpg123: ") + mpg123_plain_strerror(made));
    }
    struct Closer {
        mpg123_handle* handle;
        ~Closer() {
            mpg123_close(handle);
            mpg123_delete(handle);
        }
    } closer{handle};
    // Gapless: the encoder's delay and padding that the LAME tag states are cut, so a song
    // loops without a gap.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    // Clears the output formats libmpg123 allows by itself. The loop then allows mono and stereo
    // at each rate the library lists, in the encodings that SdlFormatOfMpg123 can name.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO,
                      MPG123_ENC_SIGNED_8 | MPG123_ENC_UNSIGNED_8 | MPG123_ENC_SIGNED_16 |
                          MPG123_ENC_UNSIGNED_16 | MPG123_ENC_SIGNED_32 | MPG123_ENC_FLOAT_32);
    }
    // The reader has to be replaced before the open, which already reads through it. No cleanup
    // callback is given, since the source belongs to the caller.
    if (mpg123_replace_reader_handle(handle, Mpg123Read, Mpg123Seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle, &source) != MPG123_OK) {
        return Refuse(DecodeFault::Damaged, std::string("libmpg123: ") + mpg123_strerror(handle));
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    // Fetched before the loop, because the converter has to be built for the layout before the
    // first samples reach it.
    if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) {
        return Refuse(DecodeFault::Damaged, std::string("libmpg123: ") + mpg123_strerror(handle));
    }
    const std::optional<SDL_AudioFormat> sdlFormat = SdlFormatOfMpg123(encoding);
    if (!sdlFormat || rate <= 0 || channels < 1) {
        return Refuse(DecodeFault::Unsupported, "libmpg123 chose an output SDL does not take");
    }
    SourceFormat format;
    format.format = *sdlFormat;
    format.channels = channels;
    format.rate = static_cast<std::uint64_t>(rate);
    const off_t length = mpg123_length(handle);
    format.frames = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    // Without the encoder's tag libmpg123 estimates the length from the file's size.
    format.framesExact = false;
    Converter converter(limits, format);
    if (converter.Error()) return Unexpected<DecodeError>(*converter.Error());
    // 16,384 bytes, which is 2048 stereo frames of 4-byte samples; mono or narrower samples just
    // give more frames a read.
    std::vector<unsigned char> buffer(std::size_t{2048} * 2 * 4);
    for (;;) {
        size_t done = 0;
        const int result = mpg123_read(handle, buffer.data(), buffer.size(), &done);
        // Comes before the result is looked at, because a read that ends the song may still have
        // delivered bytes.
        if (done > 0 && !converter.Put(buffer.data(), done)) break;
        if (result == MPG123_DONE) break;
        if (result == MPG123_NEW_FORMAT) {
            long nowRate = 0;
            int nowChannels = 0;
            int nowEncoding = 0;
            mpg123_getformat(handle, &nowRate, &nowChannels, &nowEncoding);
            // The notice may come without a real change of layout, in which case decoding goes on.
            if (nowRate != rate || nowChannels != channels || nowEncoding != encoding) {
                return Refuse(DecodeFault::Unsupported,
                              "its frames change rate or channels part-way");
            }
            continue;
        }
        if (result != MPG123_OK) {
            return Refuse(DecodeFault::Damaged,
                          std::string("libmpg123: ") + mpg123_strerror(handle));
        }
    }
    return converter.Finish();
}

// ---------------------------------------------------------------------------------------
// Which decoder: the first bytes, never the name.
// ---------------------------------------------------------------------------------------

enum class Container { Wav, Aiff, Vorbis, Opus, OggFlac, Flac, Mp3, Unknown };

// The length is tested first, so a text that would run past `size` is no match and nothing beyond
// it is compared.
bool StartsWith(const std::uint8_t* bytes, std::size_t size, std::size_t at, const char* text) {
    const std::size_t length = std::strlen(text);
    return at + length <= size && std::memcmp(bytes + at, text, length) == 0;
}

Container ContainerOf(const std::uint8_t* head, std::size_t size) {
    // Both marks are needed, as RIFF and FORM wrap other kinds of data as well. A FORM of type
    // AIFC matches nothing here and ends as Unknown.
    if (StartsWith(head, size, 0, "RIFF") && StartsWith(head, size, 8, "WAVE"))
        return Container::Wav;
    if (StartsWith(head, size, 0, "FORM") && StartsWith(head, size, 8, "AIFF"))
        return Container::Aiff;
    if (StartsWith(head, size, 0, "fLaC")) return Container::Flac;
    if (StartsWith(head, size, 0, "OggS")) {
        // The first page's first packet names the codec: 27 header bytes, the segment table.
        if (size < 28) return Container::Unknown;
        // Byte 26 counts the entries of the segment table, one byte each, so with one entry the
        // packet starts at 28. A long table may put the packet past the bytes that were read, and
        // then no codec matches.
        const std::size_t packet = 27 + head[26];
        if (StartsWith(head, size, packet, "\x01vorbis")) return Container::Vorbis;
        if (StartsWith(head, size, packet, "OpusHead")) return Container::Opus;
        // Written as two strings because a hex escape takes in every hex digit that follows: in
        // one string, the F of FLAC would become part of the number.
        if (StartsWith(head, size, packet,
                       "\x7F"
                       "FLAC"))
            return Container::OggFlac;
        return Container::Unknown;
    }
    // An ID3 tag stands before the MPEG frames; what follows it is left to libmpg123 to judge.
    if (StartsWith(head, size, 0, "ID3")) return Container::Mp3;
    // An MPEG audio layer III frame sync: 11 set bits, a version, layer bits 01.
    if (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) == 0x02) {
        // FF FB gets here: FB has its top three bits set, and FB & 06 is 02. FF F1, as an AAC
        // stream may begin, has layer bits 00 and does not.
        return Container::Mp3;
    }
    return Container::Unknown;
}

Expected<SongSamples, DecodeError> DecodeSource(ByteSource& source, const DecodeLimits& limits) {
    // Tested before anything is read, since the conversion divides by the device's frame size.
    if (limits.device.frequency == 0 || limits.device.channels == 0 ||
        limits.device.bytesPerSample == 0) {
        return Refuse(DecodeFault::NoDevice);
    }
    // 64 bytes hold the marks at the start of a file and the beginning of an Ogg stream's first
    // packet after a short segment table. A shorter file gives fewer, and ContainerOf is told how
    // many.
    std::uint8_t head[64] = {};
    const std::int64_t got = source.Read(head, sizeof head);
    if (got < 0) return Refuse(DecodeFault::ReadFailed, "the first bytes could not be read");
    const Container container = ContainerOf(head, static_cast<std::size_t>(got));
    // The codec libraries read a file from its first byte, so the source goes back to the start
    // before any of them sees it.
    if (!source.Seek(0, platform::SeekFrom::Start)) return Refuse(DecodeFault::ReadFailed, "seek");
    switch (container) {
        case Container::Wav:
            return DecodeWav(source, limits);
        case Container::Aiff:
            return DecodeAiff(source, limits);
        case Container::Vorbis:
            return DecodeVorbis(source, limits);
        case Container::Opus:
            return DecodeOpus(source, limits);
        case Container::Flac:
            return DecodeFlac(source, limits, false);
        case Container::OggFlac:
            return DecodeFlac(source, limits, true);
        case Container::Mp3:
            return DecodeMp3(source, limits);
        case Container::Unknown:
            break;
    }
    return Refuse(DecodeFault::NotAFormat, got == 0 ? "an empty file" : "");
}

}  // namespace

// The conversion built here is never run and its result is dropped; the call serves only for what
// SDL sets up inside itself when a conversion is built.
void PrepareSongDecoding() {
    SDL_AudioCVT cvt;
    static_cast<void>(SDL_BuildAudioCVT(&cvt, AUDIO_S16SYS, 2, 44100, AUDIO_S16SYS, 1, 44100));
}

Expected<SongSamples, DecodeError> DecodeSongFile(const std::string& path,
                                                  const DecodeLimits& limits) {
    const platform::SongFileOpen open = platform::OpenSongFile(path.c_str());
    switch (open.kind) {
        case platform::SongFileKind::Folder:
            return Refuse(DecodeFault::Folder);
        case platform::SongFileKind::PipeOrDevice:
            return Refuse(DecodeFault::PipeOrDevice);
        case platform::SongFileKind::NotOpened:
            return Refuse(DecodeFault::NotOpened, open.reason);
        case platform::SongFileKind::File:
            break;
    }
    // Declared before the source, so on each return from here the source is gone before the file
    // is closed.
    struct Closer {
        platform::SongFile file;
        ~Closer() { platform::CloseSongFile(file); }
    } closer{open.file};
    ByteSource source(open.file);
    Expected<SongSamples, DecodeError> decoded = DecodeSource(source, limits);
    // A codec library may report a failed read as damage or in words of its own. Where the source
    // saw the system fail, that is given as the cause instead.
    if (!decoded && source.Failed()) return Refuse(DecodeFault::ReadFailed, "a read failed");
    return decoded;
}

Expected<SongSamples, DecodeError> DecodeSongBytes(const std::uint8_t* bytes, std::size_t size,
                                                   const DecodeLimits& limits) {
    // The bytes are not copied, so they have to stay in place until this returns; the samples
    // returned do not point into them.
    ByteSource source(bytes, size);
    return DecodeSource(source, limits);
}

std::uint64_t ResampledFrames(std::uint64_t frames, std::uint64_t rate, std::uint64_t deviceRate) {
    // Keeps the divisions below from dividing by zero. Converter takes the 0 as an unknown length.
    if (rate == 0) return 0;
    if (rate == deviceRate) return frames;
    // frames x deviceRate / rate, rounded: the whole seconds and the rest apart, so only a
    // result that does not fit itself saturates.
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
    // For 100,000 frames from 44,100 to 48,000 Hz, the 2 whole seconds give 96,000 and the other
    // 11,800 frames give 12,843.5, rounded to 12,844: together 108,844.
    const std::uint64_t seconds = frames / rate;
    if (deviceRate != 0 && seconds > kSaturated / deviceRate) return kSaturated;
    const std::uint64_t whole = seconds * deviceRate;
    // A rate is at most 2^32 (a WAV's field) and a device's far below 2^31: no overflow.
    const std::uint64_t rest = (frames % rate * deviceRate * 2 + rate) / (rate * 2);
    // Compared by subtraction, since the sum itself could wrap before it was tested.
    return whole > kSaturated - rest ? kSaturated : whole + rest;
}

std::string DecodeFaultText(const DecodeError& error, std::uint64_t maxChunkBytes,
                            std::uint64_t deviceBytesPerSecond) {
    // Adds the detail in brackets where there is one. The cases that return a plain text leave the
    // detail out.
    const auto withDetail = [&](const std::string& text) {
        return error.detail.empty() ? text : text + " (" + error.detail + ")";
    };
    switch (error.fault) {
        case DecodeFault::NoDevice:
            return "no audio device is open, so nothing decodes";
        case DecodeFault::Folder:
            return "a folder: the module never looks inside";
        case DecodeFault::PipeOrDevice:
            return "a pipe, socket or device, not a file";
        case DecodeFault::NotOpened:
            return withDetail("cannot be opened");
        case DecodeFault::NotAFormat:
            return withDetail(
                "not a format the module decodes (WAV, AIFF, OGG Vorbis, OGG Opus, "
                "FLAC, MP3)");
        case DecodeFault::Unsupported:
            return withDetail("an encoding the module does not decode");
        case DecodeFault::Damaged:
            return withDetail("damaged or cut short, or not what its first bytes say");
        case DecodeFault::ReadFailed:
            return withDetail("the system failed to read it");
        case DecodeFault::NoAudio:
            return withDetail("holds no audio");
        case DecodeFault::StatedOverLimit:
        case DecodeFault::OverLimit: {
            // The hours are rounded down: 4,147,200,000 bytes at 192,000 a second are 21,600
            // seconds, so 6 hours. With a rate of 0 the text says 0 hours but still gives the
            // bytes.
            const std::uint64_t seconds =
                deviceBytesPerSecond == 0 ? 0 : maxChunkBytes / deviceBytesPerSecond;
            return std::string(error.fault == DecodeFault::StatedOverLimit
                                   ? "its header states a length over"
                                   : "decodes to more than") +
                   " the limit of " + std::to_string(seconds / 3600) + " hours (" +
                   std::to_string(maxChunkBytes) + " bytes on this device)";
        }
        case DecodeFault::NoMemory:
            return withDetail("not enough memory to decode it");
    }
    // Reached only for a value that no case names. With no default in the switch, a compiler can
    // warn when a new fault is added without a text.
    return withDetail("refused");
}

}  // namespace kestrune::music
