// What a program's start-up routine (InitVantora) would provide: its legacy
// flags, and the two module initialisers that stand for command-line parsing.
//
// This library has no such start-up, so the flags keep their defaults and the
// initialisers never run. Asking for either initialiser before a start-up ran
// ends the process with "Can't call REQUIRE_MODULE_INITIALIZED(<name>):
// InitVantora does it for you.".
#ifndef TALLYHUB_BASE_INIT_VANTORA_H_
#define TALLYHUB_BASE_INIT_VANTORA_H_

#include <cstdint>
#include <string>

extern std::string FLAGS_uid;
extern std::string FLAGS_gid;
extern int32_t FLAGS_nice_priority_level;
extern bool FLAGS_syslog_on_start;
extern std::string FLAGS_data_version;
extern int32_t FLAGS_temp_bad_calls_before_init_vantora_returns_action;
extern int32_t FLAGS_temp_grandfathered_bad_calls_before_init_vantora_returns_action;

namespace base {

// Whether a start-up routine has run in this process; never, here.
bool InitVantoraHasRun();

}  // namespace base

#endif  // TALLYHUB_BASE_INIT_VANTORA_H_
