/* The demo host: loads libtallyhub.so as the platform's processes do,
 * initialises the recorder for the testing log source, records one event of
 * each kind and shuts down, which prints the last record batch. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tallyhub/tallyhub.h"

static void* library;

static void* Symbol(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "demo_host: %s is missing from the library\n", name);
    exit(1);
  }
  return symbol;
}

/* Binds a local pointer of the function's own type, as the header declares it,
 * under the function's name. */
#define BIND(name) __typeof__(&name) name = Symbol(#name)

/* Codes from the platform's event-code list. */
enum {
  kEmulatorStarted = 30001,
  kGameLaunched = 30005,
  kFrameTime = 10008,
  kNetworkTxRate = 10005,
  kProcessIoRead = 10013,
};

int main(void) {
  library = dlopen(TALLYHUB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "demo_host: %s\n", dlerror());
    return 1;
  }
  BIND(initialize_recorder);
  BIND(shutdown_recorder);
  BIND(add_instant_event);
  BIND(add_instant_event_with_descriptor);
  BIND(add_instant_event_with_metric);
  BIND(add_instant_event_with_serialized_details);
  BIND(add_instant_event_with_package_details);
  BIND(increment_high_frequency_event_step);
  BIND(increment_high_frequency_descriptor_event);
  BIND(increment_histogram_metric);
  BIND(start_duration_event);
  BIND(end_duration_event);
  BIND(add_duration_event);
  BIND(increment_summarized_metric);
  BIND(set_os_invariants);
  BIND(set_pellam_cookie);
  BIND(add_account);
  BIND(add_instant_event_for_account);
  BIND(remove_account);

  if (!initialize_recorder(1649, NULL, 0)) {
    fprintf(stderr, "demo_host: the recorder did not initialise\n");
    return 1;
  }
  /* RecordDetails { package_details { package_name: "demo" } } */
  static const unsigned char kDetails[] = {0x2a, 0x06, 0x0a, 0x04, 'd', 'e', 'm', 'o'};

  add_instant_event(kEmulatorStarted);
  add_instant_event_with_descriptor(kEmulatorStarted, 7);
  add_instant_event_with_metric(kEmulatorStarted, 1234);
  add_instant_event_with_serialized_details(kGameLaunched, kDetails, sizeof(kDetails));
  add_instant_event_with_package_details(kGameLaunched, "com.example.game", "1.2.3", 123);
  increment_high_frequency_event_step(kNetworkTxRate, 5);
  increment_high_frequency_descriptor_event(kNetworkTxRate, 2);
  increment_histogram_metric(kFrameTime, 16);
  end_duration_event(start_duration_event(kEmulatorStarted));
  add_duration_event(kGameLaunched, 1500);
  increment_summarized_metric(kProcessIoRead, 4096);
  increment_summarized_metric(kProcessIoRead, 512);
  set_os_invariants("10.0", "19045");
  set_pellam_cookie("demo-cookie");

  /* An account stream: removing the account flushes its queue as a batch of its own. */
  uint32_t account = add_account();
  add_instant_event_for_account(account, kGameLaunched, kDetails, sizeof(kDetails));
  remove_account(account);

  shutdown_recorder();
  return 0;
}
