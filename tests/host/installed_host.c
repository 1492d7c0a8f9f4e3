/* A host built against an installed prefix: compiled with the flags that
 * pkg-config gives and linked directly with the libraries, no dlopen. */
#include <stdio.h>

#include "tallyhub/tallyhub.h"

int main(void) {
  if (!initialize_recorder(1649, NULL, 0)) {
    fprintf(stderr, "installed_host: the recorder did not initialise\n");
    return 1;
  }
  add_instant_event(30001);
  increment_high_frequency_event_step(10005, 3);
  shutdown_recorder();
  return 0;
}
