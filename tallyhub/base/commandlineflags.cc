/*
 * Keeps typed flags whose values live in plain variables, and finds them again by the address of
 * that variable. RegisterV1Flag turns a type name into a Type, builds the flag and adds it to a
 * shared index, which lookups and V1FlagState read. Text going in is parsed into a scratch value,
 * shown to the validator and only then assigned; text coming out goes through Unparse. Since
 * storage is an untyped pointer, a switch on type_ decides how it is read. The index has one mutex
 * and each flag has its own, which protects the variable only from access made through the flag.
 */
#include "base/commandlineflags.h"

#include <array>
#include <cstdint>
#include <string>

#include "absl/flags/marshalling.h"
#include "absl/flags/usage_config.h"
#include "base/logging.h"

namespace base {
namespace {

using Type = CommandLineV1Flag::Type;

// Legacy flags by storage address: a fixed table of chains, as small as the
// handful of flags it holds.
class V1FlagIndex {
 public:
  // An odd prime shares no factor with the alignment of variables, so addresses that are multiples
  // of 4 or 8 can still reach every bucket.
  static constexpr size_t kBuckets = 163;

  // Duplicates are not checked: two flags over one variable both stay listed, and Find gives the
  // one added first.
  void Add(CommandLineV1Flag* flag) {
    absl::MutexLock lock(&mutex_);
    buckets_[BucketOf(flag->storage())].push_back(flag);
    all_.push_back(flag);
  }

  CommandLineV1Flag* Find(const void* storage) {
    absl::MutexLock lock(&mutex_);
    for (CommandLineV1Flag* flag : buckets_[BucketOf(storage)]) {
      if (flag->storage() == storage) return flag;
    }
    return nullptr;
  }

  // Returns a copy, so a caller can walk the list and take each flag's own lock without holding
  // the index's. The order is that of registration.
  std::vector<CommandLineV1Flag*> All() {
    absl::MutexLock lock(&mutex_);
    return all_;
  }

 private:
  // Address 4096, for example, lands in bucket 21, as 4096 = 25 * 163 + 21.
  static size_t BucketOf(const void* storage) {
    return reinterpret_cast<uintptr_t>(storage) % kBuckets;
  }

  absl::Mutex mutex_;
  std::array<std::vector<CommandLineV1Flag*>, kBuckets> buckets_ ABSL_GUARDED_BY(mutex_);
  std::vector<CommandLineV1Flag*> all_ ABSL_GUARDED_BY(mutex_);
};

// Built on first use, because flags register from static initialisers of other source files, whose
// order against this one is not fixed. It is never deleted, so it also outlasts static
// destructors.
V1FlagIndex& Index() {
  static auto* index = new V1FlagIndex;
  return *index;
}

// Writes to `destination` only after a successful parse. T must be the exact type of the object
// there, as the cast cannot check it.
template <typename T>
bool ParseAs(absl::string_view text, void* destination, std::string* error) {
  T value;
  if (!absl::ParseFlag(text, &value, error)) return false;
  *static_cast<T*>(destination) = value;
  return true;
}

// Holds one flag's value as text. Restoring goes through SetFromText, so the validator is asked
// again, and a refused value leaves the flag as it stands.
class V1FlagSavedState : public absl::flags_internal::FlagStateInterface {
 public:
  V1FlagSavedState(CommandLineV1Flag* flag, std::string value)
      : flag_(flag), value_(std::move(value)) {}
  void Restore() const override {
    std::string error;
    flag_->SetFromText(value_, &error);
  }

 private:
  CommandLineV1Flag* flag_;
  std::string value_;
};

}  // namespace

std::string CommandLineV1Flag::Filename() const {
  return absl::flags_internal::GetUsageConfig().normalize_filename(filename_);
}

// Only the part after the last colon counts: in "base::int64" the colon is at index 5, six
// characters go and "int64" is left. The match is exact, so "int" or "Bool" gives kUnknown.
CommandLineV1Flag::Type V1FlagTypeFromName(absl::string_view type_name) {
  size_t colon = type_name.rfind(':');
  if (colon != absl::string_view::npos) type_name.remove_prefix(colon + 1);
  if (type_name == "bool") return Type::kBool;
  if (type_name == "int32") return Type::kInt32;
  if (type_name == "int64") return Type::kInt64;
  if (type_name == "uint64") return Type::kUint64;
  if (type_name == "double") return Type::kDouble;
  if (type_name == "string") return Type::kString;
  return Type::kUnknown;
}

CommandLineV1Flag::CommandLineV1Flag(void* storage, const char* name, Type type,
                                     const char* type_name, const char* help, const char* filename,
                                     const void* default_storage)
    : storage_(storage),
      name_(name),
      type_(type),
      help_(help),
      filename_(filename),
      default_storage_(default_storage) {}

// The first validator stays for good; a second call is refused even with the same function. The
// value already in the variable is not checked, only later ones set through the flag.
void CommandLineV1Flag::SetValidator(Validator validate) {
  if (type_ == Type::kUnknown) {
    LOG(ERROR) << "Flag '" << name_ << "' of encapsulated type should not have a validator";
    return;
  }
  absl::MutexLock lock(&mutex_);
  if (validator_ != nullptr) {
    LOG(ERROR) << "Ignoring SetValidator() for flag '" << name_
               << "': validate-fn already registered";
    return;
  }
  validator_ = validate;
}

std::string CommandLineV1Flag::CurrentValue() const {
  absl::MutexLock lock(&mutex_);
  return Unparse(storage_);
}

// Takes no lock: CurrentValue holds mutex_ around it, while DefaultValue passes the default copy,
// which the flag never writes. A flag of unknown type gives an empty text.
std::string CommandLineV1Flag::Unparse(const void* value) const {
  switch (type_) {
    case Type::kBool:
      return absl::UnparseFlag(*static_cast<const bool*>(value));
    case Type::kInt32:
      return absl::UnparseFlag(*static_cast<const int32_t*>(value));
    case Type::kInt64:
      return absl::UnparseFlag(*static_cast<const int64_t*>(value));
    case Type::kUint64:
      return absl::UnparseFlag(*static_cast<const uint64_t*>(value));
    case Type::kDouble:
      return absl::UnparseFlag(*static_cast<const double*>(value));
    case Type::kString:
      return *static_cast<const std::string*>(value);
    case Type::kUnknown:
      break;
  }
  return std::string();
}

bool CommandLineV1Flag::ParseInto(absl::string_view text, void* destination,
                                  std::string* error) const {
  switch (type_) {
    case Type::kBool:
      return ParseAs<bool>(text, destination, error);
    case Type::kInt32:
      return ParseAs<int32_t>(text, destination, error);
    case Type::kInt64:
      return ParseAs<int64_t>(text, destination, error);
    case Type::kUint64:
      return ParseAs<uint64_t>(text, destination, error);
    case Type::kDouble:
      return ParseAs<double>(text, destination, error);
    case Type::kString:
      return ParseAs<std::string>(text, destination, error);
    // With no known type there is nothing to parse into, so every text is refused and the variable
    // stays untouched.
    case Type::kUnknown:
      break;
  }
  *error = "flag of unknown type";
  return false;
}

// Takes no lock itself; SetFromText and Read hold mutex_ around it. For kUnknown it copies
// nothing.
void CommandLineV1Flag::Assign(void* destination, const void* source) const {
  switch (type_) {
    case Type::kBool:
      *static_cast<bool*>(destination) = *static_cast<const bool*>(source);
      return;
    case Type::kInt32:
      *static_cast<int32_t*>(destination) = *static_cast<const int32_t*>(source);
      return;
    case Type::kInt64:
      *static_cast<int64_t*>(destination) = *static_cast<const int64_t*>(source);
      return;
    case Type::kUint64:
      *static_cast<uint64_t*>(destination) = *static_cast<const uint64_t*>(source);
      return;
    case Type::kDouble:
      *static_cast<double*>(destination) = *static_cast<const double*>(source);
      return;
    case Type::kString:
      *static_cast<std::string*>(destination) = *static_cast<const std::string*>(source);
      return;
    case Type::kUnknown:
      return;
  }
}

bool CommandLineV1Flag::SetFromText(absl::string_view text, std::string* error) {
  // Parse into a scratch value first, so that a refused value leaves the flag.
  union Scratch {
    bool b;
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    double d;
    Scratch() : u64(0) {}
  } scratch;
  std::string text_value;
  // All members of the union start at its address, so one pointer serves every scalar type. A
  // string needs a constructed object and therefore has its own variable.
  void* candidate = type_ == Type::kString ? static_cast<void*>(&text_value) : &scratch;
  if (!ParseInto(text, candidate, error)) return false;
  // Parsing needs no lock, as it touches locals only. The validator does run under mutex_, which
  // is not reentrant: a validator that calls CurrentValue or SetFromText on the same flag would
  // deadlock.
  absl::MutexLock lock(&mutex_);
  if (validator_ != nullptr && !validator_(name_, candidate)) {
    *error = "failed validation of new value '" + std::string(text) + "' for flag '" + name_ + "'";
    return false;
  }
  Assign(storage_, candidate);
  return true;
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  absl::flags_internal::FlagSettingMode set_mode,
                                  absl::flags_internal::ValueSource, std::string& error) {
  // The defaults live in constants: only the value itself can change.
  if (set_mode == absl::flags_internal::SET_FLAGS_DEFAULT) {
    error = "the default of a legacy flag cannot be changed";
    return false;
  }
  return SetFromText(value, &error);
}

absl::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  switch (type_) {
    case Type::kBool:
      return absl::base_internal::FastTypeId<bool>();
    case Type::kInt32:
      return absl::base_internal::FastTypeId<int32_t>();
    case Type::kInt64:
      return absl::base_internal::FastTypeId<int64_t>();
    case Type::kUint64:
      return absl::base_internal::FastTypeId<uint64_t>();
    case Type::kDouble:
      return absl::base_internal::FastTypeId<double>();
    case Type::kString:
      return absl::base_internal::FastTypeId<std::string>();
    case Type::kUnknown:
      break;
  }
  // The id of the flag class itself matches none of the value types, so a typed read of an unknown
  // flag finds a mismatch.
  return absl::base_internal::FastTypeId<CommandLineV1Flag>();
}

std::unique_ptr<absl::flags_internal::FlagStateInterface> CommandLineV1Flag::SaveState() {
  return std::make_unique<V1FlagSavedState>(this, CurrentValue());
}

void CommandLineV1Flag::Read(void* destination) const {
  absl::MutexLock lock(&mutex_);
  Assign(destination, storage_);
}

// The dry run of SetFromText: same parse and same validator, also under mutex_, but nothing is
// assigned and the error text is dropped.
bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  std::string error;
  std::string text_value;
  uint64_t scratch = 0;
  void* candidate = type_ == Type::kString ? static_cast<void*>(&text_value) : &scratch;
  if (!ParseInto(value, candidate, &error)) return false;
  absl::MutexLock lock(&mutex_);
  return validator_ == nullptr || validator_(name_, candidate);
}

// A flag of unknown type is still created and indexed, so the result can be used without a null
// check. The flag stores the name, help, file and storage pointers as given, so what they point to
// must live as long as the flag.
CommandLineV1Flag* RegisterV1Flag(void* storage, const char* name, const char* type_name,
                                  const char* help, const char* filename,
                                  const void* default_storage) {
  Type type = V1FlagTypeFromName(type_name);
  if (type == Type::kUnknown) LOG(ERROR) << "Unknown flag type '" << type_name << "'";
  auto* flag =
      new CommandLineV1Flag(storage, name, type, type_name, help, filename, default_storage);
  Index().Add(flag);
  return flag;
}

CommandLineV1Flag* FindV1FlagByStorage(const void* storage) { return Index().Find(storage); }

// Each value is read under its own flag's lock, one after another, so this is not a snapshot of a
// single instant. Flags registered later are not covered.
V1FlagState::V1FlagState() {
  for (CommandLineV1Flag* flag : Index().All()) saved_.push_back({flag, flag->CurrentValue()});
}

void V1FlagState::Restore() const {
  for (const Saved& saved : saved_) {
    // Values are compared as text. An unchanged flag is skipped, which keeps it out of the log and
    // away from its validator.
    if (saved.flag->CurrentValue() == saved.value) continue;
    LOG(INFO) << "Restore saved value of " << saved.flag->Name() << " to: " << saved.value;
    std::string error;
    saved.flag->SetFromText(saved.value, &error);
  }
}

}  // namespace base
