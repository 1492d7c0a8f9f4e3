/*
 * Copies the region flag into an atomic through its update hook, so UseRegions reads the atomic
 * and not the flag.
 */
#include "mendrel/tracing/internal/tracing_base.h"

#include <atomic>

#include "base/commandlineflags.h"

namespace mendrel::tracing {
namespace {

std::atomic<bool> use_regions{false};
// Declared early because the flag definition below takes its address.
void OnUseRegionsUpdate();

}  // namespace
}  // namespace mendrel::tracing

BASE_FLAG_WITH_UPDATE_HOOK(bool, velmire_pe_use_regions, false, "Place trace events in regions.",
                           &mendrel::tracing::OnUseRegionsUpdate);

namespace mendrel::tracing {
namespace {

void OnUseRegionsUpdate() { use_regions.store(absl::GetFlag(FLAGS_velmire_pe_use_regions)); }

}  // namespace

TraceListener* DefaultTraceListener() {
  // Static initialisation makes concurrent first calls agree on one listener.
  static auto* listener = new NoopTracerImpl;
  return listener;
}

bool UseRegions() { return use_regions.load(); }

}  // namespace mendrel::tracing
