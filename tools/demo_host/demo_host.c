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

int main(void) {
  library = dlopen(TALLYHUB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "demo_host: %s\n", dlerror());
    return 1;
  }
  bool (*initialize_recorder)(int32_t, const void*, int32_t) = Symbol("initialize_recorder");
  void (*shutdown_recorder)(void) = Symbol("shutdown_recorder");

  if (!initialize_recorder(1649, NULL, 0)) {
    fprintf(stderr, "demo_host: the recorder did not initialise\n");
    return 1;
  }
  shutdown_recorder();
  return 0;
}
