// Security descriptors of pipes.h: the descriptor text itself, in a block of
// the local heap. Nothing enforces them (the pipe folder does, pipes.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error_text.h"
#include "platform/pipes.h"
#include "platform/utf16_linux.h"

namespace {

// A text made of parts that each start with "O:", "G:", "D:" or "S:".
bool LooksLikeDescriptor(std::string_view text) {
  if (text.size() < 2) return false;
  for (size_t at = 0; at < text.size();) {
    if (at + 1 >= text.size() || text[at + 1] != ':' ||
        std::string_view("OGDS").find(text[at]) == std::string_view::npos) {
      return false;
    }
    // Looks for the next part's letter after this part's two-character prefix. In O:BAG:SY the
    // search from index 2 finds the G at index 4, which is followed by a colon and so starts a new
    // part.
    size_t next = text.find_first_of("OGDS", at + 2);
    // A part's letters inside parentheses belong to its entries.
    while (next != std::string_view::npos && next + 1 < text.size() && text[next + 1] != ':') {
      next = text.find_first_of("OGDS", next + 1);
    }
    at = next == std::string_view::npos ? text.size() : next;
  }
  return true;
}

// Returns a malloc block that the caller must release with LocalFree. The size counts the
// terminating NUL, so a text of 10 characters reports 11. On failure the result is null and `size`
// is left unchanged.
HLOCAL CopyToLocalHeap(const std::string& text, PULONG size) {
  char* block = static_cast<char*>(malloc(text.size() + 1));
  if (block == nullptr) return nullptr;
  memcpy(block, text.c_str(), text.size() + 1);
  if (size != nullptr) *size = static_cast<ULONG>(text.size() + 1);
  return block;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
  std::string utf8;
  // The null checks come first because the conversion reads `text`. Text that is not valid UTF-16
  // is refused rather than altered, since replacement is off.
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1 ||
      !platform_internal::Utf16ToUtf8(text, /*replace=*/false, &utf8) ||
      !LooksLikeDescriptor(utf8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *descriptor = CopyToLocalHeap(utf8, size);
  if (*descriptor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// Writes the access entries as descriptor text and merges them into the old descriptor, if there
// is one. Owner, group and audit entries are not supported and must be null or zero. Errors are
// the return value; the last error is not set here.
DWORD BuildSecurityDescriptorW(PTRUSTEE_W owner, PTRUSTEE_W group, ULONG access_count,
                               PEXPLICIT_ACCESS_W access_entries, ULONG audit_count,
                               PEXPLICIT_ACCESS_W audit_entries,
                               PSECURITY_DESCRIPTOR old_descriptor, PULONG new_size,
                               PSECURITY_DESCRIPTOR* new_descriptor) {
  if (owner != nullptr || group != nullptr || audit_count != 0 || new_descriptor == nullptr ||
      (access_count != 0 && access_entries == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string entries;
  for (ULONG i = 0; i < access_count; ++i) {
    const EXPLICIT_ACCESS_W& entry = access_entries[i];
    std::string trustee;
    // Only trustees given by name are accepted. One bad entry ends the call before
    // `new_descriptor` is written.
    if (entry.Trustee.TrusteeForm != TRUSTEE_IS_NAME || entry.Trustee.ptstrName == nullptr ||
        !platform_internal::Utf16ToUtf8(entry.Trustee.ptstrName, false, &trustee)) {
      return ERROR_INVALID_PARAMETER;
    }
    const char* kind = entry.grfAccessMode == DENY_ACCESS ? "D" : "A";
    // A 32-bit mask needs at most 11 characters: 0x, eight digits and the NUL.
    char mask[16];
    snprintf(mask, sizeof(mask), "0x%x", entry.grfAccessPermissions);
    // An allowed mask of 0x1f for a trustee BA becomes (A;;0x1f;;;BA). Entries keep the order of
    // the array.
    entries += std::string("(") + kind + ";;" + mask + ";;;" + trustee + ")";
  }
  // The old descriptor can be read as a C string because descriptors made here are NUL-terminated
  // text. It is copied, so the caller still owns it.
  std::string text = old_descriptor != nullptr ? static_cast<const char*>(old_descriptor) : "";
  size_t discretionary = text.find("D:");
  if (discretionary == std::string::npos) {
    // With no old descriptor, this yields just D: and the new entries.
    text = "D:" + entries + text;
  } else {
    text.insert(discretionary + 2, entries);
  }
  *new_descriptor = CopyToLocalHeap(text, new_size);
  return *new_descriptor == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
}

HLOCAL LocalFree(HLOCAL memory) {
  // Matches the malloc in CopyToLocalHeap. Null is accepted, as free ignores it.
  free(memory);
  return nullptr;
}
