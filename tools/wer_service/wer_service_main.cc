// wer_service: the stand-in for Windows Error Reporting's service.
//
//   wer_service PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM under its watch. When a thread of it dies of a fault that the
// program's own handling did not take (no handler, or no stack left to run
// it), the service reads the runtime exception modules the program
// registered, loads each and calls its OutOfProcessExceptionEventCallback
// until one claims the crash; an unclaimed crash is left to its signal. It
// prints what it does on standard error and exits as the program did: with
// its exit code, or 128 plus the signal that ended it. A module that claims
// a crash ends the program with the exception code as its exit code; Linux
// lets no one choose that for another process, so the program shows as
// killed, and the service prints the code instead.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/wer.h"
#include "tools/wer_service/exception_information.h"
#include "tools/wer_service/host_tracer.h"
#include "tools/wer_service/registrations.h"

namespace wer_service {
namespace {

// Whether the module of `registration` claimed the crash.
bool CallModule(const Registration& registration,
                const WER_RUNTIME_EXCEPTION_INFORMATION& information) {
  void* module = dlopen(registration.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto callback = module == nullptr ? nullptr
                                    : reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_EVENT>(
                                          dlsym(module, "OutOfProcessExceptionEventCallback"));
  if (callback == nullptr) {
    fprintf(stderr, "wer_service: module %s: %s\n", registration.module.c_str(), dlerror());
    return false;
  }
  BOOL claimed = FALSE;
  WCHAR event_name[64] = {};
  DWORD event_name_size = 64;
  DWORD signature_count = 0;
  WER_RUNTIME_EXCEPTION_INFORMATION copy = information;
  HRESULT result = callback(reinterpret_cast<PVOID>(registration.context), &copy, &claimed,
                            event_name, &event_name_size, &signature_count);
  fprintf(stderr, "wer_service: module %s %s the crash (result 0x%08X)\n",
          registration.module.c_str(), claimed ? "claimed" : "did not claim",
          static_cast<unsigned>(result));
  return claimed != FALSE;
}

bool OfferCrash(const Crash& crash) {
  WER_RUNTIME_EXCEPTION_INFORMATION information;
  if (!MakeExceptionInformation(crash, &information)) return false;
  const DWORD code = information.exceptionRecord.ExceptionCode;
  fprintf(stderr, "wer_service: process %d thread %d: signal %d, exception 0x%08X\n", crash.process,
          crash.thread, crash.info.si_signo, code);
  std::vector<Registration> registrations = ReadRegistrations(crash.process);
  if (registrations.empty()) fprintf(stderr, "wer_service: no module registered\n");
  bool claimed = false;
  for (const Registration& registration : registrations) {
    if ((claimed = CallModule(registration, information))) break;
  }
  CloseHandle(information.hProcess);
  CloseHandle(information.hThread);
  if (claimed) {
    fprintf(stderr, "wer_service: process %d ended with exit code 0x%08X\n", crash.process, code);
  } else {
    fprintf(stderr, "wer_service: crash not claimed, process %d left to its signal\n",
            crash.process);
  }
  return claimed;
}

}  // namespace
}  // namespace wer_service

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: wer_service PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  pid_t host = -1;
  int status = wer_service::TraceHost(std::vector<std::string>(argv + 1, argv + argc),
                                      wer_service::OfferCrash, &host);
  if (status == -1) return 127;
  // The program has ended: what it registered is done with.
  wer_service::RemoveRegistrations(host);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
