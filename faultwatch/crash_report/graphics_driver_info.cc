/*
 * Finds, through DXGI, the adapter whose name occurs in the given description and turns its ids,
 * memory sizes and driver version into text attributes. The description is entered first, so the
 * result holds it even when no factory or matching adapter is found. FindAdapter passes its
 * reference on to GetGpuAttributes, which releases the adapter and then the factory.
 */
#include "crash_report/graphics_driver_info.h"

#include <optional>

#include "absl/strings/str_cat.h"
#include "crash_report/process_setup.h"
#include "mini_selvane/base/logging.h"
#include "platform/dxgi.h"

namespace crash_reporter {
namespace {

std::u16string_view DescriptionText(const DXGI_ADAPTER_DESC& desc) {
  std::u16string_view text(desc.Description, std::size(desc.Description));
  // Without a NUL, find gives npos and the whole array is kept.
  return text.substr(0, text.find(u'\0'));
}

// Splits the 64 bits into four 16-bit numbers, highest first: 0x001F000F00101234 gives
// "31.15.16.4660". The unsigned casts keep the shifts free of sign bits.
std::string DriverVersionText(const LARGE_INTEGER& version) {
  uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(version.QuadPart) >> 32);
  uint32_t low = static_cast<uint32_t>(version.QuadPart);
  return absl::StrCat(high >> 16, ".", high & 0xFFFF, ".", low >> 16, ".", low & 0xFFFF);
}

// The first adapter whose description occurs in `text` (a new reference), or
// null.
IDXGIAdapter* FindAdapter(IDXGIFactory* factory, std::string_view text) {
  IDXGIAdapter* adapter = nullptr;
  // Ends at the first index for which no adapter is returned.
  for (UINT index = 0; SUCCEEDED(factory->EnumAdapters(index, &adapter)); ++index) {
    DXGI_ADAPTER_DESC desc = {};
    std::optional<std::string> name;
    if (SUCCEEDED(adapter->GetDesc(&desc))) name = StrictWideToUtf8(DescriptionText(desc));
    // Returns without a release, since the reference now belongs to the caller; adapters that do
    // not match give theirs back below. An adapter whose description cannot be read or converted
    // has no name and is passed over.
    if (name && text.find(*name) != std::string_view::npos) return adapter;
    adapter->Release();
  }
  return nullptr;
}

void AddAdapterAttributes(IDXGIAdapter* adapter,
                          absl::flat_hash_map<std::string, std::string>* attributes) {
  DXGI_ADAPTER_DESC desc = {};
  adapter->GetDesc(&desc);
  (*attributes)["gpu_desc"] = StrictWideToUtf8(DescriptionText(desc)).value_or("[failed]");
  (*attributes)["gpu_vendor_id"] = absl::StrCat(desc.VendorId);
  (*attributes)["gpu_device_id"] = absl::StrCat(desc.DeviceId);
  (*attributes)["gpu_vram"] = absl::StrCat(static_cast<uint64_t>(desc.DedicatedVideoMemory));
  (*attributes)["gpu_sys_ram_dedicated"] =
      absl::StrCat(static_cast<uint64_t>(desc.DedicatedSystemMemory));
  (*attributes)["gpu_sys_ram_shared"] =
      absl::StrCat(static_cast<uint64_t>(desc.SharedSystemMemory));
  // A version the adapter cannot tell is left out rather than made up.
  LARGE_INTEGER version = {};
  if (SUCCEEDED(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &version))) {
    (*attributes)["gpu_driver_version"] = DriverVersionText(version);
  }
}

}  // namespace

absl::flat_hash_map<std::string, std::string> GetGpuAttributes(std::string_view description) {
  absl::flat_hash_map<std::string, std::string> attributes;
  attributes["gpu_brackwen_desc"] = std::string(description);
  IDXGIFactory* factory = nullptr;
  if (FAILED(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)))) {
    PLOG(ERROR) << "Failed to create DXGI factory.";
    return attributes;
  }
  if (IDXGIAdapter* adapter = FindAdapter(factory, description)) {
    AddAdapterAttributes(adapter, &attributes);
    adapter->Release();
  }
  factory->Release();
  return attributes;
}

}  // namespace crash_reporter
