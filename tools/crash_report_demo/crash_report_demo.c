/* The crash report demo: loads libfaultwatch.so as the platform's processes
 * do, registers (which starts embercase_handler.exe beside the library), sets
 * a few annotations and a memory range, and crashes on an invalid
 * instruction. The handler writes the report into the database under
 * $LOCALAPPDATA/Vantora/CrashDemo/Faultwatch/Embercase and ends this process;
 * embercase_report_reader prints it.
 *
 *   crash_report_demo [ud2|abort|null|divide|threads|simulated] [PIPE]
 *
 * picks the crash (ud2 by default): an invalid instruction, abort(), a write
 * through a null pointer, an integer division by zero, two threads writing
 * through null at once, or a report without a crash (the process then exits
 * 0). With PIPE it attaches to the handler serving that pipe instead of
 * starting one (the report goes into that handler's database).
 * scripts/crash_soak.sh runs it many times. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "faultwatch/faultwatch.h"

static void* library;

static void* Symbol(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "crash_report_demo: %s is missing from the library\n", name);
    exit(1);
  }
  return symbol;
}

#define BIND(name) __typeof__(&name) name = Symbol(#name)

/* In assembly, so that no sanitizer stops the write before it faults. */
static void WriteThroughNull(void) { __asm__ volatile("movl $1, 0" ::: "memory"); }

static void DivideByZero(void) {
  __asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx"
                   :
                   :
                   : "eax", "ecx", "edx");
}

static volatile int go;

static void* CrashWhenTold(void* unused) {
  (void)unused;
  while (!go) {
  }
  WriteThroughNull();
  return NULL;
}

static void TwoThreadsCrash(void) {
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, CrashWhenTold, NULL);
  go = 1;
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
}

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "ud2";
  library = dlopen(FAULTWATCH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "crash_report_demo: %s\n", dlerror());
    return 1;
  }
  BIND(register_crash_handler_with_version);
  BIND(attach_existing_crash_handler_with_version);
  BIND(update_annotation);
  BIND(update_stack_traces);
  BIND(add_memory_range);
  BIND(trigger_ud2_crash);
  BIND(send_simulated_crash_report);

  bool connected = argc > 2
                       ? attach_existing_crash_handler_with_version(argv[2], "CrashDemo", "3.1")
                       : register_crash_handler_with_version("CrashDemo", "3.1");
  if (!connected) {
    fprintf(stderr, "crash_report_demo: the crash handler did not start\n");
    return 1;
  }
  update_annotation("level", "harbour");
  update_annotation("panic_message", "the demo crashes on purpose");
  update_stack_traces("demo_main\nstart");
  static char watched[32];
  strcpy(watched, "bytes the handler copies");
  add_memory_range(watched, sizeof(watched));
  printf("crash_report_demo: %s\n", kind);
  fflush(stdout);
  if (strcmp(kind, "simulated") == 0) {
    send_simulated_crash_report();
    return 0;
  }
  if (strcmp(kind, "abort") == 0) abort();
  if (strcmp(kind, "null") == 0) WriteThroughNull();
  if (strcmp(kind, "divide") == 0) DivideByZero();
  if (strcmp(kind, "threads") == 0) TwoThreadsCrash();
  trigger_ud2_crash();
  return 1; /* not reached: the handler ends this process */
}
