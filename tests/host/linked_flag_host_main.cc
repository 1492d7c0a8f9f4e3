// A host linked against libtallyhub.so, as the README shows (so the library's
// initialisers run before the host's own), that defines Abseil flags of names
// the library uses for its own and parses its command line. Prints each flag
// with the file that defined it, then records through the library.
#include <cstdint>
#include <cstdio>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/reflection.h"
#include "include/tallyhub/tallyhub.h"

ABSL_FLAG(std::string, log_dir, "the host's folder", "The host's own log folder.");
ABSL_FLAG(int32_t, uid, 7, "The host's own user number.");
ABSL_FLAG(bool, chroot, false, "Whether the host changes its root.");

int main(int argc, char** argv) {
  absl::ParseCommandLine(argc, argv);
  for (const char* name : {"log_dir", "uid", "chroot"}) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    std::string file = flag == nullptr ? "nowhere" : flag->Filename();
    std::printf("%s = %s from %s\n", name, flag == nullptr ? "?" : flag->CurrentValue().c_str(),
                file.substr(file.rfind('/') + 1).c_str());
  }
  bool initialized = initialize_recorder(1518, nullptr, 0);
  add_instant_event(30001);
  shutdown_recorder();
  std::printf("recorded: %d\n", initialized);
  return 0;
}
