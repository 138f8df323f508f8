#pragma once
// The kit's code memory, written once over the platform's primitives (QueryRegion, MapAt,
// Unmap, Protect, FlushCode): where a block goes, how code is written, how far it can be
// read. The caller's code is never left writable: a block from AllocateCodeNear and any
// patched code are readable and executable; every write goes through WriteCode, which
// opens the pages for the copy only. Nothing here touches the heap.

#include <cstddef>
#include <cstdint>

namespace kestrune::hookkit {

// Distance within which AllocateCodeNear places every byte of a block: a little less than
// the reach of a rel32 jump or a RIP-relative displacement (+-2 GiB).
inline constexpr std::uint64_t kCodeNearReach = 0x7FFF0000;

// Readable, executable memory (zero-filled) of at least `size` bytes, every byte of it
// within kCodeNearReach of `target`, at the free place nearest the target; nullptr when
// there is none. Fill it with WriteCode.
void* AllocateCodeNear(std::uint64_t target, std::size_t size);

// The granularity of protections in code memory: blocks and the parts of them given
// another protection are whole multiples of it.
std::size_t CodePageSize();

// Makes `size` bytes (whole pages) of a block from AllocateCodeNear readable and writable
// and no longer executable: data that the block's code updates as it runs. False when the
// system refused.
bool ProtectReadWrite(void* address, std::size_t size);

// Releases a block from AllocateCodeNear; `size` is the size that was asked for. False
// when the system refused (the block then stays mapped).
bool FreeCode(void* block, std::size_t size);

// Writes `size` bytes at `address` in code that is mapped readable (and maybe writable):
// makes the pages writable, copies, gives each page back the protection it had and
// flushes the instruction cache. A write that lies inside one aligned 8-byte word is a
// single store, so a thread running that code sees the old or the new bytes, never a mix.
// False, with nothing written, when a page is unmapped or unreadable or its protection
// cannot be changed (the pages opened so far are given back theirs); false also when the
// copy was made but a page's protection could not be given back.
bool WriteCode(void* address, const void* bytes, std::size_t size);

// How many of the `size` bytes from `address` on can be read (mapped and readable,
// counted from `address` up to the first byte that is not); 0 when `address` itself is not.
std::size_t ReadableCodeBytes(std::uint64_t address, std::size_t size);

}  // namespace kestrune::hookkit
