#include "url/url_idna_icu.h"

#include "absl/base/call_once.h"
#include "base/logging.h"
#include "unicode/uidna.h"
#include "unicode/utypes.h"

// ICU's common data, which holds the UTS #46 mapping data.
extern "C" const char U_ICUDATA_ENTRY_POINT[];

namespace url {
namespace {

// UIDNA_CHECK_BIDI only: transitional processing, no STD3 rules, no CONTEXTJ.
constexpr uint32_t kUts46Options = UIDNA_CHECK_BIDI;

absl::once_flag uts46_once;
UIDNA* uts46 = nullptr;

void OpenUts46() {
  UErrorCode status = U_ZERO_ERROR;
  uts46 = uidna_openUTS46(kUts46Options, &status);
  if (U_FAILURE(status)) {
    LOG(FATAL) << "failed to open UTS46 data with error: " << static_cast<int>(status);
  }
}

const UIDNA* Uts46() {
  absl::call_once(uts46_once, &OpenUts46);
  return uts46;
}

}  // namespace

bool IDNToASCII(const char16_t* text, int32_t length, CanonOutput16* output) {
  const UIDNA* processor = Uts46();
  output->set_length(0);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t written = uidna_nameToASCII(processor, reinterpret_cast<const UChar*>(text), length,
                                        reinterpret_cast<UChar*>(output->data()),
                                        output->capacity(), &info, &status);
    if (U_SUCCESS(status) && info.errors == 0) {
      output->set_length(written);
      return true;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR || info.errors != 0) return false;
    // Too small: grow to the reported length and ask again.
    output->Resize(written);
  }
}

}  // namespace url

const void* uprv_getICUData_uts46() { return U_ICUDATA_ENTRY_POINT; }
