// The start-up pieces as the rest of the library sees them: every flag at its
// default, and the build label.
#include "base/init_vantora.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/build_label.h"
#include "base/log_file_flags.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(bool, harden_with_context);
ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);
ABSL_DECLARE_FLAG(bool, silent_init);
ABSL_DECLARE_FLAG(std::string, chroot);
ABSL_DECLARE_FLAG(std::string, mlock_style);
ABSL_DECLARE_FLAG(bool, tracer_debug_refcounts);
ABSL_DECLARE_FLAG(bool, rpc_add_dornitz_annotations);
ABSL_DECLARE_FLAG(bool, rpc_add_dornitz_clear_once);
ABSL_DECLARE_FLAG(bool, rpc_add_dornitz_set_once);
ABSL_DECLARE_FLAG(bool, velmire_pe_use_regions);
ABSL_DECLARE_FLAG(bool, util_status_save_stack_trace);

namespace base {
namespace {

// Reads the flags without setting them, so it holds only while no other test in the process leaves
// one changed.
TEST(StartUpFlagsTest, TheOrdinaryFlagsKeepTheirDefaults) {
  EXPECT_TRUE(absl::GetFlag(FLAGS_harden_with_context));
  EXPECT_EQ(absl::GetFlag(FLAGS_virtual_memory_limit_mb), 0);
  EXPECT_FALSE(absl::GetFlag(FLAGS_silent_init));
  EXPECT_EQ(absl::GetFlag(FLAGS_chroot), "");
  EXPECT_FALSE(absl::GetFlag(FLAGS_tracer_debug_refcounts));
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_dornitz_annotations));
  EXPECT_TRUE(absl::GetFlag(FLAGS_rpc_add_dornitz_clear_once));
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_dornitz_set_once));
  EXPECT_FALSE(absl::GetFlag(FLAGS_velmire_pe_use_regions));
  EXPECT_FALSE(absl::GetFlag(FLAGS_util_status_save_stack_trace));
  EXPECT_EQ(absl::GetFlag(FLAGS_mlock_style), "none");
}

// A host's flag of any of these names must not meet one of the library's in
// Abseil's registry, which ends the process on a second registration.
TEST(StartUpFlagsTest, NoneOfTheLibrarysFlagsIsInAbseilsRegistry) {
  // The list joins the plain global variables, such as uid, with flags that the tests read through
  // absl::GetFlag. The lookup returns null for a name that is not registered, and the streamed
  // name tells which entry failed. A new flag of the library has to be added here to be covered.
  for (const char* name :
       {"uid", "gid", "nice_priority_level", "syslog_on_start", "data_version",
        "temp_bad_calls_before_init_vantora_returns_action",
        "temp_grandfathered_bad_calls_before_init_vantora_returns_action", "mlock_style",
        "harden_with_context", "virtual_memory_limit_mb", "chroot", "silent_init", "log_dir",
        "log_link", "tracer_debug_refcounts", "rpc_add_dornitz_annotations",
        "rpc_add_dornitz_clear_once", "rpc_add_dornitz_set_once", "velmire_pe_use_regions",
        "util_status_save_stack_trace", "dump_stack_frames_limit", "symbolize_stacktrace",
        "dump_all_maps_on_failure", "skip_address_map", "procfs_prefix"}) {
    EXPECT_EQ(absl::FindCommandLineFlag(name), nullptr) << name;
  }
}

// The four cases cover both variables set (the first wins), the first one empty (the second is
// used), both unset, and both empty. A null pointer stands for an unset variable and "" for one
// that is set but empty; the two must give the same result.
TEST(StartUpFlagsTest, TheLogFolderDefaultsToTheFirstSetVariable) {
  struct Case {
    const char* vantora_log_dir;
    const char* test_tmpdir;
    const char* expected;
  };
  const char* saved = std::getenv("TEST_TMPDIR");
  // The value is copied because the setenv and unsetenv calls below may invalidate the pointer
  // that getenv returned.
  std::string saved_tmpdir = saved == nullptr ? "" : saved;
  for (const Case& c : {Case{"/logs", "/tmp/t", "/logs"}, Case{"", "/tmp/t", "/tmp/t"},
                        Case{nullptr, nullptr, ""}, Case{"", "", ""}}) {
    for (auto [name, value] : {std::pair{"VANTORA_LOG_DIR", c.vantora_log_dir},
                               std::pair{"TEST_TMPDIR", c.test_tmpdir}}) {
      if (value == nullptr) {
        // setenv needs a real string, so the unset case takes its own call.
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    // All cases run in one process, so this passes only if the function reads the environment anew
    // on each call.
    EXPECT_EQ(DefaultLogDir(), c.expected);
  }
  unsetenv("VANTORA_LOG_DIR");
  // The old pointer is only compared with null here, never read. It tells a variable that was
  // unset from one that was empty, which the copied string cannot.
  if (saved != nullptr)
    setenv("TEST_TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TEST_TMPDIR");
}

// The label is a C string, so the comparison is of characters and not of pointers.
TEST(BuildLabelTest, NamesTheLibrarysBuildTarget) {
  EXPECT_STREQ(BuildTargetName(), "//nimbra/games/tarnwick/logging/delegate:tallyhub.dll");
}

}  // namespace
}  // namespace base
