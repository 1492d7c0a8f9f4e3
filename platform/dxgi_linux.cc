/*
 * Takes one snapshot of the machine's graphics cards and serves it through reference-counted
 * COM-style objects. CreateDXGIFactory builds a Factory, whose constructor walks the card numbers
 * in ascending order and turns each card's sysfs files into an Adapter with its description and
 * driver version already worked out. Later calls read no files: they copy stored values or move
 * reference counts. Names come from the card's own file or, failing that, from a PCI id list,
 * through a lookup object shared by the cards of one factory. A missing or unreadable number
 * becomes 0, whereas a missing name drops the card.
 */
#include "platform/dxgi.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/diagnostics.h"
#include "platform/named_files.h"
#include "platform/utf16_linux.h"

namespace {

std::string DrmRoot() {
  const char* root = getenv("PLATFORM_DRM_ROOT");
  return root != nullptr && root[0] != '\0' ? root : "/sys/class/drm";
}

// Far above any sysfs attribute (a page) and any PCI id list line.
constexpr uint64_t kMaxAttributeBytes = 64 * 1024;
constexpr size_t kMaxPciIdsLineBytes = 64 * 1024;

// The first line of a small sysfs file, without its line break. A file
// missing or unreadable is no value, as on a driver without it; one that is
// no attribute at all (a FIFO, a device, a huge file) is told as well.
std::optional<std::string> ReadLine(const std::string& path) {
  absl::StatusOr<std::string> text = named_files::ReadRegularFile(path, kMaxAttributeBytes);
  if (!text.ok()) {
    if (absl::IsFailedPrecondition(text.status()) || absl::IsOutOfRange(text.status())) {
      PLATFORM_WARNING("Cannot read the adapter file " + path + " (" +
                       std::string(text.status().message()) + "); its value is left out.");
    }
    return std::nullopt;
  }
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // A zero-byte file is no value, but a file whose first line is blank ("\n") gives an empty
  // string.
  if (line.empty() && text->empty()) return std::nullopt;
  return line;
}

// A number as sysfs writes it ("0x10de", "8589934592"); 0 when unreadable.
uint64_t ReadNumber(const std::string& path) {
  std::optional<std::string> text = ReadLine(path);
  if (!text || text->empty()) return 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10de" gives 4318 and "8589934592" is read as
  // decimal.
  unsigned long long value = strtoull(text->c_str(), &end, 0);
  return end == text->c_str() ? 0 : value;
}

// The card numbers under the root, ascending: entries named card<N>.
std::vector<int> CardNumbers(const std::string& root) {
  std::vector<int> numbers;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return numbers;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, "card", 4) != 0 || name[4] == '\0') continue;
    // Only digits may follow "card", so an entry such as "card0-HDMI-A-1" is passed over. The
    // limit of six digits keeps atoi within the range of int.
    if (strspn(name + 4, "0123456789") != strlen(name + 4) || strlen(name + 4) > 6) continue;
    numbers.push_back(atoi(name + 4));
  }
  closedir(dir);
  // readdir promises no order, and the adapter indexes follow this one.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string PciIdsPath() {
  const char* path = getenv("PLATFORM_PCI_IDS");
  // A path from the environment is returned unchecked, so DeviceName warns if it cannot be read.
  // The default places are probed first, and having neither is silent: the empty path just means
  // no names.
  if (path != nullptr && path[0] != '\0') return path;
  for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    if (named_files::OpenRegularFile(candidate, UINT64_MAX).ok()) return candidate;
  }
  return std::string();
}

bool StartsWithHex4(std::string_view line, size_t at, unsigned* value) {
  if (line.size() < at + 4) return false;
  for (size_t i = at; i < at + 4; ++i) {
    if (!isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  *value = static_cast<unsigned>(strtoul(std::string(line.substr(at, 4)).c_str(), nullptr, 16));
  return true;
}

// Names from the PCI id list: vendor lines "vvvv  name", their device lines
// "\tdddd  name". The list is read line by line for each name asked, until a
// read fails: that is told once, and no name is found from then on.
class PciIds {
 public:
  std::string DeviceName(unsigned vendor_id, unsigned device_id) {
    if (unusable_) return std::string();
    std::string path = PciIdsPath();
    if (path.empty()) return std::string();
    std::string name;
    bool in_vendor = false;
    absl::Status read =
        named_files::ReadRegularFileLines(path, kMaxPciIdsLineBytes, [&](std::string_view line) {
          if (line.empty() || line[0] == '#') return true;
          unsigned id = 0;
          if (line[0] != '\t') {
            // A second unindented line after the vendor's own starts another vendor, so the device
            // is not listed and the reading stops.
            if (in_vendor) return false;
            in_vendor = StartsWithHex4(line, 0, &id) && id == vendor_id;
          } else if (in_vendor && line.size() > 7 && line[1] != '\t' &&
                     StartsWithHex4(line, 1, &id) && id == device_id) {
            // The name starts after one tab, four hex digits and two spaces, 1 + 4 + 2 = 7
            // characters; the size check above leaves at least one character of name.
            name = std::string(line.substr(7));
            return false;
          }
          return true;
        });
    if (!read.ok()) {
      unusable_ = true;
      PLATFORM_WARNING("Cannot read the PCI id list " + path + " (" +
                       std::string(read.message()) + "); adapters are not named from it.");
      return std::string();
    }
    return name;
  }

 private:
  bool unusable_ = false;
};

// "GA102 [GeForce RTX 3080]" gives "GeForce RTX 3080".
std::string MarketingName(const std::string& name) {
  size_t open = name.rfind('[');
  size_t close = name.rfind(']');
  // At least one character must stand between the last '[' and the last ']'; for "[]" or a
  // reversed pair the whole name is kept.
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return name;
  return name.substr(open + 1, close - open - 1);
}

// "535.104.05" packed as four 16-bit numbers, the first in the top bits.
std::optional<int64_t> PackedVersion(const std::string& text) {
  uint64_t packed = 0;
  size_t parts = 0;
  const char* at = text.c_str();
  while (*at != '\0' && parts < 4) {
    char* end = nullptr;
    unsigned long part = strtoul(at, &end, 10);
    // Each part must fit its 16 bits, or it would spill into the part before it. Base 10 keeps
    // "05" from being read as octal.
    if (end == at || part > 0xFFFF) return std::nullopt;
    packed = (packed << 16) | part;
    ++parts;
    at = end;
    if (*at == '.') ++at;
    else if (*at != '\0') return std::nullopt;
  }
  if (parts == 0) return std::nullopt;
  // Missing parts count as zeros at the low end: 535.104.05 has three, so 0x021700680005 moves up
  // 16 bits to 0x0217006800050000. With no parts the shift would be 64, which is undefined for
  // this type, hence the return above.
  packed <<= 16 * (4 - parts);
  return static_cast<int64_t>(packed);
}

// Objects start with the creator's single reference and must come from new, since the last Release
// deletes them. The count left is held in a local because the member is gone by then.
template <typename Interface>
class RefCounted : public Interface {
 public:
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

class Adapter : public RefCounted<IDXGIAdapter> {
 public:
  Adapter(const DXGI_ADAPTER_DESC& desc, std::optional<int64_t> driver_version)
      : desc_(desc), driver_version_(driver_version) {}

  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }

  HRESULT CheckInterfaceSupport(REFGUID interface_name, LARGE_INTEGER* umd_version) override {
    if (!(interface_name == IID_IDXGIDevice) || !driver_version_) return DXGI_ERROR_UNSUPPORTED;
    // A null umd_version only asks whether the interface is supported.
    if (umd_version != nullptr) umd_version->QuadPart = *driver_version_;
    return S_OK;
  }

 private:
  DXGI_ADAPTER_DESC desc_;
  std::optional<int64_t> driver_version_;
};

// The adapter of card<N>, or null when its description cannot be learnt.
Adapter* ReadAdapter(const std::string& root, int number, PciIds* pci_ids) {
  std::string device = root + "/card" + std::to_string(number) + "/device/";
  DXGI_ADAPTER_DESC desc = {};
  desc.VendorId = static_cast<UINT>(ReadNumber(device + "vendor"));
  desc.DeviceId = static_cast<UINT>(ReadNumber(device + "device"));
  // Device 0x1467 with vendor 0x10de gives 0x146710DE.
  desc.SubSysId = static_cast<UINT>((ReadNumber(device + "subsystem_device") << 16) |
                                    (ReadNumber(device + "subsystem_vendor") & 0xFFFF));
  desc.Revision = static_cast<UINT>(ReadNumber(device + "revision"));
  desc.DedicatedVideoMemory = ReadNumber(device + "mem_info_vram_total");
  desc.SharedSystemMemory = ReadNumber(device + "mem_info_gtt_total");
  desc.AdapterLuid.LowPart = static_cast<DWORD>(number);

  std::string name = ReadLine(device + "product_name").value_or("");
  // Vendor 0 means the number could not be read, so there is nothing to look up.
  if (name.empty() && desc.VendorId != 0) {
    name = MarketingName(pci_ids->DeviceName(desc.VendorId, desc.DeviceId));
  }
  if (name.empty()) return nullptr;
  std::u16string wide = platform_internal::Utf8ToUtf16(name);
  // copy writes no terminator; stopping at 127 units leaves the last zero of the cleared desc to
  // end the text.
  size_t length = std::min(wide.size(), std::size(desc.Description) - 1);
  wide.copy(desc.Description, length);

  std::optional<int64_t> version;
  if (std::optional<std::string> text = ReadLine(device + "driver/module/version")) {
    version = PackedVersion(*text);
  }
  return new Adapter(desc, version);
}

class Factory : public RefCounted<IDXGIFactory> {
 public:
  Factory() {
    std::string root = DrmRoot();
    PciIds pci_ids;
    for (int number : CardNumbers(root)) {
      // Cards without a name leave no gap: if card0 is dropped, card1 becomes index 0. The vector
      // takes over each adapter's first reference.
      if (Adapter* adapter = ReadAdapter(root, number, &pci_ids)) adapters_.push_back(adapter);
    }
  }

  HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    // The caller's own reference lets the adapter outlive the factory, whose destructor gives back
    // only the one it holds.
    adapters_[index]->AddRef();
    *adapter = adapters_[index];
    return S_OK;
  }

 protected:
  ~Factory() override {
    for (Adapter* adapter : adapters_) adapter->Release();
  }

 private:
  std::vector<Adapter*> adapters_;
};

}  // namespace

// On failure with a non-null `factory`, the caller finds null there. The cast to IDXGIFactory*
// comes before the conversion to void*, so that casting back to that interface yields a valid
// pointer. The new object's first reference passes to the caller.
HRESULT CreateDXGIFactory(REFIID riid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  if (!(riid == IID_IDXGIFactory)) return E_NOINTERFACE;
  *factory = static_cast<IDXGIFactory*>(new Factory());
  return S_OK;
}
