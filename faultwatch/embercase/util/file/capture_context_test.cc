/*
 * Checks that CaptureContext records the caller's registers and leaves them as they were. An
 * assembly routine loads known values, makes the call and stores what the registers hold
 * afterwards into an array indexed by AfterSlot. The test then compares both that array and the
 * filled context with the same expected values. Assembly is needed because compiled C++ could
 * change registers between setting them, calling and looking.
 */
#include "embercase/util/file/capture_context.h"

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

// Sets every general register, the flags (DF among them), MXCSR and xmm0 to
// known values, calls CaptureContext(context) and stores what the registers
// hold after the call into `after` (slots below), with the stack pointer at
// the call and the return address. Restores the C++ caller's state before it
// returns.
extern "C" void CallCaptureWithKnownRegisters(CONTEXT* context, uint64_t* after);

// Each value is an index of a 64-bit slot, and the assembly writes to eight times that index:
// kFlags is 15, stored at 120, and kXmm0Low is 19, at 152. Reordering the names means changing
// those offsets, kKnown and the captured array too.
enum AfterSlot {
  kRax, kRbx, kRcx, kRdx, kRsi, kRdi, kRbp, kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
  kFlags, kStackPointerAtCall, kReturnAddress, kMxcsr, kXmm0Low, kSlotCount
};

// Rdi is never loaded, so it still carries the context's address into the call. Seven pushes and
// 16 bytes leave the stack 16-byte aligned there, as the calling convention requires. Afterwards
// the flags are pushed before anything can change them, then rax, which is needed as the base
// pointer; rbx is stored before it becomes scratch. Adding 16 to rsp undoes those two pushes and
// gives the stack pointer at the call. The MXCSR slot is zeroed first because stmxcsr writes only
// four bytes. DF must be clear again before returning to C++.
asm(R"(
        .text
        .globl CallCaptureWithKnownRegisters
CallCaptureWithKnownRegisters:
        pushq %rbx
        pushq %rbp
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        pushq %rsi                      # after
        subq $16, %rsp                  # 0: the caller's MXCSR, 4: the test's
        stmxcsr (%rsp)
        movl $0x7F80, 4(%rsp)           # all exceptions masked, round toward zero
        ldmxcsr 4(%rsp)
        movabsq $0x0123456789ABCDEF, %rax
        movq %rax, %xmm0
        movabsq $0xA0A0A0A0A0A0A0A0, %rax
        movabsq $0xB1B1B1B1B1B1B1B1, %rbx
        movabsq $0xC2C2C2C2C2C2C2C2, %rcx
        movabsq $0xD3D3D3D3D3D3D3D3, %rdx
        movabsq $0xE4E4E4E4E4E4E4E4, %rsi
        movabsq $0xF5F5F5F5F5F5F5F5, %rbp
        movabsq $0x0808080808080808, %r8
        movabsq $0x0909090909090909, %r9
        movabsq $0x1010101010101010, %r10
        movabsq $0x1111111111111111, %r11
        movabsq $0x1212121212121212, %r12
        movabsq $0x1313131313131313, %r13
        movabsq $0x1414141414141414, %r14
        movabsq $0x1515151515151515, %r15
        pushq $0xC43                    # CF ZF DF OF set, PF AF SF clear, the fixed bit
        popfq
        call CaptureContext
capture_returned:
        pushfq
        pushq %rax
        movq 32(%rsp), %rax             # after: above the two pushes and the 16 bytes
        movq %rbx, 8(%rax)
        movq (%rsp), %rbx
        movq %rbx, 0(%rax)
        movq %rcx, 16(%rax)
        movq %rdx, 24(%rax)
        movq %rsi, 32(%rax)
        movq %rdi, 40(%rax)
        movq %rbp, 48(%rax)
        movq %r8, 56(%rax)
        movq %r9, 64(%rax)
        movq %r10, 72(%rax)
        movq %r11, 80(%rax)
        movq %r12, 88(%rax)
        movq %r13, 96(%rax)
        movq %r14, 104(%rax)
        movq %r15, 112(%rax)
        movq 8(%rsp), %rbx
        movq %rbx, 120(%rax)
        leaq 16(%rsp), %rbx
        movq %rbx, 128(%rax)
        leaq capture_returned(%rip), %rbx
        movq %rbx, 136(%rax)
        movq $0, 144(%rax)
        stmxcsr 144(%rax)
        movq %xmm0, %rbx
        movq %rbx, 152(%rax)
        cld
        addq $16, %rsp
        ldmxcsr (%rsp)
        addq $24, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbp
        popq %rbx
        ret
        .section .note.GNU-stack,"",@progbits
)");

namespace {

// Indexed by AfterSlot from kRax to kR15. The rdi entry only keeps the positions aligned; the loop
// substitutes the real address.
constexpr uint64_t kKnown[] = {
    0xA0A0A0A0A0A0A0A0, 0xB1B1B1B1B1B1B1B1, 0xC2C2C2C2C2C2C2C2, 0xD3D3D3D3D3D3D3D3,
    0xE4E4E4E4E4E4E4E4, 0,  // rdi: the context's address
    0xF5F5F5F5F5F5F5F5, 0x0808080808080808, 0x0909090909090909, 0x1010101010101010,
    0x1111111111111111, 0x1212121212121212, 0x1313131313131313, 0x1414141414141414,
    0x1515151515151515,
};
// The arithmetic flags and DF, as set: some on, some off.
constexpr uint64_t kFlagMask = 0xCD5;
// The pushed 0xC43 without bit 1, which is fixed and outside the mask: 0x800 (OF) + 0x400 (DF) +
// 0x40 (ZF) + 0x1 (CF) = 0xC41.
constexpr uint64_t kFlagsSet = 0xC41;

TEST(CaptureContextTest, HoldsTheCallersRegistersAndChangesNone) {
  alignas(16) CONTEXT context;
  // Filled with a non-zero pattern so that a field the capture fails to write shows up in the zero
  // checks.
  std::memset(&context, 0xAB, sizeof(context));
  uint64_t after[kSlotCount] = {};
  CallCaptureWithKnownRegisters(&context, after);

  const uint64_t expected_rdi = reinterpret_cast<uint64_t>(&context);
  const DWORD64 captured[] = {context.Rax, context.Rbx, context.Rcx, context.Rdx,
                              context.Rsi, context.Rdi, context.Rbp, context.R8,
                              context.R9,  context.R10, context.R11, context.R12,
                              context.R13, context.R14, context.R15};
  for (int slot = kRax; slot <= kR15; ++slot) {
    uint64_t expected = slot == kRdi ? expected_rdi : kKnown[slot];
    EXPECT_EQ(captured[slot], expected) << "captured register " << slot;
    EXPECT_EQ(after[slot], expected) << "register " << slot << " after the call";
  }
  EXPECT_EQ(after[kFlags] & kFlagMask, kFlagsSet);
  EXPECT_EQ(context.EFlags & kFlagMask, kFlagsSet);
  // Differs from the usual default 0x1F80 in the rounding bits, so a capture that reset or assumed
  // the default would be noticed.
  EXPECT_EQ(after[kMxcsr], 0x7F80u);
  EXPECT_EQ(after[kXmm0Low], 0x0123456789ABCDEFu);

  // The slot holds the stack pointer before the call pushed its return address, which is also its
  // value after the return.
  EXPECT_EQ(context.Rsp, after[kStackPointerAtCall]);
  EXPECT_EQ(context.Rip, after[kReturnAddress]);
  EXPECT_EQ(context.ContextFlags, 0x0010000Fu);
  EXPECT_EQ(context.MxCsr, 0x7F80u);
  EXPECT_EQ(context.FltSave.MxCsr, 0x7F80u);
  EXPECT_EQ(context.FltSave.XmmRegisters[0].Low, 0x0123456789ABCDEFu);

  // The assembly routine does not load segment registers, so they can be read here, after the
  // call, for comparison.
  WORD cs, ss;
  __asm__("movw %%cs, %0" : "=r"(cs));
  __asm__("movw %%ss, %0" : "=r"(ss));
  EXPECT_EQ(context.SegCs, cs);
  EXPECT_EQ(context.SegSs, ss);

  // What the capture has nothing for is zero, not what was there before.
  const DWORD64 zeroed[] = {context.P1Home, context.P2Home, context.P3Home, context.P4Home,
                            context.P5Home, context.P6Home, context.Dr0,    context.Dr1,
                            context.Dr2,    context.Dr3,    context.Dr6,    context.Dr7,
                            context.VectorControl, context.DebugControl,
                            context.LastBranchToRip, context.LastExceptionFromRip};
  for (DWORD64 value : zeroed) EXPECT_EQ(value, 0u);
  const BYTE* reserved = context.FltSave.Reserved4;
  for (size_t i = 0; i < sizeof(context.FltSave.Reserved4); ++i) {
    ASSERT_EQ(reserved[i], 0) << "FXSAVE's spare bytes, at " << i;
  }
  for (const M128A& vector : context.VectorRegister) {
    EXPECT_EQ(vector.Low, 0u);
    EXPECT_EQ(vector.High, 0);
  }
}

}  // namespace
