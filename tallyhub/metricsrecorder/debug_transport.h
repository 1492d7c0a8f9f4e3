// The recorder's outlet (TransportInterface), the options that travel with one
// batch (ExportOptions), and DebugTransport, which prints batches instead of
// sending them.
#ifndef TALLYHUB_METRICSRECORDER_DEBUG_TRANSPORT_H_
#define TALLYHUB_METRICSRECORDER_DEBUG_TRANSPORT_H_

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "util/task/status_builder.h"

namespace nimbra::games::metricsrecorder {

struct ExportOptions {
  std::vector<std::string> experiment_tokens;
  std::vector<int64_t> extra_experiment_ids;
  std::optional<std::string> pellam_cookie;
  absl::flat_hash_set<int64_t> test_codes;
};

class TransportInterface {
 public:
  virtual ~TransportInterface() = default;
  // Sends one serialized batch with its options.
  virtual absl::Status Export(absl::string_view batch, ExportOptions options) = 0;
  // The export of a final flush: as Export, without waiting for anything the
  // transport would otherwise wait for.
  virtual absl::Status ExportNow(absl::string_view batch, ExportOptions options) = 0;
};

// Prints each batch to standard output as text. Holds no state, so two exports
// at once may interleave their lines.
template <typename Batch>
class DebugTransport : public TransportInterface {
 public:
  absl::Status Export(absl::string_view batch, ExportOptions options) override {
    std::ostream& out = std::cout;
    if (!options.experiment_tokens.empty()) {
      out << "Experiment tokens: " << absl::StrJoin(options.experiment_tokens, ", ") << "\n";
    }
    if (!options.extra_experiment_ids.empty()) {
      out << "Extra experiment ids: " << absl::StrJoin(options.extra_experiment_ids, ", ") << "\n";
    }
    if (options.pellam_cookie.has_value()) out << "Pellam cookie: " << *options.pellam_cookie << "\n";
    Batch parsed;
    if (!parsed.ParseFromArray(batch.data(), static_cast<int>(batch.size()))) {
      out << "Export failed (unable to parse from string)";
      return util::StatusBuilder(absl::InvalidArgumentError("Unable to parse from string"));
    }
    out << "Exporting:\n" << parsed.DebugString();
    return absl::OkStatus();
  }

  absl::Status ExportNow(absl::string_view batch, ExportOptions options) override {
    TransportInterface* self = this;
    return self->Export(batch, options);
  }
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_DEBUG_TRANSPORT_H_
