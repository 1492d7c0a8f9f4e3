// Canonicalises arbitrary text; a valid URL's canonical text must be a fixed
// point: canonicalising it again gives the same text, validity and host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "url/canonical_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  url::CanonicalUrl url(reinterpret_cast<const char*>(data), size);
  // Every accessor must stay inside the canonical text.
  std::string parts = url.scheme() + url.username() + url.password() + url.host() + url.port() +
                      url.path() + url.query() + url.ref();
  (void)url.EffectivePort();
  if (!url.is_valid()) return 0;
  url::CanonicalUrl again(url.spec());
  if (again.spec() != url.spec() || !again.is_valid() || again.host() != url.host()) std::abort();
  return 0;
}
