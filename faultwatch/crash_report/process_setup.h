// The crash library's process set-up: the process-wide crash-handler object
// and its data folder, and the C functions the library exports (declared in
// faultwatch.exports, defined in process_setup.cc).
//
// The conversions below are the strict ones used wherever a conversion may
// fail: input that is not well formed (a malformed or truncated UTF-8
// sequence, an encoded surrogate, a value above U+10FFFF, an unpaired UTF-16
// surrogate) gives no value; nothing is replaced.
#ifndef CRASH_REPORT_PROCESS_SETUP_H_
#define CRASH_REPORT_PROCESS_SETUP_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "crash_report/crash_handler_impl.h"

namespace crash_reporter {

std::optional<std::u16string> StrictUtf8ToWide(std::string_view text);
std::optional<std::string> StrictWideToUtf8(std::u16string_view text);

// A crash-handler object whose database lives in `folder` + "/Embercase"
// (no database path when `folder` is empty); the version "debug" stands in
// for an empty one.
std::unique_ptr<CrashHandlerImpl> CreateCrashHandler(
    const std::u16string& folder, std::string_view version, std::string_view product_id,
    const absl::flat_hash_map<std::string, std::string>& annotations,
    std::vector<std::u16string> attachments);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_PROCESS_SETUP_H_
