#include "tools/embercase_report/report_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace embercase_report {
namespace {

// A file under a size limit (as RLIMIT_FSIZE makes one): a write that would
// pass the limit fails, one below it succeeds.
class LimitedSink : public ReportSink {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  bool Append(const void* data, size_t size) override {
    if (end_ + size > limit_) return false;
    bytes_.resize(end_);
    bytes_.append(static_cast<const char*>(data), size);
    end_ += size;
    return true;
  }
  bool Overwrite(uint64_t offset, uint32_t value) override {
    std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    return true;
  }
  bool Rewind(uint64_t offset) override {
    end_ = offset;
    return true;
  }
  uint64_t end() const override { return end_; }
  const std::string& bytes() const { return bytes_; }

 private:
  size_t limit_;
  std::string bytes_;
  uint64_t end_ = 0;
};

MemoryRangeCopy FromHost(const void* base, size_t size) {
  MemoryRangeCopy range;
  range.base = reinterpret_cast<uint64_t>(base);
  range.registered_size = size;
  range.copy_from_host = size;
  return range;
}

// Ranges copied from a host (this process) piece by piece: one whole, one
// that runs into a hole, one too large for the file, which is left out with
// a note while the report and the range after it are kept.
TEST(ReportWriterTest, KeepsTheReportWhenARangeCannotBeReadOrWritten) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<char> whole(3 * kRangePiece + 5, 'w');
  auto* holed = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(holed, MAP_FAILED);
  std::memset(holed, 'h', page);
  munmap(holed + page, page);
  std::vector<char> too_large(40 * kRangePiece, 'x');
  const char after[] = "after";

  CrashReport report;
  report.process_id = static_cast<uint32_t>(getpid());
  report.simple_annotations = {{"stage", "loading"}};
  report.memory_ranges = {FromHost(whole.data(), whole.size()), FromHost(holed, 2 * page),
                          FromHost(too_large.data(), too_large.size()),
                          FromHost(after, sizeof(after))};
  report.notes = {"captured note"};
  HostMemory host(getpid());
  LimitedSink sink(whole.size() + 2 * page + 1024);
  ASSERT_TRUE(WriteReport(report, &host, &sink).ok());

  absl::StatusOr<CrashReport> read = ParseReport(sink.bytes());
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->simple_annotations, report.simple_annotations);
  ASSERT_EQ(read->memory_ranges.size(), 3u);
  EXPECT_EQ(read->memory_ranges[0].bytes, std::string(whole.begin(), whole.end()));
  EXPECT_EQ(read->memory_ranges[1].registered_size, 2 * page);
  EXPECT_EQ(read->memory_ranges[1].bytes, std::string(page, 'h'));
  EXPECT_EQ(read->memory_ranges[2].bytes, std::string(after, sizeof(after)));
  char hole_note[96], unwritten_note[96];
  snprintf(hole_note, sizeof(hole_note), "memory range 0x%llx: %zu of %zu bytes captured",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(holed)), page, 2 * page);
  snprintf(unwritten_note, sizeof(unwritten_note),
           "memory range 0x%llx: its %zu bytes could not be written",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(too_large.data())),
           too_large.size());
  EXPECT_EQ(read->notes, (std::vector<std::string>{"captured note", hole_note, unwritten_note}));
  munmap(holed, page);
}

}  // namespace
}  // namespace embercase_report
