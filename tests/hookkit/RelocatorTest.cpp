// Decoding and relocation cases that no fixture in this process can reach: a trampoline
// placed beyond a displacement's reach, prefixes the assembler would not emit, and
// instructions cut off by the end of the readable bytes.
#include "hookkit/Relocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CaseName.h"

namespace kestrune::hookkit::detail {
namespace {

constexpr std::uint64_t kFunction = 0x140001000;

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t readable;  // 0: all of `bytes`
    HookError error;
    std::uint8_t offset;
    std::uint8_t displaced;  // the displaced length when accepted
};

const DecodeCase kDecodeCases[] = {
    {"OperandSizePrefixedJmp",
     {0x90, 0x66, 0xE9, 0x10, 0x00, 0x90, 0x90},
     0,
     HookError::Unrelocatable,
     1,
     0},
    {"EipRelative", {0x67, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 0, HookError::Unrelocatable, 0, 0},
    {"InstructionCutByReadableEnd",
     {0x90, 0x90, 0xB8, 0x01, 0x00, 0x00, 0x00},
     4,
     HookError::TooShort,
     2,
     0},
    {"ReadableEndsBeforeFiveBytes", {0x90, 0x90, 0x90}, 0, HookError::TooShort, 3, 0},
    {"Int3PaddingBeforeFiveBytes",
     {0x90, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC},
     0,
     HookError::TooShort,
     1,
     0},
    {"LoopWithTwoPrefixes", {0x2E, 0x67, 0xE2, 0x10, 0x90}, 0, HookError::Unrelocatable, 0, 0},
    {"BndJmpLast",
     {0x31, 0xC0, 0x90, 0xF2, 0xE9, 0x00, 0x01, 0x00, 0x00},
     0,
     HookError::None,
     0,
     9},
    {"JecxzWithAddressPrefix", {0x31, 0xC0, 0x67, 0xE3, 0x10, 0x90}, 0, HookError::None, 0, 5},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AcceptsOrRefusesWithCause) {
    const DecodeCase& row = GetParam();
    std::uint8_t code[kDecodeWindow] = {};
    std::memcpy(code, row.bytes.data(), row.bytes.size());
    const std::size_t readable = row.readable != 0 ? row.readable : row.bytes.size();
    Prologue prologue;
    const HookStatus status = DecodePrologue(code, readable, kFunction, prologue);
    EXPECT_EQ(status.error, row.error) << HookErrorName(status.error) << " " << status.instruction;
    if (row.error != HookError::None) {
        EXPECT_EQ(status.offset, row.offset);
        EXPECT_EQ(status.address, kFunction + row.offset);
        EXPECT_EQ(prologue.length, 0);
    } else {
        EXPECT_EQ(prologue.length, row.displaced);
    }
}

INSTANTIATE_TEST_SUITE_P(Prologues, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         kestrune::testing::CaseName{});

// movzx eax, byte ptr [rip+0x100] at kFunction: it reaches kFunction + 7 + 0x100.
Prologue RipRelativePrologue() {
    std::uint8_t code[kDecodeWindow] = {0x0F, 0xB6, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3};
    Prologue prologue;
    EXPECT_TRUE(DecodePrologue(code, sizeof code, kFunction, prologue));
    return prologue;
}

TEST(RelocatorTest, RecomputesTheDisplacementForTheTrampoline) {
    const Prologue prologue = RipRelativePrologue();
    ASSERT_EQ(prologue.length, 7);
    for (const std::uint64_t trampoline :
         {kFunction - 0x7FFF0000, kFunction - 0x1000, kFunction + 0x1000, kFunction + 0x7FFF0000}) {
        std::uint8_t out[kMaxTrampolineLength] = {};
        std::size_t length = 0;
        ASSERT_TRUE(EmitTrampoline(prologue, trampoline, out, length));
        ASSERT_EQ(length, 7 + kPatchLength);
        std::int32_t displacement = 0;
        std::memcpy(&displacement, out + 3, 4);
        EXPECT_EQ(trampoline + 7 + static_cast<std::uint64_t>(std::int64_t{displacement}),
                  kFunction + 7 + 0x100);
        // E9 <rel32>: back to the first byte not displaced, in reach wherever the operand is.
        EXPECT_EQ(out[7], 0xE9);
        std::int32_t back = 0;
        std::memcpy(&back, out + 8, 4);
        EXPECT_EQ(trampoline + 12 + static_cast<std::uint64_t>(std::int64_t{back}), kFunction + 7);
    }
}

// The jump back is a rel32 where the target is in its reach, else an absolute jump.
TEST(RelocatorTest, JumpsBackNearWhereItCanAndFarWhereItMust) {
    // B8 78 56 34 12   mov eax, 0x12345678: five bytes, nothing to relocate.
    std::uint8_t code[kDecodeWindow] = {0xB8, 0x78, 0x56, 0x34, 0x12, 0xC3};
    Prologue prologue;
    ASSERT_TRUE(DecodePrologue(code, sizeof code, kFunction, prologue));
    struct Row {
        std::uint64_t trampoline;
        bool near;
    };
    for (const Row row :
         {Row{kFunction - 0x7FFF0000, true}, Row{kFunction + 0x7FFF0000, true},
          Row{kFunction + 0x100000000, false}, Row{kFunction - 0x90000000, false}}) {
        std::uint8_t out[kMaxTrampolineLength] = {};
        std::size_t length = 0;
        ASSERT_TRUE(EmitTrampoline(prologue, row.trampoline, out, length));
        ASSERT_EQ(std::memcmp(out, code, 5), 0);
        if (row.near) {
            ASSERT_EQ(length, 5 + kPatchLength);
            EXPECT_EQ(out[5], 0xE9);
            std::int32_t back = 0;
            std::memcpy(&back, out + 6, 4);
            EXPECT_EQ(row.trampoline + 10 + static_cast<std::uint64_t>(std::int64_t{back}),
                      kFunction + 5);
        } else {
            // FF 25 00 00 00 00 <kFunction + 5>
            ASSERT_EQ(length, 5 + kAbsoluteJumpLength);
            EXPECT_EQ(out[5], 0xFF);
            EXPECT_EQ(out[6], 0x25);
            std::uint64_t back = 0;
            std::memcpy(&back, out + 5 + 6, 8);
            EXPECT_EQ(back, kFunction + 5);
        }
    }
}

TEST(RelocatorTest, RefusesATrampolineOutOfTheOperandsReach) {
    const Prologue prologue = RipRelativePrologue();
    for (const std::uint64_t trampoline : {kFunction - 0x80000000, kFunction + 0x80001000}) {
        std::uint8_t out[kMaxTrampolineLength] = {};
        std::size_t length = 0;
        const HookStatus status = EmitTrampoline(prologue, trampoline, out, length);
        EXPECT_EQ(status.error, HookError::Unrelocatable);
        EXPECT_EQ(status.address, kFunction);
    }
}

TEST(RelocatorTest, PatchJumpReachesOnlyWithinRel32) {
    std::uint8_t out[kPatchLength] = {};
    ASSERT_TRUE(EmitPatchJump(kFunction, kFunction - 0x7FFF0000, out));
    EXPECT_EQ(out[0], 0xE9);
    std::int32_t relative = 0;
    std::memcpy(&relative, out + 1, 4);
    EXPECT_EQ(kFunction + 5 + static_cast<std::uint64_t>(std::int64_t{relative}),
              kFunction - 0x7FFF0000);
    EXPECT_FALSE(EmitPatchJump(kFunction, kFunction + 0x80000005, out));
    EXPECT_FALSE(EmitPatchJump(kFunction, kFunction - 0x80000000 + 4, out));
}

struct RelayCase {
    const char* name;
    std::int64_t distance;  // from the relay's address to the detour
    std::size_t length;     // kPatchLength: E9 rel32; kAbsoluteJumpLength: FF 25 abs64
};

// rel32 counts from the end of the 5 bytes, so the reach is [-2^31, 2^31 - 1] + 5.
const RelayCase kRelayCases[] = {
    {"Rel32Forward", 0x1000, kPatchLength},
    {"Rel32Backward", -0x1000, kPatchLength},
    {"Rel32AtForwardLimit", 0x7FFFFFFFLL + 5, kPatchLength},
    {"Rel32AtBackwardLimit", -0x80000000LL + 5, kPatchLength},
    {"AbsoluteJustPastForwardLimit", 0x7FFFFFFFLL + 6, kAbsoluteJumpLength},
    {"AbsoluteJustPastBackwardLimit", -0x80000000LL + 4, kAbsoluteJumpLength},
    {"AbsoluteFarAway", 0x7F0000000000LL, kAbsoluteJumpLength},
};

class RelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayTest, TakesTheShortestJumpThatReachesTheDetour) {
    const RelayCase& row = GetParam();
    constexpr std::uint64_t kRelay = 0x7FFF00000000;
    const std::uint64_t detour = kRelay + static_cast<std::uint64_t>(row.distance);
    std::uint8_t out[kAbsoluteJumpLength + 1] = {};
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(EmitRelay(kRelay, detour, out), row.length);
    if (row.length == kPatchLength) {
        EXPECT_EQ(out[0], 0xE9);
        std::int32_t relative = 0;
        std::memcpy(&relative, out + 1, 4);
        EXPECT_EQ(kRelay + 5 + static_cast<std::uint64_t>(std::int64_t{relative}), detour);
        EXPECT_EQ(out[5], 0xCC);  // nothing written past the five bytes
    } else {
        const std::uint8_t indirect[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(std::memcmp(out, indirect, sizeof indirect), 0);
        std::uint64_t absolute = 0;
        std::memcpy(&absolute, out + 6, 8);
        EXPECT_EQ(absolute, detour);
        EXPECT_EQ(out[kAbsoluteJumpLength], 0xCC);
    }
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayTest, ::testing::ValuesIn(kRelayCases),
                         kestrune::testing::CaseName{});

}  // namespace
}  // namespace kestrune::hookkit::detail

namespace kestrune::hookkit::detail {
namespace {

// ---------------------------------------------------------------------------------------
// Branches from the rest of the function into the displaced bytes
// ---------------------------------------------------------------------------------------

struct FlowCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    HookError error;
    std::uint8_t offset;      // of the branch that is the cause
    const char* instruction;  // how Capstone's text of it begins
};

const FlowCase kFlowCases[] = {
    // 31 C0 xor eax,eax | 83 C0 02 add eax,2 (loop head, +2) | FF C9 dec ecx | 75 F9 jne +2
    {"LoopHeadAtPlus2",
     {0x31, 0xC0, 0x83, 0xC0, 0x02, 0xFF, 0xC9, 0x75, 0xF9, 0xC3},
     HookError::BranchIntoPatch,
     7,
     "jne"},
    // 31 C0 | 90 | FF C0 inc eax (+3) | 83 EA 01 sub edx,1 | 7F F9 jg +3 | C3
    {"JccToPlus3",
     {0x31, 0xC0, 0x90, 0xFF, 0xC0, 0x83, 0xEA, 0x01, 0x7F, 0xF9, 0xC3},
     HookError::BranchIntoPatch,
     8,
     "jg"},
    // The same back-edge as a rel32 jcc, reached only through the taken side of a branch.
    // 85 C9 test ecx,ecx | 74 06 je +10 | B8 01 00 00 00 mov eax,1 | C3 | 0F 85 EF FF FF FF
    {"Rel32JccOnABranchPath",
     {0x85, 0xC9, 0x74, 0x06, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0x90, 0x0F, 0x85, 0xF1, 0xFF,
      0xFF, 0xFF, 0xC3},
     HookError::BranchIntoPatch,
     11,
     "jne"},
    // A call into the displaced bytes is a branch into them too.
    {"CallToPlus2",
     {0x31, 0xC0, 0x90, 0x90, 0x90, 0x90, 0xE8, 0xF7, 0xFF, 0xFF, 0xFF, 0xC3},
     HookError::BranchIntoPatch,
     6,
     "call"},
    // Back to the start is the hooked entry: fine.
    {"LoopHeadAtTheStart",
     {0x83, 0xC0, 0x02, 0xFF, 0xC9, 0x75, 0xF9, 0xC3},
     HookError::None,
     0,
     ""},
    // To the first byte after the displaced ones: the trampoline's jump back lands there.
    {"BranchToTheByteAfterThem",
     {0x31, 0xC0, 0x90, 0x90, 0x90, 0xFF, 0xC0, 0x83, 0xEA, 0x01, 0x7F, 0xF9, 0xC3},
     HookError::None,
     0,
     ""},
    // Past the return, the bytes belong to something else: not followed.
    {"UnreachableBytesAfterRet",
     {0x31, 0xC0, 0xFF, 0xC0, 0x90, 0xC3, 0xEB, 0xFA},
     HookError::None,
     0,
     ""},
    // Jump tables are out of reach: an indirect jump ends the path.
    {"IndirectJumpEndsThePath",
     {0x31, 0xC0, 0x90, 0x90, 0x90, 0xFF, 0xE0, 0xEB, 0xF9},
     HookError::None,
     0,
     ""},
};

class FlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowTest, RefusesABranchIntoTheDisplacedBytesAndNamesIt) {
    const FlowCase& row = GetParam();
    std::uint8_t code[kFlowWindow] = {};
    std::memcpy(code, row.bytes.data(), row.bytes.size());
    Prologue prologue;
    ASSERT_TRUE(DecodePrologue(code, row.bytes.size(), kFunction, prologue));
    const HookStatus status =
        CheckBranchesIntoPatch(code, row.bytes.size(), kFunction, prologue.length);
    EXPECT_EQ(status.error, row.error) << HookErrorName(status.error) << " " << status.instruction;
    if (row.error != HookError::None) {
        EXPECT_EQ(status.offset, row.offset);
        EXPECT_EQ(status.address, kFunction + row.offset);
        EXPECT_EQ(std::string(status.instruction).rfind(row.instruction, 0), 0u)
            << status.instruction;
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, FlowTest, ::testing::ValuesIn(kFlowCases),
                         kestrune::testing::CaseName{});

// ---------------------------------------------------------------------------------------
// Every condition code, in its rel8 (70..7F) and rel32 (0F 80..8F) form: moved with the
// inverse condition skipping an absolute jump to the original target
// ---------------------------------------------------------------------------------------

struct JccCase {
    std::uint8_t condition;
    bool rel32;
};

std::vector<JccCase> AllJccCases() {
    std::vector<JccCase> cases;
    for (bool rel32 : {false, true}) {
        for (std::uint8_t condition = 0; condition < 16; ++condition) {
            cases.push_back({condition, rel32});
        }
    }
    return cases;
}

class JccTest : public ::testing::TestWithParam<JccCase> {};

TEST_P(JccTest, RelocatesWithTheInverseCondition) {
    const JccCase& row = GetParam();
    // <jcc> to +0x40 from its end, then nops.
    std::uint8_t code[kDecodeWindow];
    std::memset(code, 0x90, sizeof code);
    std::size_t length = 0;
    if (row.rel32) {
        const std::uint8_t jcc[] = {
            0x0F, static_cast<std::uint8_t>(0x80 | row.condition), 0x40, 0, 0, 0};
        std::memcpy(code, jcc, sizeof jcc);
        length = sizeof jcc;
    } else {
        code[0] = static_cast<std::uint8_t>(0x70 | row.condition);
        code[1] = 0x40;
        length = 2;
    }
    Prologue prologue;
    const HookStatus status = DecodePrologue(code, sizeof code, kFunction, prologue);
    ASSERT_TRUE(status) << HookErrorName(status.error) << " " << status.instruction;
    ASSERT_GE(prologue.count, 1);
    EXPECT_EQ(prologue.instructions[0].kind, InstructionKind::ConditionalJump);
    EXPECT_EQ(prologue.instructions[0].condition, row.condition);
    EXPECT_EQ(prologue.instructions[0].reaches, kFunction + length + 0x40);

    std::uint8_t out[kMaxTrampolineLength] = {};
    std::size_t emitted = 0;
    ASSERT_TRUE(EmitTrampoline(prologue, kFunction + 0x10000, out, emitted));
    // 7x^1 0E   j!cc +14 | FF 25 00 00 00 00 <abs64>
    EXPECT_EQ(out[0], 0x70 | (row.condition ^ 1));
    EXPECT_EQ(out[1], kAbsoluteJumpLength);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0x25);
    std::uint64_t destination = 0;
    std::memcpy(&destination, out + 8, sizeof destination);
    EXPECT_EQ(destination, kFunction + length + 0x40);
}

std::string JccName(const ::testing::TestParamInfo<JccCase>& row) {
    static const char* const kNames[] = {"Jo", "Jno", "Jb", "Jae", "Je", "Jne", "Jbe", "Ja",
                                         "Js", "Jns", "Jp", "Jnp", "Jl", "Jge", "Jle", "Jg"};
    return std::string(kNames[row.param.condition]) + (row.param.rel32 ? "Rel32" : "Rel8");
}

INSTANTIATE_TEST_SUITE_P(ConditionCodes, JccTest, ::testing::ValuesIn(AllJccCases()), JccName);

}  // namespace
}  // namespace kestrune::hookkit::detail
