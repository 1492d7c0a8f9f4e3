/*
 * Maps codes of named error spaces onto absl::Status and back, and prints the result. Building a
 * status asks the space for a canonical code and stores the space's name and own code as a
 * payload. Reading goes the other way: the payload bytes are parsed, and the name is looked up in
 * a process-wide registry to find the functions that interpret the code. The registry collects
 * getters until the first lookup, which freezes them into an index read without a lock; later
 * registrations go to a second index under the mutex. Rebuilding and printing a status both rest
 * on that parse and lookup.
 */
#include "util/task/status.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/message.h"
#include "base/commandlineflags.h"
#include "util/coding/coder.h"

namespace util {
namespace {

constexpr char kCanonicalSpaceName[] = "generic";
constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";

// ---- The three spaces of the library ----

std::string CanonicalSpaceName() { return kCanonicalSpaceName; }

// The array is indexed by the code itself, so its order has to match the numeric values of
// absl::StatusCode, 0 to 16. Code 20 shares the name UNKNOWN; any other code outside the range
// comes out as its digits, so 42 gives "42".
std::string CanonicalCodeName(int code) {
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  if (code >= 0 && code <= 16) return kNames[code];
  if (code == 20) return "UNKNOWN";
  return absl::StrCat(code);
}

// The range check comes before the cast, so that a code such as -1 or 17 becomes kUnknown. A
// nonzero code therefore never maps to kOk.
absl::StatusCode CanonicalCanonicalCode(int code) {
  return code >= 0 && code <= 16 ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown;
}

std::string UnknownSpaceName() { return "UnknownErrorSpace"; }

// With no table to consult, the number is kept in the text: 7 gives "UNKNOWN (code=7)".
std::string UnknownCodeName(int code) {
  return code == 0 ? "OK" : absl::StrCat("UNKNOWN (code=", code, ")");
}

absl::StatusCode UnknownCanonicalCode(int code) {
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

std::string PosixSpaceName() { return "util::PosixErrorSpace"; }

std::string PosixCodeName(int code) {
  // The result is copied into the returned std::string before this buffer goes out of scope, so it
  // does not matter which memory strerror_r points to.
  char buffer[256];
  // The GNU form returns a pointer that may or may not be into buffer.
  return strerror_r(code, buffer, sizeof(buffer));
}

absl::StatusCode PosixCanonicalCode(int code) { return absl::ErrnoToStatusCode(code); }

// The tables are constexpr and so initialized before any dynamic initializer runs. Their addresses
// serve as the identity of each space, which is why comparisons elsewhere are by pointer.
constexpr ErrorSpace kCanonicalSpace = {&CanonicalSpaceName, &CanonicalCodeName,
                                        &CanonicalCanonicalCode};
constexpr ErrorSpace kUnknownSpace = {&UnknownSpaceName, &UnknownCodeName, &UnknownCanonicalCode};
constexpr ErrorSpace kPosixSpace = {&PosixSpaceName, &PosixCodeName, &PosixCanonicalCode};

// ---- Registry ----

using SpaceIndex = absl::flat_hash_map<std::string, const ErrorSpace*>;

// Two-stage store of spaces. `first_index` goes from null to its final value once, under `mu`;
// that change decides whether a registration lands in `pending` or in `late_index`.
struct Registry {
  absl::Mutex mu;
  // Getters rather than spaces: they are not called until the first lookup, so registering during
  // static initialization does not depend on the space being ready.
  std::vector<const ErrorSpace* (*)()> pending ABSL_GUARDED_BY(mu);
  // Built once from `pending` on the first lookup and never changed after, so
  // lookups in it take no lock.
  std::atomic<const SpaceIndex*> first_index{nullptr};
  // Null until a space is registered after the first lookup. It can still change, so reading it
  // needs the lock as well.
  std::unique_ptr<SpaceIndex> late_index ABSL_GUARDED_BY(mu);
};

// Created on first use, so static initializers in other translation units can register in any
// order, and never deleted, so lookups still work while the process exits.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Called with the registry's mutex held. A later space of the same name overwrites the earlier one
// in this index; "generic" is skipped because FindErrorSpace answers it without the indexes.
void EnterSpace(SpaceIndex& index, const ErrorSpace* space) {
  std::string name = space->space_name();
  if (name == kCanonicalSpaceName) return;
  index[name] = space;
}

// Double-checked creation: the acquire load pairs with the release store below, so a thread that
// sees the pointer also sees the filled map.
const SpaceIndex& FirstIndex(Registry& registry) {
  if (const SpaceIndex* index = registry.first_index.load(std::memory_order_acquire)) {
    return *index;
  }
  absl::MutexLock lock(&registry.mu);
  // Another thread may have built the index while this one waited for the mutex.
  if (const SpaceIndex* index = registry.first_index.load(std::memory_order_acquire)) {
    return *index;
  }
  auto* index = new SpaceIndex;
  // The getters and their space_name functions run under the mutex, which is not reentrant, so
  // they must not register or look up a space themselves.
  for (auto getter : registry.pending) EnterSpace(*index, getter());
  registry.pending.clear();
  registry.pending.shrink_to_fit();
  // Published only after the map is complete, since readers use it without the lock from here on.
  // The map is never freed.
  registry.first_index.store(index, std::memory_order_release);
  return *index;
}

// ---- Payload ----

struct PayloadReader {
  const char* pos;
  const char* end;

  // At most five bytes, the fifth at most 15, like a 32-bit field.
  bool ReadVarint32(uint32_t* value) {
    // `pos` moves only on success and never passes `end`, which keeps the remaining-bytes
    // subtraction in ParseErrorSpacePayload from going negative.
    const char* next = ParseVarint32Bounded(pos, end, value);
    if (next == nullptr) return false;
    pos = next;
    return true;
  }
};

// Gives callers a space they can use without a null check, at the price of losing the unregistered
// name.
const ErrorSpace* SpaceOrUnknown(const std::string& name) {
  const ErrorSpace* space = FindErrorSpace(name);
  return space != nullptr ? space : UnknownErrorSpace();
}

// A message-set container: its members are kept as unknown fields and shown
// by number, since no extension of it is compiled into the library.
const google::protobuf::Message* MessageSetPrototype() {
  static const google::protobuf::Message* prototype = [] {
    google::protobuf::FileDescriptorProto file;
    file.set_name("util/message_set_payload.proto");
    file.set_package("util");
    google::protobuf::DescriptorProto* message = file.add_message_type();
    message->set_name("MessageSetPayload");
    message->mutable_options()->set_message_set_wire_format(true);
    auto* range = message->add_extension_range();
    range->set_start(4);
    range->set_end(536870912);
    // The pool and the factory are deliberately kept for the life of the process: the prototype
    // and every message made from it refer to both. The type lives in this pool alone, so a search
    // of the generated pool does not find it.
    auto* pool = new google::protobuf::DescriptorPool;
    const google::protobuf::FileDescriptor* built = pool->BuildFile(file);
    auto* factory = new google::protobuf::DynamicMessageFactory(pool);
    return factory->GetPrototype(built->message_type(0));
  }();
  return prototype;
}

absl::optional<std::string> SingleLineText(const google::protobuf::Message& prototype,
                                           const std::string& bytes) {
  std::unique_ptr<google::protobuf::Message> message(prototype.New());
  // Partial parsing accepts a message whose required fields are missing, so an incomplete payload
  // is still printed; malformed bytes give nullopt.
  if (!message->ParsePartialFromString(bytes)) return absl::nullopt;
  std::string text = message->ShortDebugString();
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Works for message types linked into the binary: "type.googleapis.com/foo.Bar" is looked up as
// "foo.Bar" in the generated pool. A URL with another prefix, an empty name or an unknown type
// gives nullopt.
absl::optional<std::string> PrintPayloadAsMessage(absl::string_view type_url,
                                                  const std::string& bytes) {
  absl::string_view type_name = type_url;
  if (!absl::ConsumePrefix(&type_name, kTypeUrlPrefix) || type_name.empty()) return absl::nullopt;
  const google::protobuf::Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          std::string(type_name));
  if (descriptor == nullptr) return absl::nullopt;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  if (prototype == nullptr) return absl::nullopt;
  return SingleLineText(*prototype, bytes);
}

// The status library here captures no stack traces, so the flag's hook only
// records the wish.
std::atomic<bool> save_stack_trace{false};
// Declared ahead because the flag definition names it as its hook, while its body reads the flag
// and so has to follow that definition.
void OnSaveStackTraceUpdate();

// The initializer exists for its side effect of queuing the built-in spaces at load time; the
// constant itself carries no information.
ABSL_ATTRIBUTE_UNUSED const bool spaces_registered = [] {
  RegisterErrorSpace(&CanonicalErrorSpace);
  RegisterErrorSpace(&UnknownErrorSpace);
  RegisterErrorSpace(&PosixErrorSpace);
  return true;
}();

}  // namespace

const ErrorSpace* CanonicalErrorSpace() { return &kCanonicalSpace; }
const ErrorSpace* UnknownErrorSpace() { return &kUnknownSpace; }
const ErrorSpace* PosixErrorSpace() { return &kPosixSpace; }

bool RegisterErrorSpace(const ErrorSpace* (*getter)()) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  // Checked under the same mutex that FirstIndex holds while building, so a getter is either in
  // `pending` before the index is made or goes to the late index; none is lost in between.
  if (registry.first_index.load(std::memory_order_acquire) == nullptr) {
    registry.pending.push_back(getter);
    return true;
  }
  if (registry.late_index == nullptr) registry.late_index = std::make_unique<SpaceIndex>();
  EnterSpace(*registry.late_index, getter());
  return true;
}

const ErrorSpace* FindErrorSpace(absl::string_view name) {
  if (name == kCanonicalSpaceName) return CanonicalErrorSpace();
  Registry& registry = GetRegistry();
  const SpaceIndex& first = FirstIndex(registry);
  // A hit here returns without locking, the common path once the index exists. Only a miss pays
  // for the reader lock on the late index.
  if (auto it = first.find(name); it != first.end()) return it->second;
  absl::ReaderMutexLock lock(&registry.mu);
  if (registry.late_index == nullptr) return nullptr;
  auto it = registry.late_index->find(name);
  return it == registry.late_index->end() ? nullptr : it->second;
}

// For example, errno 2 on Linux in the POSIX space gives kNotFound plus a payload holding 2 and
// "util::PosixErrorSpace". Code 0 gives OK in any space, and absl::Status drops the message of an
// OK status. `space` is dereferenced for nonzero codes, so it must not be null then.
absl::Status MakeErrorSpaceStatus(const ErrorSpace* space, int code, absl::string_view message) {
  if (space == CanonicalErrorSpace() || code == 0) {
    return absl::Status(CanonicalCanonicalCode(code), message);
  }
  absl::Status status(space->canonical_code(code), message);
  SetErrorSpacePayload(space, code, &status);
  return status;
}

std::string EncodeErrorSpacePayload(absl::string_view space_name, int code) {
  // Short payloads, the usual case, are built on the stack.
  char stack_buffer[128];
  // An upper bound: two tag bytes, two varints at their longest, and the name. That is 12 bytes
  // plus the name, so names up to 116 bytes fit the stack buffer. The encoder does no bounds
  // checks, so this sum must grow with any field added.
  size_t size = 1 + kMaxVarint32Bytes + 1 + kMaxVarint32Bytes + space_name.size();
  std::unique_ptr<char[]> heap_buffer;
  char* start = stack_buffer;
  if (size > sizeof(stack_buffer)) {
    heap_buffer = std::make_unique<char[]>(size);
    start = heap_buffer.get();
  }
  char* out = start;
  *out++ = 0x08;
  // The cast keeps the bit pattern: code 2 takes one byte and -1 takes five. With
  // "util::PosixErrorSpace" (21 bytes), code 2 encodes as 08 02 12 15 and then the name, 25 bytes.
  out = EncodeVarint32(out, static_cast<uint32_t>(code));
  *out++ = 0x12;
  out = EncodeVarint32(out, static_cast<uint32_t>(space_name.size()));
  std::memcpy(out, space_name.data(), space_name.size());
  out += space_name.size();
  return std::string(start, out);
}

// Accepts the two fields in either order, and the last one wins when a field repeats. Any other
// tag, a truncated value or a missing field, and so empty input, rejects the whole payload.
absl::optional<SpaceAndCode> ParseErrorSpacePayload(absl::string_view bytes) {
  PayloadReader reader{bytes.data(), bytes.data() + bytes.size()};
  absl::optional<int> code;
  absl::optional<std::string> space;
  while (reader.pos < reader.end) {
    char tag = *reader.pos++;
    uint32_t value = 0;
    if (tag != 0x08 && tag != 0x12) return absl::nullopt;
    if (!reader.ReadVarint32(&value)) return absl::nullopt;
    if (tag == 0x08) {
      code = static_cast<int>(value);
      continue;
    }
    // The length comes from the input, so it is compared with what is left before any byte of the
    // name is read.
    if (value > static_cast<size_t>(reader.end - reader.pos)) return absl::nullopt;
    space = std::string(reader.pos, value);
    reader.pos += value;
  }
  if (!code.has_value() || !space.has_value()) return absl::nullopt;
  return SpaceAndCode{*std::move(space), *code};
}

SpaceAndCode GetErrorSpaceAndCode(const absl::Status& status) {
  if (absl::optional<absl::Cord> payload = status.GetPayload(kErrorSpacePayloadUrl)) {
    if (auto parsed = ParseErrorSpacePayload(std::string(*payload))) return *std::move(parsed);
  }
  return SpaceAndCode{kCanonicalSpaceName, static_cast<int>(status.code())};
}

void SetErrorSpacePayload(const ErrorSpace* space, int code, absl::Status* status) {
  if (space == CanonicalErrorSpace() || status->ok()) return;
  status->SetPayload(kErrorSpacePayloadUrl,
                     absl::Cord(EncodeErrorSpacePayload(space->space_name(), code)));
}

absl::optional<std::string> PrintErrorSpacePayload(absl::string_view type_url,
                                                   const absl::Cord& payload) {
  std::string bytes(payload);
  if (type_url == kErrorSpacePayloadUrl) {
    absl::optional<SpaceAndCode> parsed = ParseErrorSpacePayload(bytes);
    if (!parsed.has_value()) return absl::nullopt;
    // The printed name is that of the space found, so code 7 in an unregistered space reads
    // "UnknownErrorSpace::UNKNOWN (code=7)".
    const ErrorSpace* space = SpaceOrUnknown(parsed->space);
    return absl::StrCat(space->space_name(), "::", space->code_name(parsed->code));
  }
  if (type_url == kMessageSetPayloadUrl) return SingleLineText(*MessageSetPrototype(), bytes);
  return PrintPayloadAsMessage(type_url, bytes);
}

std::string StatusText(const absl::Status& status) {
  if (status.ok()) return "OK";
  std::string text = absl::StrCat(absl::StatusCodeToString(status.code()), ": ", status.message());
  status.ForEachPayload([&text](absl::string_view type_url, const absl::Cord& payload) {
    absl::optional<std::string> printed = PrintErrorSpacePayload(type_url, payload);
    // A payload that cannot be printed as text is shown escaped, so no payload is left out. Abseil
    // does not specify the order in which payloads are visited.
    absl::StrAppend(&text, " [", type_url, "='",
                    printed.has_value() ? *printed : absl::CHexEscape(std::string(payload)), "']");
  });
  return text;
}

// `from` and `to` must be different statuses, because Abseil forbids changing a status while its
// payloads are visited. Nothing is set when `to` is OK.
void CopyPayloadsExceptErrorSpace(const absl::Status& from, absl::Status* to) {
  from.ForEachPayload([to](absl::string_view type_url, const absl::Cord& payload) {
    if (type_url != kErrorSpacePayloadUrl) to->SetPayload(type_url, payload);
  });
}

// The canonical code is derived again from the space, not copied from `old`. A payload with code 0
// therefore yields an OK status, which callers holding a failure have to check for.
absl::Status RebuildStatusWithMessage(const absl::Status& old, absl::string_view message) {
  SpaceAndCode space_and_code = GetErrorSpaceAndCode(old);
  absl::Status rebuilt =
      MakeErrorSpaceStatus(SpaceOrUnknown(space_and_code.space), space_and_code.code, message);
  // Stack-trace payloads travel with the others: nothing captures new ones.
  CopyPayloadsExceptErrorSpace(old, &rebuilt);
  return rebuilt;
}

}  // namespace util

BASE_FLAG_WITH_UPDATE_HOOK(bool, util_status_save_stack_trace, false,
                           "Capture a stack trace into every status made with an error.",
                           &util::OnSaveStackTraceUpdate);

namespace util {
namespace {

void OnSaveStackTraceUpdate() {
  save_stack_trace.store(absl::GetFlag(FLAGS_util_status_save_stack_trace));
}

}  // namespace
}  // namespace util
