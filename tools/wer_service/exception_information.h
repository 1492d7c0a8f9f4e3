// The runtime exception information the service hands a module for one
// crashed thread.
#ifndef TOOLS_WER_SERVICE_EXCEPTION_INFORMATION_H_
#define TOOLS_WER_SERVICE_EXCEPTION_INFORMATION_H_

#include "platform/wer.h"
#include "tools/wer_service/host_tracer.h"

namespace wer_service {

// Fills `information` for `crash` (its thread stopped under this process's
// trace): the exception record made from the fault as the platform's
// exception dispatch makes it, the thread's registers as the context, fatal,
// and new handles of the process and the thread, which the caller closes.
// False (nothing held) when the thread's registers or a handle cannot be had:
// the reason is printed, unless the thread has vanished (its host killed
// meanwhile), which is no failure to speak of.
//
// The kernel tells a tracer no page-fault error code, so an access
// violation's first parameter (read, write or execute) reads as a read here.
bool MakeExceptionInformation(const Crash& crash, WER_RUNTIME_EXCEPTION_INFORMATION* information);

}  // namespace wer_service

#endif  // TOOLS_WER_SERVICE_EXCEPTION_INFORMATION_H_
