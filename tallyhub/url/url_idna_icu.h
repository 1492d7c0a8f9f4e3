// Host-name IDNA: converting a Unicode host to its ASCII form through ICU's
// UTS #46 processor (transitional processing with the bidi check).
#ifndef TALLYHUB_URL_URL_IDNA_ICU_H_
#define TALLYHUB_URL_URL_IDNA_ICU_H_

#include <cstdint>

#include "url/url_canon.h"

namespace url {

// Converts `length` UTF-16 units of `text` to ASCII into `output` (replacing
// its contents). False when ICU reports an error or any IDNA error.
bool IDNToASCII(const char16_t* text, int32_t length, CanonOutput16* output);

}  // namespace url

// The ICU data the UTS #46 processor reads (ICU's common data package).
extern "C" __attribute__((visibility("default"))) const void* uprv_getICUData_uts46();

#endif  // TALLYHUB_URL_URL_IDNA_ICU_H_
