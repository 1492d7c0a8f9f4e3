/*
 * Checks GetGpuAttributes and the DXGI adapter enumeration against a made-up sysfs tree instead of
 * the machine's own hardware. The fixture writes four card directories and a PCI id list into a
 * temporary folder, then points two environment variables at them. One test walks the enumeration
 * directly; the others check which adapter a description text selects and what remains when none
 * matches.
 */
#include "crash_report/graphics_driver_info.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dxgi.h"
#include "test_support/test_support.h"

namespace crash_reporter {
namespace {

namespace fs = std::filesystem;
using testing::Pair;
using testing::UnorderedElementsAre;
using test_support::ScopedTempDir;
using test_support::WriteBytes;

// A drm tree as sysfs lays it out, and a PCI id list for the card without a
// product name of its own.
class GpuDescriptionTest : public testing::Test {
 protected:
  GpuDescriptionTest() {
    Card("card0", {{"vendor", "0x1002\n"}, {"device", "0x73bf\n"}, {"subsystem_vendor", "0x1002\n"},
                   {"subsystem_device", "0x0e3a\n"}, {"revision", "0xc1\n"},
                   {"product_name", "Radeon RX 6800\n"},
                   {"mem_info_vram_total", "17163091968\n"}, {"mem_info_gtt_total", "8589934592\n"},
                   {"driver/module/version", "31.100.15.4660\n"}});
    Card("card1", {{"vendor", "0x10de\n"}, {"device", "0x2206\n"}});
    Card("card2", {{"vendor", "0xffff\n"}, {"device", "0x0001\n"}});  // no name anywhere
    // Repeats card0's name, so the name alone can't tell the two apart; the enumeration test
    // recognises this card by its number, 10, in the LUID's low part.
    Card("card10", {{"vendor", "0x1002\n"}, {"product_name", "Radeon RX 6800\n"}});
    // A connector entry and a render node sit beside the cards. Neither may count as an adapter,
    // since the enumeration test expects exactly three.
    fs::create_directories(drm() / "card0-DP-1");
    fs::create_directories(drm() / "renderD128");
    // card1 takes its name from here: vendor 10de, device 2206, and of that entry only the
    // bracketed part, GeForce RTX 3080. Vendor ffff has no device line, which keeps card2
    // nameless.
    WriteBytes(temp_.path() / "pci.ids",
               "# comment\n10de  NVIDIA Corporation\n\t2204  GA102 [GeForce RTX 3090]\n"
               "\t2206  GA102 [GeForce RTX 3080]\n\t\t10de 1467  GA102 [GeForce RTX 3080]\n"
               "ffff  Illegal Vendor ID\n");
    // The final 1 replaces a value the environment may already hold. The destructor unsets both
    // variables so that later tests don't read a deleted folder.
    setenv("PLATFORM_DRM_ROOT", drm().c_str(), 1);
    setenv("PLATFORM_PCI_IDS", (temp_.path() / "pci.ids").c_str(), 1);
  }
  ~GpuDescriptionTest() override {
    unsetenv("PLATFORM_DRM_ROOT");
    unsetenv("PLATFORM_PCI_IDS");
  }

  fs::path drm() const { return temp_.path() / "drm"; }
  void Card(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [file, text] : files) {
      fs::path path = drm() / name / "device" / file;
      fs::create_directories(path.parent_path());
      WriteBytes(path, text);
    }
  }

  ScopedTempDir temp_;
};

TEST_F(GpuDescriptionTest, AdaptersAreTheNamedCardsInNumberOrder) {
  IDXGIFactory* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)), S_OK);
  std::vector<DXGI_ADAPTER_DESC> descs;
  IDXGIAdapter* adapter = nullptr;
  for (UINT i = 0; factory->EnumAdapters(i, &adapter) == S_OK; ++i) {
    descs.emplace_back();
    EXPECT_EQ(adapter->GetDesc(&descs.back()), S_OK);
    adapter->Release();
  }
  EXPECT_EQ(factory->EnumAdapters(static_cast<UINT>(descs.size()), &adapter), DXGI_ERROR_NOT_FOUND);
  factory->Release();
  ASSERT_EQ(descs.size(), 3u) << "card2 has no description and is left out";
  EXPECT_EQ(std::u16string(descs[0].Description), u"Radeon RX 6800");
  // The subsystem device fills the upper 16 bits and the subsystem vendor the lower: 0x0e3a and
  // 0x1002 give 0x0e3a1002.
  EXPECT_EQ(descs[0].SubSysId, 0x0e3a1002u);
  EXPECT_EQ(descs[0].Revision, 0xc1u);
  EXPECT_EQ(std::u16string(descs[1].Description), u"GeForce RTX 3080");
  EXPECT_EQ(descs[2].AdapterLuid.LowPart, 10u);
  void* other = nullptr;
  EXPECT_EQ(CreateDXGIFactory(IID_IDXGIDevice, &other), E_NOINTERFACE);
}

TEST_F(GpuDescriptionTest, FirstListedAdapterNamedInTheTextIsDescribed) {
  // The text names the RTX 3080 first, yet card0 wins because the adapter order decides. Ids come
  // out in decimal: 0x1002 is 4098 and 0x73bf is 29631.
  EXPECT_THAT(GetGpuAttributes("GeForce RTX 3080 and AMD Radeon RX 6800 (radeonsi, navi21)"),
              UnorderedElementsAre(
                  Pair("gpu_brackwen_desc", "GeForce RTX 3080 and AMD Radeon RX 6800 (radeonsi, navi21)"),
                  Pair("gpu_desc", "Radeon RX 6800"), Pair("gpu_vendor_id", "4098"),
                  Pair("gpu_device_id", "29631"), Pair("gpu_vram", "17163091968"),
                  Pair("gpu_sys_ram_dedicated", "0"), Pair("gpu_sys_ram_shared", "8589934592"),
                  Pair("gpu_driver_version", "31.100.15.4660")));
  auto nvidia = GetGpuAttributes("NVIDIA GeForce RTX 3080/PCIe/SSE2");
  EXPECT_EQ(nvidia["gpu_desc"], "GeForce RTX 3080");
  EXPECT_EQ(nvidia["gpu_vendor_id"], "4318");
  EXPECT_FALSE(nvidia.contains("gpu_driver_version")) << "an unknown version is left out";
}

TEST_F(GpuDescriptionTest, WithoutAMatchOnlyTheTextIsKept) {
  EXPECT_THAT(GetGpuAttributes(""), UnorderedElementsAre(Pair("gpu_brackwen_desc", "")));
  EXPECT_THAT(GetGpuAttributes("llvmpipe"), UnorderedElementsAre(Pair("gpu_brackwen_desc", "llvmpipe")));
  // The new root takes effect at once because no adapter list is kept between calls.
  setenv("PLATFORM_DRM_ROOT", (temp_.path() / "missing").c_str(), 1);
  EXPECT_EQ(GetGpuAttributes("Radeon RX 6800").size(), 1u) << "a machine without a GPU";
}

}  // namespace
}  // namespace crash_reporter
