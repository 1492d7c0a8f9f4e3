// The records the crash handler reads straight out of this process's memory,
// and the one record through which it finds them.
//
// The handler is another process: it finds the library's "EMBCinfo" image
// section by name, reads the ModuleCrashInfo there and follows its addresses.
// Every offset and size below is therefore part of the interface with the
// handler (the static_asserts hold them); all numbers are little-endian and
// addresses are 64-bit. Nothing here synchronises with the handler's reads.
#ifndef EMBERCASE_CLIENT_MODULE_CRASH_INFO_H_
#define EMBERCASE_CLIENT_MODULE_CRASH_INFO_H_

#include <cstddef>
#include <cstdint>

namespace embercase {

static_assert(sizeof(void*) == 8, "the handler reads 64-bit addresses");

// Where the exception a report is for lies: the address of an
// EXCEPTION_POINTERS in this process and the thread it belongs to. Written
// right before the handler is signalled; zero until then.
#pragma pack(push, 1)
struct ExceptionHandoff {
  uint64_t exception_pointers;
  uint32_t thread_id;
};
#pragma pack(pop)
static_assert(sizeof(ExceptionHandoff) == 12);
static_assert(offsetof(ExceptionHandoff, thread_id) == 8);

// Extra memory the handler captures with every report: entries whose base
// and size are both 0 are free, every other entry is captured.
template <size_t kEntries>
struct TSimpleAddressRangeBag {
  struct Entry {
    uint64_t base;
    uint64_t size;
  };

  // Stores the range in the first free entry; false (after the ERROR line
  // "no space available to insert range") when none is free. Ranges are
  // neither checked nor merged; {0, 0} "succeeds" and stays free.
  bool Insert(uint64_t base, uint64_t size);
  // Frees the first entry equal to the range; false (after the ERROR line
  // "did not find range to remove") when there is none.
  bool Remove(uint64_t base, uint64_t size);

  Entry entries[kEntries];
};
using MemoryRangeBag = TSimpleAddressRangeBag<64>;
static_assert(sizeof(MemoryRangeBag) == 1024);

// The record in the "EMBCinfo" section, the whole of it.
struct ModuleCrashInfo {
  // "EmbC", first character in the most significant byte.
  static constexpr uint32_t kSignature =
      (uint32_t{'E'} << 24) | (uint32_t{'m'} << 16) | (uint32_t{'b'} << 8) | uint32_t{'C'};
  static constexpr uint32_t kVersion = 1;

  // The process's one record; never null.
  static ModuleCrashInfo* GetModuleCrashInfo();

  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint32_t reserved_value_1;
  uint32_t reserved_value_2;
  uint8_t reserved_bytes[4];
  // The current crash-handler object's range bag and dictionary: 0 until the
  // first range change, respectively dictionary update, and again once that
  // object is gone.
  uint64_t extra_memory_ranges;
  uint64_t simple_annotations;
  uint64_t reserved_address;
  // The AnnotationChain, 0 until it is first needed.
  uint64_t annotations_list;
};
static_assert(sizeof(ModuleCrashInfo) == 56);
static_assert(offsetof(ModuleCrashInfo, extra_memory_ranges) == 24);
static_assert(offsetof(ModuleCrashInfo, simple_annotations) == 32);
static_assert(offsetof(ModuleCrashInfo, reserved_address) == 40);
static_assert(offsetof(ModuleCrashInfo, annotations_list) == 48);

// The name of the image section that holds the record.
inline constexpr char kModuleCrashInfoSection[] = "EMBCinfo";

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_MODULE_CRASH_INFO_H_
