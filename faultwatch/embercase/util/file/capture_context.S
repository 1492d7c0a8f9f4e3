// CaptureContext(CONTEXT* context): the context's address arrives in %rdi.
// Only moves, segment reads, stmxcsr and fxsave run between the entry and the
// return, none of which touches the flags, and every register it borrows is
// given back, so the caller sees no change at all.

// CONTEXT offsets.
#define CONTEXT_FLAGS 48
#define CONTEXT_MXCSR 52
#define CONTEXT_SEG_CS 56
#define CONTEXT_SEG_DS 58
#define CONTEXT_SEG_ES 60
#define CONTEXT_SEG_FS 62
#define CONTEXT_SEG_GS 64
#define CONTEXT_SEG_SS 66
#define CONTEXT_EFLAGS 68
#define CONTEXT_DR0 72
#define CONTEXT_RAX 120
#define CONTEXT_RCX 128
#define CONTEXT_RDX 136
#define CONTEXT_RBX 144
#define CONTEXT_RSP 152
#define CONTEXT_RBP 160
#define CONTEXT_RSI 168
#define CONTEXT_RDI 176
#define CONTEXT_R8 184
#define CONTEXT_R9 192
#define CONTEXT_R10 200
#define CONTEXT_R11 208
#define CONTEXT_R12 216
#define CONTEXT_R13 224
#define CONTEXT_R14 232
#define CONTEXT_R15 240
#define CONTEXT_RIP 248
#define CONTEXT_FLTSAVE 256
#define CONTEXT_SIZE 1232

// Control, integer, segments and floating point.
#define CONTEXT_FULL_WITH_SEGMENTS 0x0010000F

        .text
        .globl CaptureContext
        .hidden CaptureContext
        .type CaptureContext, @function
        .p2align 4
CaptureContext:
        .cfi_startproc
        // The flags first, before anything could change them.
        pushfq
        .cfi_adjust_cfa_offset 8
        movq %rax, CONTEXT_RAX(%rdi)
        movq %rcx, CONTEXT_RCX(%rdi)
        movq %rdx, CONTEXT_RDX(%rdi)
        movq %rbx, CONTEXT_RBX(%rdi)
        movq %rbp, CONTEXT_RBP(%rdi)
        movq %rsi, CONTEXT_RSI(%rdi)
        movq %rdi, CONTEXT_RDI(%rdi)
        movq %r8, CONTEXT_R8(%rdi)
        movq %r9, CONTEXT_R9(%rdi)
        movq %r10, CONTEXT_R10(%rdi)
        movq %r11, CONTEXT_R11(%rdi)
        movq %r12, CONTEXT_R12(%rdi)
        movq %r13, CONTEXT_R13(%rdi)
        movq %r14, CONTEXT_R14(%rdi)
        movq %r15, CONTEXT_R15(%rdi)

        // %rax is saved: borrow it. The stack holds the flags, then the
        // return address; the caller's stack pointer after the return is
        // just past both.
        movq (%rsp), %rax
        movl %eax, CONTEXT_EFLAGS(%rdi)
        movq 8(%rsp), %rax
        movq %rax, CONTEXT_RIP(%rdi)
        leaq 16(%rsp), %rax
        movq %rax, CONTEXT_RSP(%rdi)

        movl $CONTEXT_FULL_WITH_SEGMENTS, CONTEXT_FLAGS(%rdi)
        movw %cs, CONTEXT_SEG_CS(%rdi)
        movw %ds, CONTEXT_SEG_DS(%rdi)
        movw %es, CONTEXT_SEG_ES(%rdi)
        movw %fs, CONTEXT_SEG_FS(%rdi)
        movw %gs, CONTEXT_SEG_GS(%rdi)
        movw %ss, CONTEXT_SEG_SS(%rdi)
        stmxcsr CONTEXT_MXCSR(%rdi)

        // P1Home to P6Home and the six debug registers.
        .set home_at, 0
        .rept 6
        movq $0, home_at(%rdi)
        .set home_at, home_at + 8
        .endr
        .set debug_at, CONTEXT_DR0
        .rept 6
        movq $0, debug_at(%rdi)
        .set debug_at, debug_at + 8
        .endr

        // FXSAVE leaves parts of its 512 bytes alone, and the vector and
        // branch fields after it have nothing to hold: zero all of it first.
        .set zero_at, CONTEXT_FLTSAVE
        .rept (CONTEXT_SIZE - CONTEXT_FLTSAVE) / 8
        movq $0, zero_at(%rdi)
        .set zero_at, zero_at + 8
        .endr
        fxsave CONTEXT_FLTSAVE(%rdi)

        movq CONTEXT_RAX(%rdi), %rax
        // Drops the saved flags; lea, unlike add, leaves the flags alone.
        leaq 8(%rsp), %rsp
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size CaptureContext, . - CaptureContext

        .section .note.GNU-stack, "", @progbits
