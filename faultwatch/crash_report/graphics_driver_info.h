// The graphics adapter a host renders on, as crash annotations.
#ifndef CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_
#define CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace crash_reporter {

// "gpu_brackwen_desc" = `description`, always; and, for the first adapter
// (in the system's order) whose description occurs in `description`,
// "gpu_desc", "gpu_vendor_id", "gpu_device_id", "gpu_vram",
// "gpu_sys_ram_dedicated", "gpu_sys_ram_shared" (decimal) and, when the
// driver's version can be learnt, "gpu_driver_version" ("a.b.c.d"). The
// adapters are enumerated anew on every call; this never fails as a whole.
absl::flat_hash_map<std::string, std::string> GetGpuAttributes(std::string_view description);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_
