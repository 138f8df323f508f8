// Decoding the displaced instructions with Capstone and writing their relocated copies.
#include "hookkit/Relocator.h"

#include <capstone/capstone.h>

#include <cstring>
#include <limits>

#include "platform/CodeMemory.h"

namespace kestrune::hookkit::detail {
namespace {

HookStatus Failure(HookError error, std::uint64_t target, std::uint64_t address) {
    HookStatus status;
    status.error = error;
    status.target = target;
    status.address = address;
    status.offset = static_cast<std::uint8_t>(address - target);
    return status;
}

// Appends `text` to the status's instruction text, cut to fit.
void AppendText(HookStatus& status, const char* text) {
    std::size_t length = std::strlen(status.instruction);
    while (*text != '\0' && length + 1 < sizeof status.instruction) {
        status.instruction[length++] = *text++;
    }
    status.instruction[length] = '\0';
}

HookStatus InstructionFailure(HookError error, std::uint64_t target, const cs_insn& insn) {
    HookStatus status = Failure(error, target, insn.address);
    AppendText(status, insn.mnemonic);
    if (insn.op_str[0] != '\0') {
        AppendText(status, " ");
        AppendText(status, insn.op_str);
    }
    return status;
}

bool HasGroup(const cs_insn& insn, std::uint8_t group) {
    for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i) {
        if (insn.detail->groups[i] == group) return true;
    }
    return false;
}

// After these the function's straight-line code is over: the bytes that follow belong to
// something else (padding, another function, a branch target) and must not be displaced.
bool EndsFlow(const cs_insn& insn) {
    switch (insn.id) {
        case X86_INS_JMP:
        case X86_INS_LJMP:
        case X86_INS_INT3:
        case X86_INS_UD2:
        case X86_INS_HLT:
            return true;
        default:
            return HasGroup(insn, X86_GRP_RET) || HasGroup(insn, X86_GRP_IRET);
    }
}

std::int32_t ReadInt32(const std::uint8_t* bytes) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void WriteInt32(std::uint8_t* bytes, std::int32_t value) {
    std::memcpy(bytes, &value, sizeof value);
}

void WriteUInt64(std::uint8_t* bytes, std::uint64_t value) {
    std::memcpy(bytes, &value, sizeof value);
}

bool FitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// Sorts one decoded instruction into what its relocation needs; a failure status when it
// cannot be moved.
HookStatus Classify(const cs_insn& insn, std::uint64_t target, DisplacedInstruction& out) {
    const cs_x86& x86 = insn.detail->x86;
    out.kind = InstructionKind::Copy;

    for (std::uint8_t i = 0; i < x86.op_count; ++i) {
        const cs_x86_op& operand = x86.operands[i];
        if (operand.type != X86_OP_MEM) continue;
        if (operand.mem.base == X86_REG_EIP || operand.mem.index == X86_REG_RIP ||
            operand.mem.index == X86_REG_EIP) {
            return InstructionFailure(HookError::Unrelocatable, target, insn);
        }
        if (operand.mem.base != X86_REG_RIP) continue;
        // A RIP-relative operand always has a 32-bit displacement (ModRM mod=00 rm=101):
        //
        //   0F B6 05 [d0 d1 d2 d3]         movzx eax, byte ptr [rip+disp32]
        //   81 3D [d0 d1 d2 d3] i0 i1 i2 i3 cmp dword ptr [rip+disp32], imm32
        //         ^ disp_offset            ^ rip = the end of the instruction, past any imm
        //
        // Capstone 4 reports disp_size wrongly after a 66 prefix, so the four bytes at
        // disp_offset are checked against the decoded displacement instead.
        const std::uint8_t at = x86.encoding.disp_offset;
        if (at == 0 || at + 4u > insn.size ||
            ReadInt32(insn.bytes + at) != static_cast<std::int64_t>(operand.mem.disp)) {
            return InstructionFailure(HookError::Unrelocatable, target, insn);
        }
        out.kind = InstructionKind::RipRelative;
        out.displacementOffset = at;
        out.reaches = insn.address + insn.size + static_cast<std::uint64_t>(operand.mem.disp);
        // Data read from the bytes the patch replaces would change under it; an address
        // taken (lea) is still right.
        const std::uint64_t size = operand.size == 0 ? 1 : operand.size;
        if (insn.id != X86_INS_LEA && out.reaches < target + kPatchLength &&
            out.reaches + size > target) {
            return InstructionFailure(HookError::Unrelocatable, target, insn);
        }
    }

    if (!HasGroup(insn, X86_GRP_BRANCH_RELATIVE)) return {};
    if (out.kind != InstructionKind::Copy || x86.op_count != 1 ||
        x86.operands[0].type != X86_OP_IMM) {
        return InstructionFailure(HookError::Unrelocatable, target, insn);
    }
    // An operand-size prefix cuts the target to 16 bits on some processors: never moved.
    for (std::uint8_t prefix : x86.prefix) {
        if (prefix == 0x66) return InstructionFailure(HookError::Unrelocatable, target, insn);
    }
    out.reaches = static_cast<std::uint64_t>(x86.operands[0].imm);
    const std::uint8_t opcode = x86.opcode[0];
    if (opcode == 0xEB || opcode == 0xE9) {
        out.kind = InstructionKind::Jump;
    } else if (opcode == 0xE8) {
        out.kind = InstructionKind::Call;
    } else if (opcode >= 0x70 && opcode <= 0x7F) {
        out.kind = InstructionKind::ConditionalJump;
        out.condition = opcode & 0x0F;
    } else if (opcode == 0x0F && x86.opcode[1] >= 0x80 && x86.opcode[1] <= 0x8F) {
        out.kind = InstructionKind::ConditionalJump;
        out.condition = x86.opcode[1] & 0x0F;
    } else if (opcode >= 0xE0 && opcode <= 0xE3 && insn.size <= 3 &&
               insn.bytes[insn.size - 2] == opcode) {
        // At most an address-size prefix (67: ecx), so its copy stays within
        // kMaxEmittedPerInstruction.
        out.kind = InstructionKind::CounterJump;
    } else {
        // xbegin and anything else relative that has no absolute form here.
        return InstructionFailure(HookError::Unrelocatable, target, insn);
    }
    return {};
}

// The x86-64 decoder with operand details on and one instruction's buffer, for the length
// of a scope.
struct Decoder {
    csh handle = 0;
    cs_insn* insn = nullptr;
    bool open = false;

    Decoder() {
        open = cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK;
        if (!open) return;
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
        insn = cs_malloc(handle);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (insn != nullptr) cs_free(insn, 1);
        if (open) cs_close(&handle);
    }

    bool Ready() const { return insn != nullptr; }
};

// (Assigning a Prologue{} temporary here crashes g++ 12.)
void ResetPrologue(Prologue& prologue) {
    static const Prologue kEmpty;
    prologue = kEmpty;
}

struct Emitter {
    std::uint8_t* out;
    std::size_t length;
    std::uint64_t base;

    std::uint64_t Here() const { return base + length; }
    void Byte(std::uint8_t value) { out[length++] = value; }
    void Bytes(const std::uint8_t* bytes, std::size_t count) {
        std::memcpy(out + length, bytes, count);
        length += count;
    }
    void AbsoluteJump(std::uint64_t destination) {
        EmitAbsoluteJump(destination, out + length);
        length += kAbsoluteJumpLength;
    }
};

}  // namespace

HookStatus DecodePrologue(const std::uint8_t* code, std::size_t readable, std::uint64_t address,
                          Prologue& prologue) {
    ResetPrologue(prologue);
    prologue.address = address;
    if (readable > kDecodeWindow) readable = kDecodeWindow;

    const Decoder decoder;
    if (!decoder.Ready()) return Failure(HookError::Undecodable, address, address);
    const csh handle = decoder.handle;
    cs_insn* const insn = decoder.insn;

    HookStatus status;
    std::size_t offset = 0;
    while (offset < kPatchLength) {
        if (offset >= readable) {
            status = Failure(HookError::TooShort, address, address + offset);
            break;
        }
        const std::uint8_t* cursor = code + offset;
        std::size_t left = kDecodeWindow - offset;
        std::uint64_t at = address + offset;
        if (!cs_disasm_iter(handle, &cursor, &left, &at, insn)) {
            status = Failure(HookError::Undecodable, address, address + offset);
            break;
        }
        if (offset + insn->size > readable) {
            // The instruction runs past the last readable byte: the function cannot be
            // this long.
            status = InstructionFailure(HookError::TooShort, address, *insn);
            break;
        }
        DisplacedInstruction& displaced = prologue.instructions[prologue.count];
        status = Classify(*insn, address, displaced);
        if (!status) break;
        displaced.offset = static_cast<std::uint8_t>(offset);
        displaced.length = static_cast<std::uint8_t>(insn->size);
        ++prologue.count;
        offset += insn->size;
        if (offset < kPatchLength && EndsFlow(*insn)) {
            status = InstructionFailure(HookError::TooShort, address, *insn);
            break;
        }
    }

    if (status) {
        prologue.length = static_cast<std::uint8_t>(offset);
        std::memcpy(prologue.bytes, code, offset);
        // A branch into the displaced bytes would land in the patch, or in an instruction
        // whose copy now lies elsewhere. Its start is fine: that is the hooked entry.
        for (std::uint8_t i = 0; i < prologue.count && status; ++i) {
            const DisplacedInstruction& displaced = prologue.instructions[i];
            if (displaced.kind == InstructionKind::Copy ||
                displaced.kind == InstructionKind::RipRelative) {
                continue;
            }
            if (displaced.reaches > address && displaced.reaches < address + offset) {
                const std::uint8_t* cursor = code + displaced.offset;
                std::size_t left = displaced.length;
                std::uint64_t at = address + displaced.offset;
                cs_disasm_iter(handle, &cursor, &left, &at, insn);
                status = InstructionFailure(HookError::BranchIntoPatch, address, *insn);
            }
        }
    }

    if (!status) ResetPrologue(prologue);
    return status;
}

HookStatus CheckBranchesIntoPatch(const std::uint8_t* code, std::size_t readable,
                                  std::uint64_t address, std::size_t displaced) {
    if (readable > kFlowWindow) readable = kFlowWindow;
    const Decoder decoder;
    if (!decoder.Ready()) return Failure(HookError::Undecodable, address, address);
    const csh handle = decoder.handle;
    cs_insn* const insn = decoder.insn;

    // Offsets still to follow, and the ones already decoded (one bit each).
    std::uint16_t pending[kMaxFlowInstructions];
    std::size_t pendingCount = 0;
    std::uint8_t seen[kFlowWindow / 8] = {};
    const auto follow = [&](std::uint64_t to) {
        if (to < address || to >= address + readable) return;  // out of the window
        const auto offset = static_cast<std::size_t>(to - address);
        if ((seen[offset / 8] >> (offset % 8)) & 1u) return;
        seen[offset / 8] = static_cast<std::uint8_t>(seen[offset / 8] | (1u << (offset % 8)));
        if (pendingCount < kMaxFlowInstructions) {
            pending[pendingCount++] = static_cast<std::uint16_t>(offset);
        }
    };

    HookStatus status;
    std::size_t decoded = 0;
    follow(address);
    while (pendingCount > 0 && decoded < kMaxFlowInstructions && status) {
        const std::size_t offset = pending[--pendingCount];
        const std::uint8_t* cursor = code + offset;
        std::size_t left = readable - offset;
        std::uint64_t at = address + offset;
        if (!cs_disasm_iter(handle, &cursor, &left, &at, insn)) continue;  // not code
        ++decoded;
        const std::uint64_t next = insn->address + insn->size;
        if (HasGroup(*insn, X86_GRP_BRANCH_RELATIVE) && insn->detail->x86.op_count == 1 &&
            insn->detail->x86.operands[0].type == X86_OP_IMM) {
            const auto to = static_cast<std::uint64_t>(insn->detail->x86.operands[0].imm);
            if (to > address && to < address + displaced) {
                status = InstructionFailure(HookError::BranchIntoPatch, address, *insn);
                if (insn->address - address > 0xFF) status.offset = 0xFF;
                break;
            }
            if (insn->id == X86_INS_CALL) {
                follow(next);
            } else if (insn->id == X86_INS_JMP) {
                follow(to);
            } else {
                follow(to);
                follow(next);
            }
            continue;
        }
        // An indirect call returns here too.
        if (insn->id == X86_INS_CALL || !EndsFlow(*insn)) follow(next);
    }

    return status;
}

HookStatus EmitTrampoline(const Prologue& prologue, std::uint64_t trampolineAddress,
                          std::uint8_t* out, std::size_t& length, std::uint8_t* starts) {
    Emitter emit{out, 0, trampolineAddress};
    for (std::uint8_t i = 0; i < prologue.count; ++i) {
        const DisplacedInstruction& displaced = prologue.instructions[i];
        if (starts != nullptr) starts[i] = static_cast<std::uint8_t>(emit.length);
        const std::uint8_t* original = prologue.bytes + displaced.offset;
        switch (displaced.kind) {
            case InstructionKind::Copy:
                emit.Bytes(original, displaced.length);
                break;

            case InstructionKind::RipRelative: {
                // Same instruction, same length; only disp32 changes so that the new rip
                // (the copy's end) plus it reaches the same address.
                const std::int64_t displacement =
                    static_cast<std::int64_t>(displaced.reaches - (emit.Here() + displaced.length));
                if (!FitsInt32(displacement)) {
                    HookStatus status = Failure(HookError::Unrelocatable, prologue.address,
                                                prologue.address + displaced.offset);
                    AppendText(status, "[rip] operand out of the trampoline's reach");
                    return status;
                }
                const std::size_t start = emit.length;
                emit.Bytes(original, displaced.length);
                WriteInt32(out + start + displaced.displacementOffset,
                           static_cast<std::int32_t>(displacement));
                break;
            }

            case InstructionKind::Jump:
                // FF 25 00 00 00 00 <abs64>   jmp qword ptr [rip+0]   ; target follows
                emit.AbsoluteJump(displaced.reaches);
                break;

            case InstructionKind::Call: {
                // FF 15 02 00 00 00   call qword ptr [rip+2]  ; the abs64 after the EB 08
                // EB 08               jmp +8                  ; the call returns here, over it
                // <abs64>             the call's target
                static constexpr std::uint8_t kCallAbsolute[] = {0xFF, 0x15, 0x02, 0x00,
                                                                 0x00, 0x00, 0xEB, 0x08};
                emit.Bytes(kCallAbsolute, sizeof kCallAbsolute);
                WriteUInt64(out + emit.length, displaced.reaches);
                emit.length += 8;
                break;
            }

            case InstructionKind::ConditionalJump:
                // 7x^1 0E             j!cc +14                ; not taken: skip the jump
                // FF 25 00 00 00 00   jmp qword ptr [rip+0]   ; taken: the original target
                // <abs64>
                emit.Byte(static_cast<std::uint8_t>(0x70 | (displaced.condition ^ 1)));
                emit.Byte(kAbsoluteJumpLength);
                emit.AbsoluteJump(displaced.reaches);
                break;

            case InstructionKind::CounterJump:
                // [67] E0..E3 02      loop/jrcxz +2           ; taken: to the jump below
                // EB 0E               jmp +14                 ; not taken: skip it
                // FF 25 00 00 00 00   jmp qword ptr [rip+0]
                // <abs64>
                // These have no inverse, so the taken path hops over the fall-through.
                emit.Bytes(original, displaced.length - 1u);
                emit.Byte(0x02);
                emit.Byte(0xEB);
                emit.Byte(kAbsoluteJumpLength);
                emit.AbsoluteJump(displaced.reaches);
                break;
        }
    }
    // The jump back to the first byte the patch did not displace: the block lies near the
    // target, so a rel32 reaches it unless the trampoline is being built somewhere else.
    const std::uint64_t back = prologue.address + prologue.length;
    if (EmitPatchJump(emit.Here(), back, out + emit.length)) {
        emit.length += kPatchLength;
    } else {
        emit.AbsoluteJump(back);
    }
    length = emit.length;
    return {};
}

void EmitAbsoluteJump(std::uint64_t destination, std::uint8_t* out) {
    // FF 25 00 00 00 00   jmp qword ptr [rip+0]   ; absolute target follows
    // <abs64>
    static constexpr std::uint8_t kJumpIndirect[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(out, kJumpIndirect, sizeof kJumpIndirect);
    WriteUInt64(out + sizeof kJumpIndirect, destination);
}

std::size_t EmitRelay(std::uint64_t from, std::uint64_t to, std::uint8_t* out) {
    // E9 <rel32>               jmp rel32               ; one direct jump, when in reach
    if (EmitPatchJump(from, to, out)) return kPatchLength;
    // FF 25 00 00 00 00 <abs64> jmp qword ptr [rip+0]  ; else through the address after it
    EmitAbsoluteJump(to, out);
    return kAbsoluteJumpLength;
}

bool EmitWorkEntry(std::uint64_t entryAddress, std::uint64_t dataAddress, std::uint8_t* out) {
    // The frame while the work runs (rsp at entry = 16k + 8; 8 - 184 = -176, aligned for
    // the call): [rsp + 0x00] the work's home area (32 bytes), [rsp + 0x20] rcx, rdx, r8,
    // r9, rax, r10, r11, [rsp + 0x58] xmm0 to xmm5. The work keeps what the host's
    // convention makes it keep; the entry keeps every register the convention lets the work
    // destroy, so the trampoline starts with all of them (but the flags) as the host's
    // caller left them.
    static constexpr std::uint8_t kEntry[kWorkEntryLength] = {
        0xF0, 0x48, 0xFF, 0x05, 0,    0, 0,    0,  // +0    lock inc qword ptr [rip+inFlight]
        0x80, 0x3D, 0,    0,    0,    0, 0x00,     // +8    cmp byte ptr [rip+present], 0
        0x0F, 0x84, 0,    0,    0,    0,           // +15   je +189 (count out)
        0x48, 0x81, 0xEC, 0xB8, 0,    0, 0,        // +21   sub rsp, 184
        0x48, 0x89, 0x4C, 0x24, 0x20,              // +28   mov [rsp+0x20], rcx
        0x48, 0x89, 0x54, 0x24, 0x28,              // +33   mov [rsp+0x28], rdx
        0x4C, 0x89, 0x44, 0x24, 0x30,              // +38   mov [rsp+0x30], r8
        0x4C, 0x89, 0x4C, 0x24, 0x38,              // +43   mov [rsp+0x38], r9
        0x48, 0x89, 0x44, 0x24, 0x40,              // +48   mov [rsp+0x40], rax
        0x4C, 0x89, 0x54, 0x24, 0x48,              // +53   mov [rsp+0x48], r10
        0x4C, 0x89, 0x5C, 0x24, 0x50,              // +58   mov [rsp+0x50], r11
        0x0F, 0x11, 0x44, 0x24, 0x58,              // +63   movups [rsp+0x58], xmm0
        0x0F, 0x11, 0x4C, 0x24, 0x68,              // +68   movups [rsp+0x68], xmm1
        0x0F, 0x11, 0x54, 0x24, 0x78,              // +73   movups [rsp+0x78], xmm2
        0x0F, 0x11, 0x9C, 0x24, 0x88, 0, 0,    0,  // +78   movups [rsp+0x88], xmm3
        0x0F, 0x11, 0xA4, 0x24, 0x98, 0, 0,    0,  // +86   movups [rsp+0x98], xmm4
        0x0F, 0x11, 0xAC, 0x24, 0xA8, 0, 0,    0,  // +94   movups [rsp+0xA8], xmm5
        0xFF, 0x15, 0,    0,    0,    0,           // +102  call qword ptr [rip+work]
        0x0F, 0x10, 0xAC, 0x24, 0xA8, 0, 0,    0,  // +108  movups xmm5, [rsp+0xA8]
        0x0F, 0x10, 0xA4, 0x24, 0x98, 0, 0,    0,  // +116  movups xmm4, [rsp+0x98]
        0x0F, 0x10, 0x9C, 0x24, 0x88, 0, 0,    0,  // +124  movups xmm3, [rsp+0x88]
        0x0F, 0x10, 0x54, 0x24, 0x78,              // +132  movups xmm2, [rsp+0x78]
        0x0F, 0x10, 0x4C, 0x24, 0x68,              // +137  movups xmm1, [rsp+0x68]
        0x0F, 0x10, 0x44, 0x24, 0x58,              // +142  movups xmm0, [rsp+0x58]
        0x4C, 0x8B, 0x5C, 0x24, 0x50,              // +147  mov r11, [rsp+0x50]
        0x4C, 0x8B, 0x54, 0x24, 0x48,              // +152  mov r10, [rsp+0x48]
        0x48, 0x8B, 0x44, 0x24, 0x40,              // +157  mov rax, [rsp+0x40]
        0x4C, 0x8B, 0x4C, 0x24, 0x38,              // +162  mov r9, [rsp+0x38]
        0x4C, 0x8B, 0x44, 0x24, 0x30,              // +167  mov r8, [rsp+0x30]
        0x48, 0x8B, 0x54, 0x24, 0x28,              // +172  mov rdx, [rsp+0x28]
        0x48, 0x8B, 0x4C, 0x24, 0x20,              // +177  mov rcx, [rsp+0x20]
        0x48, 0x81, 0xC4, 0xB8, 0,    0, 0,        // +182  add rsp, 184
        0xF0, 0x48, 0xFF, 0x0D, 0,    0, 0,    0,  // +189  lock dec qword ptr [rip+inFlight]
    };                                             // +197  the trampoline
    static_assert(kWorkStackBytes == 0xB8 && kWorkPrologueLength == 28 && kWorkFrameEnd == 189);

    struct Displacement {
        std::size_t field;      // where the disp32 lies in the entry
        std::size_t end;        // the end of its instruction: rip when it runs
        std::uint64_t reaches;  // what it addresses
    };
    const Displacement displacements[] = {
        {4, 8, dataAddress + kWorkInFlightOffset},     {10, 15, dataAddress + kWorkPresentOffset},
        {17, 21, entryAddress + kWorkFrameEnd},        {104, 108, dataAddress + kWorkAddressOffset},
        {193, 197, dataAddress + kWorkInFlightOffset},
    };
    std::memcpy(out, kEntry, sizeof kEntry);
    for (const Displacement& d : displacements) {
        const auto value = static_cast<std::int64_t>(d.reaches - (entryAddress + d.end));
        if (!FitsInt32(value)) return false;
        WriteInt32(out + d.field, static_cast<std::int32_t>(value));
    }
    return true;
}

bool EmitWorkUnwindHandler(std::uint64_t handlerAddress, std::uint64_t dataAddress,
                           std::uint8_t* out) {
    // A leaf: it moves no stack pointer and keeps every register the convention makes it
    // keep. rcx is the exception record; the frame, context and dispatcher go unread.
    constexpr std::uint8_t kFlags = platform::kUnwindRecordFlagsOffset;  // 4
    constexpr std::uint8_t kUnwinding = platform::kUnwindingFlags;       // 6
    constexpr std::uint8_t kEndsHere = platform::kTargetUnwindFlag;      // 0x20
    static_assert(platform::kUnwindContinueSearch <= 0xFF);
    constexpr auto kGoOn = static_cast<std::uint8_t>(platform::kUnwindContinueSearch);  // 1
    // The search for a handler, and an unwind that ends in this frame (which goes on
    // running, still counted in), skip the count out.
    static constexpr std::uint8_t kHandler[kWorkHandlerLength] = {
        0xF6, 0x41,  kFlags, kUnwinding,              // +0   test byte ptr [rcx+4], 6
        0x74, 0x0E,                                   // +4   je +20
        0xF6, 0x41,  kFlags, kEndsHere,               // +6   test byte ptr [rcx+4], 0x20
        0x75, 0x08,                                   // +10  jne +20
        0xF0, 0x48,  0xFF,   0x0D,       0, 0, 0, 0,  // +12  lock dec qword ptr [rip+inFlight]
        0xB8, kGoOn, 0,      0,          0,           // +20  mov eax, 1 (ExceptionContinueSearch)
        0xC3,                                         // +25  ret
    };
    constexpr std::size_t kCountField = 16;  // the lock dec's disp32
    constexpr std::size_t kCountEnd = 20;    // the end of the lock dec: rip when it runs
    std::memcpy(out, kHandler, sizeof kHandler);
    const auto value =
        static_cast<std::int64_t>(dataAddress + kWorkInFlightOffset - (handlerAddress + kCountEnd));
    if (!FitsInt32(value)) return false;
    WriteInt32(out + kCountField, static_cast<std::int32_t>(value));
    return true;
}

bool EmitPatchJump(std::uint64_t from, std::uint64_t to, std::uint8_t* out) {
    // E9 <rel32>   jmp rel32   ; rel32 counts from the end of the 5 bytes
    const std::int64_t relative = static_cast<std::int64_t>(to - (from + kPatchLength));
    if (!FitsInt32(relative)) return false;
    out[0] = 0xE9;
    WriteInt32(out + 1, static_cast<std::int32_t>(relative));
    return true;
}

}  // namespace kestrune::hookkit::detail
