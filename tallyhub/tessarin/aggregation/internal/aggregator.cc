/*
 * Builds one shared empty result on first use, once across all threads, and never frees it.
 */
#include "tessarin/aggregation/public/aggregator.h"

#include "absl/base/call_once.h"

namespace tessarin::aggregation {

const EmptyResult& SharedEmptyResult() {
  static absl::once_flag once;
  static const EmptyResult* result = nullptr;
  absl::call_once(once, [] { result = new EmptyResult; });
  return *result;
}

}  // namespace tessarin::aggregation
