/*
 * Checks error spaces, the payload that carries a space name and code inside an absl::Status, and
 * the text printed for it. The tests go from finding a space by name, through encoding and parsing
 * the payload bytes, to making, reading and rebuilding whole statuses. The registry of spaces is
 * shared by the process, so a space registered in one test remains visible to those that run
 * later. Names such as "not::Registered" must therefore stay unregistered throughout.
 */
#include "util/task/status.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/cord.h"
#include "google/protobuf/duration.pb.h"
#include "gtest/gtest.h"

namespace util {
namespace {

// Takes ints so that values above 0x7f can be listed without narrowing errors, and appends them
// one by one so that a zero byte is kept rather than ending the string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The function-local static gives the same address on every call, which the lookup test needs
// because it compares pointers. It also lives until the process exits, so the registry never holds
// a dangling space.
const ErrorSpace* LateSpace() {
  static const ErrorSpace space = {
      [] { return std::string("test::LateSpace"); },
      [](int code) { return std::string("LATE_") + std::to_string(code); },
      [](int) { return absl::StatusCode::kAborted; }};
  return &space;
}

TEST(ErrorSpaceTest, RegisteredSpacesAreFoundByName) {
  EXPECT_EQ(FindErrorSpace("generic"), CanonicalErrorSpace());
  EXPECT_EQ(FindErrorSpace("UnknownErrorSpace"), UnknownErrorSpace());
  EXPECT_EQ(FindErrorSpace("util::PosixErrorSpace"), PosixErrorSpace());
  // A name that is not registered gives null, not UnknownErrorSpace, so callers have to handle
  // null themselves.
  EXPECT_EQ(FindErrorSpace("no::SuchSpace"), nullptr);
  // Registered after the first lookup: goes to the second index.
  EXPECT_TRUE(RegisterErrorSpace(&LateSpace));
  EXPECT_EQ(FindErrorSpace("test::LateSpace"), LateSpace());
}

TEST(ErrorSpaceTest, CodeNamesAndCanonicalCodes) {
  // Codes 17 and 20 both lie beyond the last canonical code, 16, and both map to kUnknown, but
  // their names differ: 17 prints as its number and 20 as "UNKNOWN". The ENOENT name is taken from
  // strerror because its wording belongs to the platform's C library.
  struct Case {
    const ErrorSpace* space;
    int code;
    std::string name;
    absl::StatusCode canonical;
  };
  const Case cases[] = {
      {CanonicalErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {CanonicalErrorSpace(), 3, "INVALID_ARGUMENT", absl::StatusCode::kInvalidArgument},
      {CanonicalErrorSpace(), 16, "UNAUTHENTICATED", absl::StatusCode::kUnauthenticated},
      {CanonicalErrorSpace(), 20, "UNKNOWN", absl::StatusCode::kUnknown},
      {CanonicalErrorSpace(), 17, "17", absl::StatusCode::kUnknown},
      {UnknownErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {UnknownErrorSpace(), 7, "UNKNOWN (code=7)", absl::StatusCode::kUnknown},
      {PosixErrorSpace(), ENOENT, std::strerror(ENOENT), absl::StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.space->space_name() + " " + std::to_string(c.code));
    EXPECT_EQ(c.space->code_name(c.code), c.name);
    EXPECT_EQ(c.space->canonical_code(c.code), c.canonical);
  }
}

TEST(ErrorSpacePayloadTest, WireForm) {
  // The code is written as a 32-bit value: -1 takes five bytes, four with seven bits each and a
  // last one, 0x0f, with the remaining four. A protocol-buffer int32 would be sign-extended to ten
  // bytes. The name follows, preceded by its length, 2.
  EXPECT_EQ(EncodeErrorSpacePayload("ab", -1),
            Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x12, 0x02, 'a', 'b'}));
  auto parsed = ParseErrorSpacePayload(EncodeErrorSpacePayload("ab", -1));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->space, "ab");
  EXPECT_EQ(parsed->code, -1);
  // A field given twice takes its last value.
  parsed = ParseErrorSpacePayload(Bytes({0x08, 0x01, 0x12, 0x01, 'x', 0x08, 0x02}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, 2);
}

TEST(ErrorSpacePayloadTest, MalformedPayloadsDoNotParseOrPrint) {
  // Parsing is strict, and one departure rejects the whole payload. Both fields must be present,
  // so a missing code is not read as 0. The second row spreads the code over ten bytes, where a
  // 32-bit code needs at most five.
  const std::string cases[] = {
      Bytes({0x08, 0x01, 0x12, 0x01, 'x', 0x18, 0x01}),  // an extra field
      Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x12, 0x00}),
      Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x10, 0x12, 0x00}),  // fifth byte above 15
      Bytes({0x08, 0x01, 0x12, 0x05, 'x'}),                     // name past the end
      Bytes({0x08, 0x01}),                                      // no space
      Bytes({0x12, 0x01, 'x'}),                                 // no code
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(ParseErrorSpacePayload(bytes).has_value()) << testing::PrintToString(bytes);
    // The printer returns no value for bytes it cannot parse, rather than partial text, which
    // leaves the fallback to its caller.
    EXPECT_FALSE(PrintErrorSpacePayload(kErrorSpacePayloadUrl, absl::Cord(bytes)).has_value());
  }
}

TEST(ErrorSpacePayloadTest, PrinterNamesTheSpaceAndCode) {
  struct Case {
    std::string space;
    int code;
    std::string text;
  };
  // For a name that is not registered, the text shows UnknownErrorSpace in its place and keeps the
  // number: 9 prints as "UNKNOWN (code=9)" and 0 as "OK". The original name does not appear.
  const Case cases[] = {
      {"util::PosixErrorSpace", ENOENT,
       std::string("util::PosixErrorSpace::") + std::strerror(ENOENT)},
      {"not::Registered", 9, "UnknownErrorSpace::UNKNOWN (code=9)"},
      {"not::Registered", 0, "UnknownErrorSpace::OK"},
  };
  for (const Case& c : cases) {
    auto text = PrintErrorSpacePayload(kErrorSpacePayloadUrl,
                                       absl::Cord(EncodeErrorSpacePayload(c.space, c.code)));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ErrorSpacePayloadTest, PrinterRendersCompiledInMessagesForTheLibrarysStatusText) {
  // Duration stands for any message type linked into the program: the printer finds it by the name
  // after the "type.googleapis.com/" prefix and renders its fields as text.
  google::protobuf::Duration duration;
  duration.set_seconds(5);
  auto text = PrintErrorSpacePayload("type.googleapis.com/google.protobuf.Duration",
                                     absl::Cord(duration.SerializeAsString()));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "seconds: 5");
  EXPECT_FALSE(PrintErrorSpacePayload("type.googleapis.com/no.Such", absl::Cord("")).has_value());
  // The prefix has to match as well: a known type name behind another prefix is not rendered.
  EXPECT_FALSE(
      PrintErrorSpacePayload("elsewhere/google.protobuf.Duration", absl::Cord("")).has_value());

  absl::Status status = MakeErrorSpaceStatus(PosixErrorSpace(), ENOENT, "gone");
  // No renderer applies to this type URL, so StatusText shows the raw byte in escaped form, as
  // '\x01'.
  status.SetPayload("type.example/other", absl::Cord("\x01"));
  // Abseil visits payloads in no fixed order.
  std::string printed = StatusText(status);
  // An rfind limited to position 0 is a starts-with test. It stops at the first bracket because
  // either payload may come first; the searches below look for each one separately.
  EXPECT_EQ(printed.rfind("NOT_FOUND: gone [", 0), 0u) << printed;
  EXPECT_NE(printed.find(std::string(" [type.googleapis.com/util.ErrorSpacePayload='util::PosixErrorSpace::") +
                         std::strerror(ENOENT) + "']"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" [type.example/other='\\x01']"), std::string::npos) << printed;
  EXPECT_EQ(StatusText(absl::OkStatus()), "OK");
  // Abseil's printer is the host's to set: the library leaves it alone.
  EXPECT_EQ(absl::status_internal::GetStatusPayloadPrinter(), nullptr);
}

TEST(ErrorSpaceStatusTest, MakeReadAndRebuild) {
  // A canonical code needs no payload, since the status code already says it: 5 is kNotFound. The
  // equality check covers payloads too, so a stray one would fail it.
  absl::Status canonical = MakeErrorSpaceStatus(CanonicalErrorSpace(), 5, "m");
  EXPECT_EQ(canonical, absl::NotFoundError("m"));
  EXPECT_FALSE(canonical.GetPayload(kErrorSpacePayloadUrl).has_value());

  absl::Status posix = MakeErrorSpaceStatus(PosixErrorSpace(), EACCES, "denied");
  posix.SetPayload("type.googleapis.com/other", absl::Cord("x"));
  EXPECT_EQ(posix.code(), absl::StatusCode::kPermissionDenied);
  SpaceAndCode read = GetErrorSpaceAndCode(posix);
  EXPECT_EQ(read.space, "util::PosixErrorSpace");
  EXPECT_EQ(read.code, EACCES);

  // absl::Status has no way to change its message, so a new status is made and everything else has
  // to be carried over. The unrelated "other" payload is there to show that the copy is not
  // limited to the error space.
  absl::Status rebuilt = RebuildStatusWithMessage(posix, "denied; more");
  EXPECT_EQ(rebuilt.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(rebuilt.message(), "denied; more");
  EXPECT_EQ(GetErrorSpaceAndCode(rebuilt).code, EACCES);
  EXPECT_EQ(rebuilt.GetPayload("type.googleapis.com/other"), absl::Cord("x"));

  // Without a payload the answer falls back to the generic space and the status's own code, 13 for
  // kInternal.
  SpaceAndCode plain = GetErrorSpaceAndCode(absl::InternalError("x"));
  EXPECT_EQ(plain.space, "generic");
  EXPECT_EQ(plain.code, 13);

  absl::Status ok;
  // An OK status ignores payloads, so attaching a failure's space and code must not turn it into
  // an error.
  SetErrorSpacePayload(PosixErrorSpace(), EACCES, &ok);
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace util
