// The hooking kit's relocation: the displaced instructions of a prologue, decoded and
// rebuilt as a trampoline somewhere else. Two kinds of input:
//
//   raw      any bytes: decoding and emitting must refuse with a cause or give a
//            consistent prologue and a trampoline that fits its bound
//   program  a prologue put together from instruction forms that occur in prologues
//            (moves, arithmetic, RIP-relative loads and address computations, pushes and
//            pops, short and near branches, calls, counter jumps, SSE loads, nops), which
//            is run twice in a child process: the original in place, and the trampoline
//            (with the original's displaced bytes made traps, as after a patch). Both must
//            end at the same place with the same registers, flags, SSE registers and
//            stack, or the kit must have refused the prologue.
//
// The child sets every register to a known value, jumps in, and stops at the first int3
// (0xCC fills everything around the code) or fault; its signal handler writes what it
// sees to a shared page.

#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hookkit/HookKit.h"
#include "hookkit/Relocator.h"

namespace {

namespace detail = kestrune::hookkit::detail;
using kestrune::hookkit::HookError;
using kestrune::hookkit::HookStatus;

// A failed check names its line: the fuzzer's report of an abort does not.
#define Check(condition) CheckAt(condition, __LINE__)
void CheckAt(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "RelocationFuzz.cpp:%d: check failed\n", line);
    std::abort();
}

// ---------------------------------------------------------------------------------------
// Raw bytes
// ---------------------------------------------------------------------------------------

bool IsRefusal(HookError error) {
    return error == HookError::Undecodable || error == HookError::Unrelocatable ||
           error == HookError::BranchIntoPatch || error == HookError::TooShort;
}

void CheckRaw(FuzzedDataProvider& input) {
    const std::uint64_t address =
        input.ConsumeBool() ? 0x140001000 + input.ConsumeIntegralInRange<std::uint64_t>(0, 4095)
                            : input.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t trampoline = input.ConsumeBool()
                                         ? address + input.ConsumeIntegral<std::int32_t>()
                                         : input.ConsumeIntegral<std::uint64_t>();
    std::uint8_t code[detail::kDecodeWindow] = {};
    const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(detail::kDecodeWindow);
    if (!bytes.empty()) std::memcpy(code, bytes.data(), bytes.size());

    detail::Prologue prologue;
    const HookStatus decoded = detail::DecodePrologue(code, bytes.size(), address, prologue);
    if (!decoded) {
        Check(IsRefusal(decoded.error));
        return;
    }
    Check(prologue.length >= detail::kPatchLength && prologue.length <= bytes.size());
    Check(prologue.length <= detail::kMaxDisplacedLength);
    Check(prologue.count >= 1 && prologue.count <= detail::kMaxDisplacedInstructions);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < prologue.count; ++i) {
        Check(prologue.instructions[i].offset == offset && prologue.instructions[i].length > 0);
        offset += prologue.instructions[i].length;
    }
    Check(offset == prologue.length);
    Check(std::memcmp(prologue.bytes, code, prologue.length) == 0);

    std::uint8_t out[detail::kMaxTrampolineLength + 16];
    std::memset(out, 0xAB, sizeof out);
    std::size_t length = 0;
    const HookStatus emitted = detail::EmitTrampoline(prologue, trampoline, out, length);
    if (!emitted) {
        Check(IsRefusal(emitted.error));
        return;
    }
    Check(length > 0 && length <= detail::kMaxTrampolineLength);
    for (std::size_t i = detail::kMaxTrampolineLength; i < sizeof out; ++i) Check(out[i] == 0xAB);
}

// ---------------------------------------------------------------------------------------
// Programs run in a child
// ---------------------------------------------------------------------------------------

// The places, fixed so both runs see the same addresses. The code area is 0xCC around the
// program; its first page holds data for the RIP-relative loads.
// (Above AddressSanitizer's shadow, where the process's own mappings are not.)
constexpr std::uint64_t kCodeArea = 0x5F0000000000;
constexpr std::uint64_t kCodeAreaSize = 0x10000;
constexpr std::uint64_t kDataSize = 0x1000;
constexpr std::uint64_t kFunction = kCodeArea + 0x8000;
constexpr std::uint64_t kTrampolineArea = kCodeArea + 0x40000000;  // 1 GiB away
constexpr std::uint64_t kTrampoline = kTrampolineArea + 0x100;
constexpr std::uint64_t kStackArea = kCodeArea + 0x80000000;
constexpr std::uint64_t kStackSize = 0x10000;
constexpr std::uint64_t kStackTop = kStackArea + kStackSize / 2;  // room above for reads
constexpr std::uint64_t kEntryArea = kCodeArea + 0x90000000;

struct Outcome {
    int signal = 0;  // 0: the child died another way
    std::uint64_t rip = 0;
    std::uint64_t faultAddress = 0;
    std::uint64_t gpr[16] = {};
    std::uint64_t flags = 0;
    std::uint8_t xmm[16][16] = {};
    std::uint8_t stack[256] = {};  // from rsp - 128
};

Outcome* shared = nullptr;
constexpr int kNoChild = -9999;  // fork failed: nothing to compare

bool MapFixed(std::uint64_t address, std::uint64_t size, int protection, int flags) {
    void* got = mmap(reinterpret_cast<void*>(address), size, protection,
                     flags | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return got == reinterpret_cast<void*>(address);
}

bool SetUpOnce() {
    static const bool ready = [] {
        void* page = mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return false;
        shared = static_cast<Outcome*>(page);
        const int rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
        return MapFixed(kCodeArea, kCodeAreaSize, rwx, MAP_PRIVATE) &&
               MapFixed(kTrampolineArea, 0x1000, rwx, MAP_PRIVATE) &&
               MapFixed(kStackArea, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE) &&
               MapFixed(kEntryArea, 0x1000, rwx, MAP_PRIVATE);
    }();
    return ready;
}

// Greg order of ucontext on x86-64 Linux, mapped to rax..r15.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                             REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                             REG_R12, REG_R13, REG_R14, REG_R15};

void OnStop(int signal, siginfo_t* info, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    shared->signal = signal;
    shared->rip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    shared->faultAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (int i = 0; i < 16; ++i)
        shared->gpr[i] = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[kGregOf[i]]);
    // The arithmetic flags only.
    shared->flags = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_EFL]) & 0x8D5;
    if (uc->uc_mcontext.fpregs != nullptr) {
        std::memcpy(shared->xmm, uc->uc_mcontext.fpregs->_xmm, sizeof shared->xmm);
    }
    const std::uint64_t rsp = shared->gpr[4];
    if (rsp >= kStackArea + 128 && rsp + 128 <= kStackArea + kStackSize) {
        std::memcpy(shared->stack, reinterpret_cast<const void*>(rsp - 128), sizeof shared->stack);
    }
    _exit(0);
}

// 48 B8+r imm64 for each register but rsp, then rsp, then jmp [rip+0] to the entry.
void WriteEntry(std::uint64_t entry) {
    auto* at = reinterpret_cast<std::uint8_t*>(kEntryArea);
    // 31 C0   xor eax, eax   ; the flags start the same in both runs
    *at++ = 0x31;
    *at++ = 0xC0;
    // 66 (45) 0F EF /r   pxor xmmN, xmmN   ; the SSE registers start the same too
    for (int x = 0; x < 16; ++x) {
        *at++ = 0x66;
        if (x >= 8) *at++ = 0x45;
        *at++ = 0x0F;
        *at++ = 0xEF;
        *at++ = static_cast<std::uint8_t>(0xC0 | ((x & 7) << 3) | (x & 7));
    }
    for (int r = 0; r < 16; ++r) {
        const std::uint64_t value = r == 4 ? kStackTop : 0x1111111111111111ULL * (r + 1) + 0x0102;
        *at++ = static_cast<std::uint8_t>(0x48 | (r >= 8 ? 1 : 0));  // REX.W (+B)
        *at++ = static_cast<std::uint8_t>(0xB8 + (r & 7));           // mov r64, imm64
        std::memcpy(at, &value, 8);
        at += 8;
    }
    // FF 25 00 00 00 00 <abs64>   jmp qword ptr [rip+0]
    const std::uint8_t jump[] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(at, jump, sizeof jump);
    std::memcpy(at + sizeof jump, &entry, 8);
}

Outcome RunInChild(const std::vector<std::uint8_t>& function, std::size_t trapUpTo,
                   const std::vector<std::uint8_t>& trampoline,
                   const std::vector<std::uint64_t>& returns, std::uint64_t entry) {
    std::memset(shared, 0, sizeof *shared);
    const pid_t child = fork();
    if (child < 0) {
        Outcome none;
        none.signal = kNoChild;
        return none;
    }
    if (child == 0) {
        auto* area = reinterpret_cast<std::uint8_t*>(kCodeArea);
        std::memset(area, 0xCC, kCodeAreaSize);
        for (std::uint64_t i = 0; i < kDataSize; ++i)
            area[i] = static_cast<std::uint8_t>(i * 37 + 11);
        std::memcpy(reinterpret_cast<void*>(kFunction), function.data(), function.size());
        std::memset(reinterpret_cast<void*>(kFunction), 0xCC, trapUpTo);
        for (const std::uint64_t at : returns) *reinterpret_cast<std::uint8_t*>(at) = 0xC3;  // ret
        std::memset(reinterpret_cast<void*>(kTrampolineArea), 0xCC, 0x1000);
        if (!trampoline.empty()) {
            std::memcpy(reinterpret_cast<void*>(kTrampoline), trampoline.data(), trampoline.size());
        }
        std::memset(reinterpret_cast<void*>(kStackArea), 0x5A, kStackSize);
        WriteEntry(entry);

        static std::uint8_t alternate[65536];
        stack_t altstack{};
        altstack.ss_sp = alternate;
        altstack.ss_size = sizeof alternate;
        sigaltstack(&altstack, nullptr);
        struct sigaction action {};
        action.sa_sigaction = OnStop;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        for (const int signal : {SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            sigaction(signal, &action, nullptr);
        // A program that loops ends by the timer's signal, the same in both runs. The timer
        // counts the child's own processor time, so a busy machine cannot end one run early.
        itimerval timer{};
        timer.it_value.tv_usec = 100000;
        setitimer(ITIMER_VIRTUAL, &timer, nullptr);
        reinterpret_cast<void (*)()>(kEntryArea)();
        _exit(1);
    }
    // libFuzzer's own timer interrupts the wait now and then (-timeout): wait again, or the
    // child's half-written outcome would be taken for its last.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome = *shared;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome = {};
        outcome.signal = WIFSIGNALED(status) ? -WTERMSIG(status) : -1000 - WEXITSTATUS(status);
    }
    return outcome;
}

struct Program {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> branchTargets;  // absolute, of every branch
    std::vector<std::uint64_t> callTargets;    // absolute; a ret is put there
};

int Register(FuzzedDataProvider& input, bool allowRsp = false) {
    int r = input.ConsumeIntegralInRange(0, 15);
    if (r == 4 && !allowRsp) r = 0;
    return r;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A branch target around the function, or the function's end, never beyond a rel8's reach
// for a short branch.
std::uint64_t PickTarget(FuzzedDataProvider& input, std::uint64_t next, bool shortBranch) {
    const std::int64_t reach = shortBranch ? 120 : 0x6000;
    return next +
           static_cast<std::uint64_t>(input.ConsumeIntegralInRange<std::int64_t>(-reach, reach));
}

std::uint32_t DataDisplacement(FuzzedDataProvider& input, std::uint64_t next, std::uint64_t size) {
    const std::uint64_t target =
        kCodeArea + input.ConsumeIntegralInRange<std::uint64_t>(0, kDataSize - size);
    return static_cast<std::uint32_t>(target - next);
}

Program MakeProgram(FuzzedDataProvider& input) {
    Program program;
    std::vector<std::uint8_t>& out = program.bytes;
    const int count = input.ConsumeIntegralInRange(1, 8);
    for (int i = 0; i < count && out.size() < 40; ++i) {
        const std::uint64_t here = kFunction + out.size();
        switch (input.ConsumeIntegralInRange(0, 16)) {
            case 0: {  // mov r32, imm32
                const int r = Register(input);
                if (r >= 8) out.push_back(0x41);
                out.push_back(static_cast<std::uint8_t>(0xB8 + (r & 7)));
                Put32(out, input.ConsumeIntegral<std::uint32_t>());
                break;
            }
            case 1: {  // mov/add/sub/xor/and/or r64, r64
                const std::uint8_t ops[] = {0x89, 0x01, 0x29, 0x31, 0x21, 0x09};
                const int src = Register(input, true);
                const int dst = Register(input);
                out.push_back(
                    static_cast<std::uint8_t>(0x48 | (src >= 8 ? 4 : 0) | (dst >= 8 ? 1 : 0)));
                out.push_back(ops[input.ConsumeIntegralInRange(0, 5)]);
                out.push_back(static_cast<std::uint8_t>(0xC0 | ((src & 7) << 3) | (dst & 7)));
                break;
            }
            case 2: {  // lea r64, [rip+disp32]: an address anywhere, nothing read
                const int r = Register(input);
                out.push_back(static_cast<std::uint8_t>(0x48 | (r >= 8 ? 4 : 0)));
                out.push_back(0x8D);
                out.push_back(static_cast<std::uint8_t>(0x05 | ((r & 7) << 3)));
                Put32(out, input.ConsumeIntegral<std::uint32_t>());
                break;
            }
            case 3: {  // mov r64, [rip+disp32] from the data page
                const int r = Register(input);
                out.push_back(static_cast<std::uint8_t>(0x48 | (r >= 8 ? 4 : 0)));
                out.push_back(0x8B);
                out.push_back(static_cast<std::uint8_t>(0x05 | ((r & 7) << 3)));
                Put32(out, DataDisplacement(input, here + 7, 8));
                break;
            }
            case 4: {  // movzx eax.., byte [rip+disp32]
                const int r = input.ConsumeIntegralInRange(0, 3);
                out.insert(out.end(), {0x0F, 0xB6, static_cast<std::uint8_t>(0x05 | (r << 3))});
                Put32(out, DataDisplacement(input, here + 7, 1));
                break;
            }
            case 5: {  // movss xmm, [rip+disp32]
                const int x = input.ConsumeIntegralInRange(0, 7);
                out.insert(out.end(),
                           {0xF3, 0x0F, 0x10, static_cast<std::uint8_t>(0x05 | (x << 3))});
                Put32(out, DataDisplacement(input, here + 8, 4));
                break;
            }
            case 6: {  // push r64
                const int r = Register(input, true);
                if (r >= 8) out.push_back(0x41);
                out.push_back(static_cast<std::uint8_t>(0x50 + (r & 7)));
                break;
            }
            case 7: {  // pop r64
                const int r = Register(input);
                if (r >= 8) out.push_back(0x41);
                out.push_back(static_cast<std::uint8_t>(0x58 + (r & 7)));
                break;
            }
            case 8: {  // cmp r32, imm8
                const int r = Register(input, true);
                if (r >= 8) out.push_back(0x41);
                out.insert(out.end(), {0x83, static_cast<std::uint8_t>(0xF8 + (r & 7)),
                                       input.ConsumeIntegral<std::uint8_t>()});
                break;
            }
            case 9: {  // jcc rel8
                const std::uint64_t target = PickTarget(input, here + 2, true);
                out.push_back(
                    static_cast<std::uint8_t>(0x70 + input.ConsumeIntegralInRange(0, 15)));
                out.push_back(static_cast<std::uint8_t>(target - (here + 2)));
                program.branchTargets.push_back(target);
                break;
            }
            case 10: {  // jcc rel32
                const std::uint64_t target = PickTarget(input, here + 6, false);
                out.push_back(0x0F);
                out.push_back(
                    static_cast<std::uint8_t>(0x80 + input.ConsumeIntegralInRange(0, 15)));
                Put32(out, static_cast<std::uint32_t>(target - (here + 6)));
                program.branchTargets.push_back(target);
                break;
            }
            case 11: {  // jmp rel8 / rel32
                const bool near = input.ConsumeBool();
                const std::uint64_t next = here + (near ? 5 : 2);
                const std::uint64_t target = PickTarget(input, next, !near);
                if (near) {
                    out.push_back(0xE9);
                    Put32(out, static_cast<std::uint32_t>(target - next));
                } else {
                    out.push_back(0xEB);
                    out.push_back(static_cast<std::uint8_t>(target - next));
                }
                program.branchTargets.push_back(target);
                break;
            }
            case 12: {  // call rel32 to a ret
                const std::uint64_t target = PickTarget(input, here + 5, false);
                out.push_back(0xE8);
                Put32(out, static_cast<std::uint32_t>(target - (here + 5)));
                program.branchTargets.push_back(target);
                program.callTargets.push_back(target);
                break;
            }
            case 13: {  // jrcxz / loop / loope / loopne rel8
                const std::uint64_t target = PickTarget(input, here + 2, true);
                const std::uint8_t ops[] = {0xE3, 0xE2, 0xE1, 0xE0};
                out.push_back(ops[input.ConsumeIntegralInRange(0, 3)]);
                out.push_back(static_cast<std::uint8_t>(target - (here + 2)));
                program.branchTargets.push_back(target);
                break;
            }
            case 14: {  // nops of several lengths
                const std::vector<std::uint8_t> nops[] = {{0x90},
                                                          {0x66, 0x90},
                                                          {0x0F, 0x1F, 0x00},
                                                          {0x0F, 0x1F, 0x40, 0x00},
                                                          {0x0F, 0x1F, 0x44, 0x00, 0x00}};
                const auto& nop = nops[input.ConsumeIntegralInRange(0, 4)];
                out.insert(out.end(), nop.begin(), nop.end());
                break;
            }
            case 15: {  // test r64, r64
                const int a = Register(input, true);
                const int b = Register(input, true);
                out.push_back(
                    static_cast<std::uint8_t>(0x48 | (a >= 8 ? 4 : 0) | (b >= 8 ? 1 : 0)));
                out.push_back(0x85);
                out.push_back(static_cast<std::uint8_t>(0xC0 | ((a & 7) << 3) | (b & 7)));
                break;
            }
            default: {  // mov r64, [rsp+disp8]: a read of the caller's stack
                const int r = Register(input);
                out.push_back(static_cast<std::uint8_t>(0x48 | (r >= 8 ? 4 : 0)));
                out.insert(out.end(),
                           {0x8B, static_cast<std::uint8_t>(0x44 | ((r & 7) << 3)), 0x24,
                            static_cast<std::uint8_t>(input.ConsumeIntegralInRange(0, 15) * 8)});
                break;
            }
        }
    }
    return program;
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void Describe(const char* what, const Outcome& outcome) {
    std::fprintf(stderr, "%s: signal %d at %llx (fault %llx)", what, outcome.signal,
                 static_cast<unsigned long long>(outcome.rip),
                 static_cast<unsigned long long>(outcome.faultAddress));
    for (int i = 0; i < 16; ++i) {
        std::fprintf(stderr, " r%d=%llx", i, static_cast<unsigned long long>(outcome.gpr[i]));
    }
    std::fprintf(stderr, " flags=%llx\n", static_cast<unsigned long long>(outcome.flags));
}

void DescribeRuns(const Program& program, const std::vector<std::uint8_t>& trampoline,
                  const Outcome& original, const Outcome& relocated) {
    std::fprintf(stderr, "program:");
    for (const std::uint8_t byte : program.bytes) std::fprintf(stderr, " %02x", byte);
    std::fprintf(stderr, "\ntrampoline:");
    for (const std::uint8_t byte : trampoline) std::fprintf(stderr, " %02x", byte);
    std::fprintf(stderr, "\n");
    Describe("original", original);
    Describe("relocated", relocated);
    std::fprintf(
        stderr, "SSE registers %s, stack %s\n",
        std::memcmp(original.xmm, relocated.xmm, sizeof original.xmm) == 0 ? "same" : "differ",
        std::memcmp(original.stack, relocated.stack, sizeof original.stack) == 0 ? "same"
                                                                                 : "differ");
}

void CheckProgram(FuzzedDataProvider& input) {
    if (!SetUpOnce()) return;
    const Program program = MakeProgram(input);
    std::uint8_t code[detail::kDecodeWindow];
    std::memset(code, 0xCC, sizeof code);
    std::memcpy(code, program.bytes.data(), std::min(program.bytes.size(), sizeof code));
    const std::size_t readable = std::min(program.bytes.size(), sizeof code);

    detail::Prologue prologue;
    const HookStatus decoded = detail::DecodePrologue(code, readable, kFunction, prologue);
    if (!decoded) {
        Check(IsRefusal(decoded.error));
        return;
    }
    std::vector<std::uint8_t> trampoline(detail::kMaxTrampolineLength);
    std::size_t length = 0;
    const HookStatus emitted =
        detail::EmitTrampoline(prologue, kTrampoline, trampoline.data(), length);
    if (!emitted) {
        Check(IsRefusal(emitted.error));
        return;
    }
    trampoline.resize(length);

    // A branch into the displaced bytes (past their first) must have been refused; one to
    // the function's first byte would re-enter the patch, which only a hooked run can show.
    for (const std::uint64_t target : program.branchTargets) {
        if (target > kFunction && target < kFunction + prologue.length) {
            // Displaced or not, a branch into the patch breaks once it is written; the kit
            // can only see the displaced ones.
            bool displaced = false;
            for (std::size_t i = 0; i < prologue.count; ++i) {
                const auto& instruction = prologue.instructions[i];
                if (instruction.kind != detail::InstructionKind::Copy &&
                    instruction.kind != detail::InstructionKind::RipRelative &&
                    instruction.reaches == target) {
                    displaced = true;
                }
            }
            Check(!displaced);
            return;
        }
        if (target == kFunction) return;
    }
    for (const std::uint64_t target : program.callTargets) {
        if (target >= kFunction && target < kFunction + program.bytes.size()) return;
    }

    const Outcome original = RunInChild(program.bytes, 0, {}, program.callTargets, kFunction);
    const Outcome relocated =
        RunInChild(program.bytes, prologue.length, trampoline, program.callTargets, kTrampoline);
    // A loop that runs about as long as the timer ends by it in one run and not in the
    // other: a run the timer ended proves nothing either way.
    if (original.signal == -SIGVTALRM || relocated.signal == -SIGVTALRM) return;
    if (original.signal == kNoChild || relocated.signal == kNoChild) return;
    if (original.signal <= 0 || relocated.signal <= 0) {
        // Another end of the child (the harness's own exit): both the same way.
        if (original.signal != relocated.signal)
            DescribeRuns(program, trampoline, original, relocated);
        Check(original.signal == relocated.signal);
        return;
    }
    if (!SameOutcome(original, relocated)) {
        // A call pushes its return address: the trampoline's own may differ from the
        // original's as long as everything else is the same.
        Outcome a = original;
        Outcome b = relocated;
        std::memset(a.stack, 0, sizeof a.stack);
        std::memset(b.stack, 0, sizeof b.stack);
        if (program.callTargets.empty() || !SameOutcome(a, b)) {
            DescribeRuns(program, trampoline, original, relocated);
        }
        Check(!program.callTargets.empty() && SameOutcome(a, b));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        CheckRaw(input);
    } else {
        CheckProgram(input);
    }
    return 0;
}
