/* The crash demo host: loads libfaultwatch.so as the platform's processes do,
 * registers with UTF-16 strings, sets annotations and a memory range, and
 * prints what the library reports back: the annotations (freed with free(),
 * the task allocator on Linux), the client id and the report counts.
 *
 * The handler program is not started here (the path names none), so the
 * register call reports failure; the object and its database still exist. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <uchar.h>

#include "faultwatch/faultwatch.h"

static void* library;

static void* Symbol(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "crash_demo_host: %s is missing from the library\n", name);
    exit(1);
  }
  return symbol;
}

#define BIND(name) __typeof__(&name) name = Symbol(#name)

int main(void) {
  library = dlopen(FAULTWATCH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "crash_demo_host: %s\n", dlerror());
    return 1;
  }
  BIND(register_crash_handler);
  BIND(update_annotation);
  BIND(get_annotations);
  BIND(add_memory_range);
  BIND(get_client_id);
  BIND(dump_status);

  const char16_t* keys[] = {u"channel", u"gr\u00fc\u00dfe"};
  const char16_t* values[] = {u"beta", u"\u00e9t\u00e9"};
  bool started = register_crash_handler(u"DemoGame", u"2.5", u"DemoProduct", u"/nonexistent/handler",
                                        keys, values, 2, NULL, 0);
  printf("started: %s\n", started ? "true" : "false");

  update_annotation("session", "42");
  static char watched[64];
  printf("range added: %s\n", add_memory_range(watched, sizeof(watched)) ? "true" : "false");

  char** annotation_keys = NULL;
  char** annotation_values = NULL;
  uint32_t count = get_annotations(&annotation_keys, &annotation_values);
  for (uint32_t i = 0; i < count; ++i) {
    printf("annotation %s=%s\n", annotation_keys[i], annotation_values[i]);
    free(annotation_keys[i]);
    free(annotation_values[i]);
  }
  free(annotation_keys);
  free(annotation_values);

  char client_id[64];
  get_client_id(client_id, sizeof(client_id));
  printf("client id: %s\n", client_id);
  int32_t pending = -1, uploaded = -1, skipped = -1;
  if (dump_status(&pending, &uploaded, &skipped)) {
    printf("reports: pending=%d uploaded=%d skipped=%d\n", pending, uploaded, skipped);
  }
  return 0;
}
