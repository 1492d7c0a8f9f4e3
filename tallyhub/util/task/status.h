// Error spaces: named families of error codes carried on an absl::Status.
//
// A status in a space other than the canonical one keeps the canonical code
// the space maps its code to, and carries the space's name and its own code as
// a payload under kErrorSpacePayloadUrl. The payload is written and read by
// hand in the wire form of a message with field 1 `code` (int32) and field 2
// `space` (string): 0x08, the code as an unsigned 32-bit varint, 0x12, the
// name's length as a varint, the name.
//
// The library registers the canonical, unknown and POSIX spaces when it loads.
// It does not install PrintErrorSpacePayload as Abseil's payload printer: that
// printer is process-wide and the host's to set (Debian's Abseil aborts on a
// second one), so the library's own lines print statuses with StatusText.
#ifndef TALLYHUB_UTIL_TASK_STATUS_H_
#define TALLYHUB_UTIL_TASK_STATUS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace util {

// A constant, statically allocated table; a space is identified by its address.
struct ErrorSpace {
  std::string (*space_name)();
  std::string (*code_name)(int code);
  absl::StatusCode (*canonical_code)(int code);
};

// Payload URLs: the type-URL prefix of Any messages and the payload type name.
inline constexpr char kErrorSpacePayloadUrl[] = "type.googleapis.com/util.ErrorSpacePayload";
inline constexpr char kMessageSetPayloadUrl[] = "type.googleapis.com/util.MessageSetPayload";

// The space of the canonical codes, named "generic".
const ErrorSpace* CanonicalErrorSpace();
// The stand-in for a space whose name is not registered: "UnknownErrorSpace".
const ErrorSpace* UnknownErrorSpace();
// Error numbers of the operating system: "util::PosixErrorSpace".
const ErrorSpace* PosixErrorSpace();

// Registers the space that `getter` returns. Spaces registered before the first
// lookup are indexed on that lookup; later ones are entered at once, replacing
// a space of the same name. "generic" is never entered. Returns true.
bool RegisterErrorSpace(const ErrorSpace* (*getter)());

// The space registered under `name`, the canonical space for "generic", or null.
const ErrorSpace* FindErrorSpace(absl::string_view name);

// A status in `space`: canonical space or code 0 give absl::Status(code,
// message) directly; otherwise the space's canonical code with the payload.
absl::Status MakeErrorSpaceStatus(const ErrorSpace* space, int code, absl::string_view message);

struct SpaceAndCode {
  std::string space;  // "generic" for the canonical space
  int code = 0;
};

// The space name and code of `status`: those of its payload when it carries one
// that parses, else "generic" and the status's own code.
SpaceAndCode GetErrorSpaceAndCode(const absl::Status& status);

// Sets the payload of `space` and `code` on `status`, replacing an earlier one.
// Nothing for the canonical space or an OK status.
void SetErrorSpacePayload(const ErrorSpace* space, int code, absl::Status* status);

// Encodes and decodes the payload bytes (exposed for tests).
std::string EncodeErrorSpacePayload(absl::string_view space_name, int code);
absl::optional<SpaceAndCode> ParseErrorSpacePayload(absl::string_view bytes);

// The payload printer: readable text for a known payload, nothing otherwise
// (the status library then prints the payload in its own form).
absl::optional<std::string> PrintErrorSpacePayload(absl::string_view type_url,
                                                   const absl::Cord& payload);

// The status as absl::Status::ToString writes it, every payload printed by
// PrintErrorSpacePayload where it can ("OK" for an OK status).
std::string StatusText(const absl::Status& status);

// Sets every payload of `from` on `to`, except the error-space payload.
void CopyPayloadsExceptErrorSpace(const absl::Status& from, absl::Status* to);

// The status `old` carried with `message` in place of its own: same space and
// code (an unregistered space becomes the unknown space), and every payload of
// `old` (the error-space payload written anew).
absl::Status RebuildStatusWithMessage(const absl::Status& old, absl::string_view message);

}  // namespace util

#endif  // TALLYHUB_UTIL_TASK_STATUS_H_
