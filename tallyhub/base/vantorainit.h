// The module-initialiser registry: named start-up routines, grouped by type,
// that a program's start-up would run once per type.
//
// This library has no start-up routine, so nothing runs the registry; static
// initialisers only fill it. Registration, lookup and running may happen on
// any thread: one mutex guards the registry, and no initialiser runs under it.
#ifndef TALLYHUB_BASE_VANTORAINIT_H_
#define TALLYHUB_BASE_VANTORAINIT_H_

#include <string>
#include <vector>

namespace base {

using ModuleInitializer = void (*)();

// Enters `initializer` under `type` and `name`, replacing one of the same name.
// Returns true, so that a static initialiser can call it.
bool RegisterModuleInitializer(const char* type, const char* name, ModuleInitializer initializer);

// The names registered under `type`, in name order.
std::vector<std::string> ModuleInitializerNames(const char* type);

// Runs every initialiser of `type` in name order, the first time only; later
// calls do nothing.
void RunModuleInitializers(const char* type);

// Whether RunModuleInitializers has run for `type`.
bool ModuleInitializersHaveRun(const char* type);

// Runs the initialiser `name` of type "module" now (as a module that depends on
// it would); an unknown name does nothing.
void RequireModuleInitialized(const char* name);

}  // namespace base

#define REGISTER_MODULE_INITIALIZER(name, initializer)                      \
  [[maybe_unused]] static const bool module_initializer_registered_##name = \
      ::base::RegisterModuleInitializer("module", #name, initializer)

#endif  // TALLYHUB_BASE_VANTORAINIT_H_
