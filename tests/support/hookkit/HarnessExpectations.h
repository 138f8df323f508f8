#pragma once
// What every run through the register harness must keep, shared by the kit's tests and the
// host hooks' tests.

#include <gtest/gtest.h>

#include "support/hookkit/HookFixtures.h"

namespace kestrune::hookkit::testing {

// The Windows convention's preserved registers, and the stack pointer, as they came.
inline void ExpectPreserved(const HookRegisters& in, const HookRegisters& out) {
    EXPECT_EQ(out.rbx, in.rbx);
    EXPECT_EQ(out.rbp, in.rbp);
    EXPECT_EQ(out.rdi, in.rdi);
    EXPECT_EQ(out.rsi, in.rsi);
    EXPECT_EQ(out.r12, in.r12);
    EXPECT_EQ(out.r13, in.r13);
    EXPECT_EQ(out.r14, in.r14);
    EXPECT_EQ(out.r15, in.r15);
    for (int i = 6; i < 16; ++i) EXPECT_EQ(out.xmm[i], in.xmm[i]) << "xmm" << i;
    EXPECT_EQ(out.rspAfterCall, out.rspAtCall);
}

}  // namespace kestrune::hookkit::testing
