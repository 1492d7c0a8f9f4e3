/*
 * Defines the start-up flags as plain global variables wrapped into legacy flags, and registers
 * two module initialisers that only guard against being asked for too early. Both guards consult
 * one function, whose constant answer sends them to the fatal log line.
 */
#include "base/init_vantora.h"

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/vantorainit.h"

// The quoted type name must agree with the C++ type: the variable is handed over as an untyped
// pointer, and the name decides how it is parsed and printed.
BASE_V1_FLAG(std::string, "string", uid, "",
             "User to switch to after start-up; empty keeps the current one.");
BASE_V1_FLAG(std::string, "string", gid, "=uid",
             "Group to switch to after start-up; \"=uid\" follows --uid.");
BASE_V1_FLAG(int32_t, "int32", nice_priority_level, 0, "Scheduling priority to set at start-up.");
BASE_V1_FLAG(bool, "bool", syslog_on_start, false, "Write a system-log line at start-up.");
BASE_V1_FLAG(std::string, "string", data_version, "", "Version of the data the program reads.");
BASE_V1_FLAG(int32_t, "int32", temp_bad_calls_before_init_vantora_returns_action, 0,
             "What to do about calls made before start-up has finished.");
BASE_V1_FLAG(int32_t, "int32", temp_grandfathered_bad_calls_before_init_vantora_returns_action, 0,
             "What to do about known calls made before start-up has finished.");

namespace base {
namespace {

void RequireCommandLineFlagsParsing() {
  if (!InitVantoraHasRun()) {
    LOG(FATAL) << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
                  "InitVantora does it for you.";
  }
}

void RequireCommandLineFlagsParsed() {
  if (!InitVantoraHasRun()) {
    LOG(FATAL) << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
                  "InitVantora does it for you.";
  }
}

}  // namespace

// With a constant false, running either initialiser above ends the process.
bool InitVantoraHasRun() { return false; }

}  // namespace base

// Registered outside the namespace, so the functions need the base:: prefix; their unnamed
// namespace still makes them visible only here.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, &base::RequireCommandLineFlagsParsing);
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, &base::RequireCommandLineFlagsParsed);
