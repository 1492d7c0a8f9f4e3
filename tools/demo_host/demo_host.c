/* The demo host: loads libtallyhub.so as the platform's processes do,
 * initialises the recorder for the testing log source, records one event of
 * each kind and shuts down, which prints the last record batch. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void* library;

static void* Symbol(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "demo_host: %s is missing from the library\n", name);
    exit(1);
  }
  return symbol;
}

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
  bool (*initialize_recorder)(int32_t, const void*, int32_t) = Symbol("initialize_recorder");
  void (*shutdown_recorder)(void) = Symbol("shutdown_recorder");
  void (*add_instant_event)(int64_t) = Symbol("add_instant_event");
  void (*add_instant_event_with_descriptor)(int64_t, int64_t) = Symbol("add_instant_event_with_descriptor");
  void (*add_instant_event_with_metric)(int64_t, int64_t) = Symbol("add_instant_event_with_metric");
  void (*add_instant_event_with_serialized_details)(int64_t, const void*, int32_t) =
      Symbol("add_instant_event_with_serialized_details");
  void (*add_instant_event_with_package_details)(int64_t, const char*, const char*, int32_t) =
      Symbol("add_instant_event_with_package_details");
  void (*increment_high_frequency_event_step)(int64_t, int64_t) =
      Symbol("increment_high_frequency_event_step");
  void (*increment_high_frequency_descriptor_event)(int64_t, int64_t) =
      Symbol("increment_high_frequency_descriptor_event");
  void (*increment_histogram_metric)(int64_t, int64_t) = Symbol("increment_histogram_metric");
  uint64_t (*start_duration_event)(int64_t) = Symbol("start_duration_event");
  bool (*end_duration_event)(uint64_t) = Symbol("end_duration_event");
  void (*add_duration_event)(int64_t, int64_t) = Symbol("add_duration_event");
  void (*increment_summarized_metric)(int64_t, int64_t) = Symbol("increment_summarized_metric");
  void (*set_os_invariants)(const char*, const char*) = Symbol("set_os_invariants");
  void (*set_pellam_cookie)(const char*) = Symbol("set_pellam_cookie");
  uint32_t (*add_account)(void) = Symbol("add_account");
  bool (*add_instant_event_for_account)(uint32_t, int64_t, const void*, int32_t) =
      Symbol("add_instant_event_for_account");
  bool (*remove_account)(uint32_t) = Symbol("remove_account");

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
