#pragma once
// Inside the kit: decoding the instructions a patch displaces, and the machine code the
// kit writes (the patch jump, the relay, the trampoline). Pure functions of bytes and
// addresses; nothing here touches memory other than what it is handed.

#include <cstddef>
#include <cstdint>

#include "hookkit/HookKit.h"

namespace kestrune::hookkit::detail {

// E9 <rel32>   jmp rel32
inline constexpr std::size_t kPatchLength = 5;
// FF 25 00 00 00 00 <abs64>
inline constexpr std::size_t kAbsoluteJumpLength = 14;
// Instructions before the 5th byte are at least one byte long, and the last may run 14
// bytes past it: at most 5 instructions and 4 + 15 bytes are displaced.
inline constexpr std::size_t kMaxDisplacedInstructions = kPatchLength;
inline constexpr std::size_t kMaxDisplacedLength = kPatchLength - 1 + 15;
// Bytes read from the target for decoding (the decoder may look at up to 15 per step).
inline constexpr std::size_t kDecodeWindow = 32;
// Each displaced instruction grows to at most 19 bytes (a counter jump with an address-size
// prefix), plus the jump back.
inline constexpr std::size_t kMaxEmittedPerInstruction = 19;
inline constexpr std::size_t kMaxTrampolineLength =
    kMaxDisplacedInstructions * kMaxEmittedPerInstruction + kAbsoluteJumpLength;

enum class InstructionKind : std::uint8_t {
    Copy,             // position-independent: copied as it is
    RipRelative,      // a [rip+disp32] operand: copied with the displacement recomputed
    Jump,             // jmp rel8 / rel32
    ConditionalJump,  // jcc rel8 / rel32
    Call,             // call rel32
    CounterJump,      // loop, loope, loopne, jrcxz, jecxz (rel8 only, no inverse)
};

struct DisplacedInstruction {
    std::uint8_t offset = 0;  // from the target
    std::uint8_t length = 0;
    InstructionKind kind = InstructionKind::Copy;
    std::uint8_t displacementOffset = 0;  // RipRelative: where its disp32 lies in it
    std::uint8_t condition = 0;           // ConditionalJump: the condition code (0..15)
    std::uint64_t reaches = 0;            // RipRelative: the operand's address; else the target
};

struct Prologue {
    std::uint64_t address = 0;
    std::uint8_t length = 0;  // displaced bytes: whole instructions covering the patch
    std::uint8_t count = 0;
    std::uint8_t bytes[kMaxDisplacedLength] = {};
    DisplacedInstruction instructions[kMaxDisplacedInstructions] = {};
};

// Decodes the whole instructions that the patch at `address` displaces. `code` holds
// kDecodeWindow bytes copied from `address`, of which the first `readable` are the
// target's (the rest are padding and must not be displaced).
HookStatus DecodePrologue(const std::uint8_t* code, std::size_t readable, std::uint64_t address,
                          Prologue& prologue);

// How much of a function the branch check follows: the bytes from its start (as far as
// they can be read), and the instructions decoded along every path.
inline constexpr std::size_t kFlowWindow = 4096;
inline constexpr std::size_t kMaxFlowInstructions = 2048;

// Follows the function's code from `address` (its `readable` bytes copied at `code`, at most
// kFlowWindow) along every path: fall-through, both ways of a conditional branch, the
// target of a direct jump; a path ends at a return, an indirect or far jump, a jump out of
// the window, padding (int3, ud2, hlt) or bytes that do not decode. Calls are not followed
// (the callee is another function) but their target is checked. Fails with
// BranchIntoPatch, naming the branch, when one lands strictly inside the `displaced` bytes
// from `address`. Jump tables (indirect jumps through a table) are not followed: a case
// label inside the displaced bytes is not seen.
HookStatus CheckBranchesIntoPatch(const std::uint8_t* code, std::size_t readable,
                                  std::uint64_t address, std::size_t displaced);

// The trampoline for `prologue` as it will run at `trampolineAddress`: its instructions,
// relocated, then a jump back to the first byte after them. `out` holds at least
// kMaxTrampolineLength bytes; `length` receives the size written. `starts`, when given,
// receives for each displaced instruction the offset of its copy in the trampoline (the
// same instruction, for a thread stopped at it to go on from).
HookStatus EmitTrampoline(const Prologue& prologue, std::uint64_t trampolineAddress,
                          std::uint8_t* out, std::size_t& length, std::uint8_t* starts = nullptr);

// FF 25 00 00 00 00 <abs64>: a jump that reaches anywhere.
void EmitAbsoluteJump(std::uint64_t destination, std::uint8_t* out);

// The relay at `from` to a plain hook's detour: E9 <rel32> when a rel32 reaches `to`,
// else FF 25 00 00 00 00 <abs64>. `out` holds kAbsoluteJumpLength bytes; returns the size
// written (kPatchLength or kAbsoluteJumpLength).
std::size_t EmitRelay(std::uint64_t from, std::uint64_t to, std::uint8_t* out);

// A work hook's block: a page of data, then a page of code.
//
//   data + 0x00   in-flight count (8 bytes): threads between the entry's first and last
//                 instruction that may be inside the work or about to enter it
//   data + 0x08   present flag (1 byte): the work may be called
//   data + 0x10   the work's address (8 bytes)
//   data + 0x20   the system's unwind record for the entry (kCodeFrameRecordSize bytes)
//   data + 0x40   "KSTWORK2", then the target's address (8 bytes), the displaced length
//                 (1 byte) and the displaced bytes: how a kit loaded again (the module
//                 loaded again) finds the block kept for a target and reuses it
//   code + 0      the entry (kWorkEntryLength bytes), the target's patch jumps here
//   code + kWorkEntryLength   the trampoline, which the entry runs into
//   code + kWorkHandlerOffset the entry's unwind handler: the unwinder calls it when an
//                 exception leaves the work and takes the entry's frame off the stack
inline constexpr std::size_t kWorkInFlightOffset = 0x00;
inline constexpr std::size_t kWorkPresentOffset = 0x08;
inline constexpr std::size_t kWorkAddressOffset = 0x10;
inline constexpr std::size_t kWorkFrameRecordOffset = 0x20;
inline constexpr std::size_t kWorkMagicOffset = 0x40;
inline constexpr std::size_t kWorkTargetOffset = 0x48;
inline constexpr std::size_t kWorkDisplacedOffset = 0x50;  // length, then the bytes
// The magic names the block's layout: a block of another layout (one without the unwind
// handler) is never taken for one of this.
inline constexpr char kWorkMagic[8] = {'K', 'S', 'T', 'W', 'O', 'R', 'K', '2'};
inline constexpr std::size_t kWorkEntryLength = 197;
// The part of the entry that has moved the stack pointer: from kWorkPrologueLength (the
// end of its `sub rsp`) to kWorkFrameEnd (the end of its `add rsp`), by kWorkStackBytes.
inline constexpr std::uint32_t kWorkPrologueLength = 28;
inline constexpr std::uint32_t kWorkFrameEnd = 189;
inline constexpr std::uint32_t kWorkStackBytes = 184;
// A thread whose next instruction lies in [kWorkCountedBegin, kWorkCountedEnd) of the
// entry has been counted in and not yet counted out.
inline constexpr std::size_t kWorkCountedBegin = 8;
inline constexpr std::size_t kWorkCountedEnd = kWorkEntryLength;

// The unwind handler sits past the longest trampoline.
inline constexpr std::size_t kWorkHandlerOffset = 320;
inline constexpr std::size_t kWorkHandlerLength = 26;
static_assert(kWorkEntryLength + kMaxTrampolineLength <= kWorkHandlerOffset);

// The entry of a work hook as it will run at `entryAddress`, over its data at
// `dataAddress`: count in, call the work with the argument registers kept if the present
// flag is up, count out, then fall into the trampoline that follows it. Writes
// kWorkEntryLength bytes; false when the data lies out of a disp32's reach.
bool EmitWorkEntry(std::uint64_t entryAddress, std::uint64_t dataAddress, std::uint8_t* out);

// The unwind handler of the entry at `handlerAddress - kWorkHandlerOffset` (Windows x64's
// handler convention, platform/CodeMemory.h), over the same data: the unwinder calls it
// only for an entry frame it unwinds from the framed stretch [kWorkPrologueLength,
// kWorkFrameEnd), where the thread has been counted in (from kWorkCountedBegin) and not yet
// out (at kWorkFrameEnd). There an exception has left the work (or a stack overflow the
// entry's saves), and the thread will never reach the entry's count out: the handler
// counts it out instead, unless the unwind ends in this frame (then the frame goes on).
// Otherwise (the search for a handler) it does nothing. Both ways it lets the search go
// on. Writes kWorkHandlerLength bytes; false when the data lies out of a disp32's reach.
bool EmitWorkUnwindHandler(std::uint64_t handlerAddress, std::uint64_t dataAddress,
                           std::uint8_t* out);

// E9 <rel32> at `from` jumping to `to`; false when `to` is out of a rel32's reach.
bool EmitPatchJump(std::uint64_t from, std::uint64_t to, std::uint8_t* out);

}  // namespace kestrune::hookkit::detail
