/* A host built against an installed prefix: compiled with the flags that
 * pkg-config gives and linked directly with both libraries, no dlopen. It
 * records and prints a batch, and registers with the crash handler that was
 * installed beside libfaultwatch.so. */
#include <stdio.h>

#include "faultwatch/faultwatch.h"
#include "tallyhub/tallyhub.h"

int main(void) {
  if (!initialize_recorder(1649, NULL, 0)) {
    fprintf(stderr, "installed_host: the recorder did not initialise\n");
    return 1;
  }
  add_instant_event(30001);
  increment_high_frequency_event_step(10005, 3);
  shutdown_recorder();

  bool registered = register_crash_handler_with_version("InstalledHost", "1.0");
  update_annotation("host", "installed");
  char pipe_name[261];
  get_ipc_pipe_name(pipe_name, sizeof(pipe_name));
  printf("registered: %s, pipe: %s\n", registered ? "true" : "false", pipe_name);
  return 0;
}
