// The calling thread's registers, captured the way the crash handler reads
// them in an exception's context.
#ifndef EMBERCASE_UTIL_FILE_CAPTURE_CONTEXT_H_
#define EMBERCASE_UTIL_FILE_CAPTURE_CONTEXT_H_

#include "platform/exceptions.h"

namespace embercase {

// Fills `context` (16-byte aligned, as a CONTEXT is) with the state at the
// point of the call and changes no register or flag of the caller.
// ContextFlags is 0x0010000F (control, integer, segments, floating point).
// Every general register holds its value on entry (Rdi the context's own
// address, which is where the System V convention passes it); Rsp is the
// caller's stack pointer after the return, Rbp the caller's frame pointer,
// Rip the return address, EFlags the flags on entry. The segment registers
// and MxCsr are stored; everything from FltSave to the end is zeroed and then
// receives the x87/SSE state in the FXSAVE layout; P1Home to P6Home and the
// debug registers are zero. Allocates nothing and takes no lock: safe in a
// signal handler.
extern "C" void CaptureContext(CONTEXT* context);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_CAPTURE_CONTEXT_H_
