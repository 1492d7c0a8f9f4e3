// Command-line flags of the base library.
//
// Nothing in this library parses a command line, so every flag keeps its
// default for the life of the process. The flags stay out of Abseil's
// process-wide flag registry: the registry ends the process when a second
// flag of a name it holds is registered, and a host, or a plugin it loads
// later, may define any name (log_dir, uid, chroot, ...) at any time. So no
// name the host defines can clash with this library's, the host's registry
// shows the host's flags only, and this library reads its own values.
//
// BASE_FLAG(Type, name, default, help) defines the Abseil flag FLAGS_name as
// ABSL_FLAG does, without registering it; BASE_FLAG_WITH_UPDATE_HOOK adds a
// callback that runs after every change of the value (absl::SetFlag).
//
// The legacy layer wraps a flag whose value lives in a plain variable:
// RegisterV1Flag makes a CommandLineV1Flag of it (types bool, int32, int64,
// uint64, double and string) and enters it in this library's index by storage
// address, likewise outside Abseil's registry. V1FlagState saves and restores
// the values of every legacy flag. The flags are made in static initialisers;
// the index and the flags may be read from any thread afterwards.
#ifndef TALLYHUB_BASE_COMMANDLINEFLAGS_H_
#define TALLYHUB_BASE_COMMANDLINEFLAGS_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace base {

// Attaches `on_update` (if not null) to `flag` as the callback Abseil runs
// after every change of its value. Returns true.
template <typename T>
bool AttachUpdateHook(absl::Flag<T>& flag, void (*on_update)()) {
  if (on_update != nullptr) {
    // A registrar that does not register only attaches the callback.
    absl::flags_internal::FlagRegistrar<T, false>(flag, nullptr).OnUpdate(on_update);
  }
  return true;
}

// A legacy flag: its value is the caller's variable at `storage`, its default
// a copy kept at `default_storage`. Both must outlive the process's use of the
// flag (they are static variables in practice).
class CommandLineV1Flag : public absl::CommandLineFlag {
 public:
  enum class Type { kBool, kInt32, kInt64, kUint64, kDouble, kString, kUnknown };

  CommandLineV1Flag(void* storage, const char* name, Type type, const char* type_name,
                    const char* help, const char* filename, const void* default_storage);

  // Installs a check of every new value; only one per flag.
  // `validate` receives the flag's name and a pointer to the candidate value.
  using Validator = bool (*)(const char* name, const void* value);
  void SetValidator(Validator validate);

  void* storage() const { return storage_; }
  Type type() const { return type_; }

  absl::string_view Name() const override { return name_; }
  // As Abseil's own flags give it (normalized by the usage configuration).
  std::string Filename() const override;
  std::string Help() const override { return help_; }
  std::string DefaultValue() const override { return Unparse(default_storage_); }
  std::string CurrentValue() const override;

  // Sets the value from its text form; false (and *error) when it does not
  // parse or the validator refuses it.
  bool SetFromText(absl::string_view text, std::string* error);

 private:
  bool ParseFrom(absl::string_view value, absl::flags_internal::FlagSettingMode set_mode,
                 absl::flags_internal::ValueSource source, std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override;
  void Read(void* destination) const override;
  bool IsSpecifiedOnCommandLine() const override { return false; }
  bool ValidateInputValue(absl::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  std::string Unparse(const void* value) const;
  // Parses `text` into a value of the flag's type at `destination`.
  bool ParseInto(absl::string_view text, void* destination, std::string* error) const;
  void Assign(void* destination, const void* source) const;

  void* storage_;
  const char* name_;
  Type type_;
  const char* help_;
  const char* filename_;
  const void* default_storage_;
  mutable absl::Mutex mutex_;  // guards the value at storage_
  Validator validator_ = nullptr;
};

// The type of a legacy flag by its type name, taken after the name's last ':'
// ("bool", "int32", "int64", "uint64", "double", "string"); kUnknown otherwise.
CommandLineV1Flag::Type V1FlagTypeFromName(absl::string_view type_name);

// Wraps the variable at `storage` into a legacy flag and enters it in the
// index. An unknown type name logs "Unknown flag type '<name>'" and the flag
// takes its value as text. Returns the flag (never null; it lives until the
// process ends).
CommandLineV1Flag* RegisterV1Flag(void* storage, const char* name, const char* type_name,
                                  const char* help, const char* filename,
                                  const void* default_storage);

// The legacy flag whose value lives at `storage`, or null.
CommandLineV1Flag* FindV1FlagByStorage(const void* storage);

// The values of every legacy flag at construction; Restore puts back each one
// that changed since, logging "Restore saved value of <name> to: <value>".
class V1FlagState {
 public:
  V1FlagState();
  void Restore() const;

 private:
  struct Saved {
    CommandLineV1Flag* flag;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace base

// ABSL_FLAG's own definition of the flag object, without the registrar that
// would enter it in Abseil's registry.
#define BASE_FLAG_DEFINE_STORAGE(Type, name, default_value, help)                               \
  ABSL_FLAG_IMPL_DECLARE_DEF_VAL_WRAPPER(name, Type, default_value)                             \
  ABSL_FLAG_IMPL_DECLARE_HELP_WRAPPER(name, help)                                               \
  ABSL_CONST_INIT absl::Flag<Type> FLAGS_##name{#name, __FILE__, ABSL_FLAG_IMPL_HELP_ARG(name), \
                                                ABSL_FLAG_IMPL_DEFAULT_ARG(Type, name)};

#define BASE_FLAG_WITH_UPDATE_HOOK(Type, name, default_value, help, hook) \
  BASE_FLAG_DEFINE_STORAGE(Type, name, default_value, help)               \
  [[maybe_unused]] static const bool base_flag_hooked_##name =            \
      ::base::AttachUpdateHook(FLAGS_##name, hook)

#define BASE_FLAG(Type, name, default_value, help) \
  BASE_FLAG_DEFINE_STORAGE(Type, name, default_value, help)

// A legacy flag over the variable FLAGS_name, made at load.
#define BASE_V1_FLAG(Type, type_name, name, default_value, help)                 \
  Type FLAGS_##name = default_value;                                             \
  static const Type base_v1_flag_default_##name = default_value;                 \
  [[maybe_unused]] static ::base::CommandLineV1Flag* const base_v1_flag_##name = \
      ::base::RegisterV1Flag(&FLAGS_##name, #name, type_name, help, __FILE__,    \
                             &base_v1_flag_default_##name)

#endif  // TALLYHUB_BASE_COMMANDLINEFLAGS_H_
