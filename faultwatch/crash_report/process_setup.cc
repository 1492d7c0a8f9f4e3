#include "crash_report/process_setup.h"

#include <utility>

#include "mini_selvane/base/utf_conversion.h"

namespace crash_reporter {

std::optional<std::u16string> StrictUtf8ToWide(std::string_view text) {
  bool well_formed = true;
  std::u16string wide = mini_selvane::Utf8ToUtf16(text, &well_formed);
  if (!well_formed) return std::nullopt;
  return wide;
}

std::optional<std::string> StrictWideToUtf8(std::u16string_view text) {
  bool well_formed = true;
  std::string narrow = mini_selvane::Utf16ToUtf8(text, &well_formed);
  if (!well_formed) return std::nullopt;
  return narrow;
}

std::unique_ptr<CrashHandlerImpl> CreateCrashHandler(
    const std::u16string& folder, std::string_view version, std::string_view product_id,
    const absl::flat_hash_map<std::string, std::string>& annotations,
    std::vector<std::u16string> attachments) {
  FilePath database_path = folder.empty() ? FilePath() : FilePath(folder).Append(u"Embercase");
  return std::make_unique<CrashHandlerImpl>(database_path, version.empty() ? "debug" : version,
                                            product_id, annotations, std::move(attachments));
}

}  // namespace crash_reporter
