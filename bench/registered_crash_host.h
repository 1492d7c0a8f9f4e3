// The crash library as a benchmark's host uses it: libfaultwatch.so loaded
// from beside this program's folder, as the build lays it out, and
// registered once for the whole run. Its data lie in a folder of the run's
// own, removed when the run ends; the library and the handler it starts log
// to a file there, where a deployed host's standard error would go, so that
// the program's output is the table alone.
#ifndef BENCH_REGISTERED_CRASH_HOST_H_
#define BENCH_REGISTERED_CRASH_HOST_H_

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

struct RegisteredCrashHost {
  std::filesystem::path root;  // the data folder (LOCALAPPDATA)
  void* library = nullptr;
  int log = -1;  // the library's and the handler's standard error

  // The library's function `name`, as `Fn`; ends the run when it is missing.
  template <typename Fn>
  Fn* Function(const char* name) const {
    void* function = dlsym(library, name);
    if (function == nullptr) Fail(std::string("no function ") + name);
    return reinterpret_cast<Fn*>(function);
  }

  // The report database's folder of the product "Bench".
  std::filesystem::path DatabaseFolder() const {
    return root / "Vantora" / "Bench" / "Faultwatch" / "Embercase";
  }

  // Ends the run with `message` on this program's own standard error.
  [[noreturn]] void Fail(const std::string& message) const {
    dprintf(own_stderr, "%s\n", message.c_str());
    abort();
  }

  int own_stderr = 2;  // the standard error this program was given
};

inline std::filesystem::path* registered_host_root = nullptr;

inline void RemoveRegisteredHostRoot() {
  std::error_code ignored;
  if (registered_host_root != nullptr) std::filesystem::remove_all(*registered_host_root, ignored);
}

// The one registered host of the run, made at the first call.
inline const RegisteredCrashHost& TheRegisteredCrashHost() {
  namespace fs = std::filesystem;
  static const RegisteredCrashHost* host = [] {
    auto* made = new RegisteredCrashHost;
    std::string pattern = (fs::temp_directory_path() / "faultwatch_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) made->Fail("no data folder");
    made->root = pattern;
    registered_host_root = new fs::path(pattern);
    atexit(&RemoveRegisteredHostRoot);
    made->own_stderr = dup(2);
    made->log = open((made->root / "library.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (made->own_stderr < 0 || made->log < 0 || dup2(made->log, 2) < 0) abort();
    setenv("LOCALAPPDATA", pattern.c_str(), 1);
    fs::path library = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
                       "libfaultwatch.so";
    made->library = dlopen(library.c_str(), RTLD_NOW);
    if (made->library == nullptr) made->Fail(dlerror());
    auto reg = made->Function<bool(const char*, const char*)>("register_crash_handler_with_version");
    if (!reg("Bench", "1.0")) made->Fail("the crash handler did not start");
    return made;
  }();
  return *host;
}

}  // namespace bench

#endif  // BENCH_REGISTERED_CRASH_HOST_H_
