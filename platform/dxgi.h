// Graphics adapters, shaped like DXGI's CreateDXGIFactory, IDXGIFactory and
// IDXGIAdapter (only the calls the crash library makes).
//
// The adapters are the DRM cards Linux lists as card<N> under /sys/class/drm
// (PLATFORM_DRM_ROOT moves that root, so tests can give a tree of their own),
// in the order of N. For each, from its device/ folder:
//   VendorId, DeviceId, Revision   vendor, device, revision (hexadecimal)
//   SubSysId                       subsystem_device << 16 | subsystem_vendor
//   DedicatedVideoMemory           mem_info_vram_total, where the driver has it
//   SharedSystemMemory             mem_info_gtt_total, likewise
//   Description                    product_name, else the device's name in the
//                                  PCI id list (PLATFORM_PCI_IDS, else
//                                  /usr/share/misc/pci.ids or
//                                  /usr/share/hwdata/pci.ids): its last
//                                  bracketed part ("GA102 [GeForce RTX 3080]"
//                                  gives "GeForce RTX 3080"), else all of it
// A card whose description cannot be learnt is not listed. Each file is read
// only when it is a regular file of sane size (platform/named_files.h): a
// FIFO or a device is never waited on or read; an attribute file of the
// wrong kind, and a PCI id list that cannot be read, are WARNINGs naming the
// file and why (platform/diagnostics.h), and the adapters are then not named
// from the list. The user-mode
// driver version (CheckInterfaceSupport of IDXGIDevice) is the driver
// module's version file (device/driver/module/version) packed four 16-bit
// numbers high to low; a driver without one reports DXGI_ERROR_UNSUPPORTED.
//
// Objects are reference-counted as in COM: each one handed out holds one
// reference, which Release gives back. The adapters are read when the
// factory is made; the factory and its adapters may be used from one thread
// at a time.
#ifndef PLATFORM_DXGI_H_
#define PLATFORM_DXGI_H_

#include "platform/win_base.h"

typedef uint32_t UINT;

constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);

// {7B7166EC-21C7-44AE-B21A-C9AE321AE369}
inline constexpr IID IID_IDXGIFactory = {
    0x7B7166EC, 0x21C7, 0x44AE, {0xB2, 0x1A, 0xC9, 0xAE, 0x32, 0x1A, 0xE3, 0x69}};
// {54EC77FA-1377-44E6-8C32-88FD5F44C84C}
inline constexpr IID IID_IDXGIDevice = {
    0x54EC77FA, 0x1377, 0x44E6, {0x8C, 0x32, 0x88, 0xFD, 0x5F, 0x44, 0xC8, 0x4C}};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];  // NUL-terminated; longer names are cut
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;  // the card's number
};

class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  // Gives back one reference; the object goes with the last one.
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDXGIAdapter : public IUnknown {
 public:
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
  // For IID_IDXGIDevice stores the user-mode driver version; any other
  // interface, or an unknown version, is DXGI_ERROR_UNSUPPORTED.
  virtual HRESULT CheckInterfaceSupport(REFGUID interface_name, LARGE_INTEGER* umd_version) = 0;
};

class IDXGIFactory : public IUnknown {
 public:
  // The adapter at `index` (a new reference); DXGI_ERROR_NOT_FOUND past the
  // last one.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
};

// Makes a factory for IID_IDXGIFactory (E_NOINTERFACE for another id).
HRESULT CreateDXGIFactory(REFIID riid, void** factory);

#endif  // PLATFORM_DXGI_H_
