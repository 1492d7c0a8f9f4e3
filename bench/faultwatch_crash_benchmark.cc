// A report without a crash through the real library and handler, against its
// bare parts in the same run: a message round trip over a socket pair and a
// file write of the report's size.
//
// send_simulated_crash_report signals the handler, which reads this process's
// memory, writes the report into the database (a dump file and the index
// rewritten under its lock) and signals back. The baseline does one 36-byte
// request and 12-byte reply over a message socket served by a thread, and
// writes a new file of the same size as the report the handler wrote.
//
// The handler reads and rewrites the whole index on every report, so the
// report's cost grows with the reports already stored: one row per count.
// Each iteration's report is deleted again while the clock is stopped, so
// every iteration and every repetition starts from the same database. The
// library and its handler log to a file in the run's folder, where a
// deployed host's standard error would go; this program's output is the
// table alone.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/registered_crash_host.h"
#include "benchmark/benchmark.h"
#include "embercase/client/crash_report_database.h"
#include "mini_selvane/base/utf_conversion.h"

namespace {

namespace fs = std::filesystem;
using embercase::CrashReportDatabase;

constexpr int kReportIterations = 100;
constexpr int kBaselineIterations = 300;

// The registered host, the function measured and the handler's database,
// opened here too to seed and trim it.
struct Host {
  const bench::RegisteredCrashHost& registered = bench::TheRegisteredCrashHost();
  void (*send_simulated_crash_report)() =
      registered.Function<void()>("send_simulated_crash_report");
  int log = registered.log;
  fs::path root = registered.root;
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::OpenExistingDatabase(
      embercase::FilePath(mini_selvane::Utf8ToUtf16(registered.DatabaseFolder().string())));
};

Host& RegisteredHost() {
  static Host* host = [] {
    auto* made = new Host;
    if (made->database == nullptr) made->registered.Fail("the report database did not open");
    return made;
  }();
  return *host;
}

// Deletes every report after the first `count` in index order; the number
// deleted, or -1 when the database failed.
int DeleteReportsAfter(CrashReportDatabase& database, size_t count) {
  std::vector<CrashReportDatabase::Report> reports;
  if (database.ListPendingReports(&reports) != CrashReportDatabase::kOk) return -1;
  for (size_t i = count; i < reports.size(); ++i) {
    if (database.DeleteReport(reports[i].uuid) != CrashReportDatabase::kOk) return -1;
  }
  return reports.size() > count ? static_cast<int>(reports.size() - count) : 0;
}

// Leaves exactly `count` reports stored, adding seed reports of `size` bytes.
bool StoreReports(CrashReportDatabase& database, size_t count, size_t size) {
  if (DeleteReportsAfter(database, count) < 0) return false;
  std::vector<CrashReportDatabase::Report> reports;
  if (database.ListPendingReports(&reports) != CrashReportDatabase::kOk) return false;
  const std::string dump(size, 's');
  for (size_t i = reports.size(); i < count; ++i) {
    std::unique_ptr<CrashReportDatabase::ReportDraft> draft;
    embercase::UUID uuid;
    if (database.BeginReport(&draft) != CrashReportDatabase::kOk ||
        !draft->Writer()->Write(dump.data(), dump.size()) ||
        database.CommitReport(std::move(draft), &uuid) != CrashReportDatabase::kOk) {
      return false;
    }
  }
  return true;
}

// The size of one report the handler writes, measured once on a report that
// is deleted again.
size_t ReportSize() {
  static const size_t size = [] {
    Host& host = RegisteredHost();
    std::vector<CrashReportDatabase::Report> before;
    if (host.database->ListPendingReports(&before) != CrashReportDatabase::kOk) return size_t{0};
    host.send_simulated_crash_report();
    std::vector<CrashReportDatabase::Report> after;
    if (host.database->ListPendingReports(&after) != CrashReportDatabase::kOk ||
        after.size() != before.size() + 1) {
      return size_t{0};
    }
    size_t measured = static_cast<size_t>(after.back().size_with_attachments);
    return DeleteReportsAfter(*host.database, before.size()) == 1 ? measured : size_t{0};
  }();
  return size;
}

void BM_SimulatedCrashReport(benchmark::State& state) {
  Host& host = RegisteredHost();
  const size_t stored = static_cast<size_t>(state.range(0));
  const size_t report_size = ReportSize();
  if (report_size == 0 || !StoreReports(*host.database, stored, report_size)) {
    state.SkipWithError("the database could not be filled");
    return;
  }
  // Each run's log lines replace the last run's, so the log stays small.
  if (ftruncate(host.log, 0) != 0) {
    state.SkipWithError("the log could not be emptied");
    return;
  }
  for (auto _ : state) {
    host.send_simulated_crash_report();
    state.PauseTiming();
    bool one_report_stored = DeleteReportsAfter(*host.database, stored) == 1;
    state.ResumeTiming();
    if (!one_report_stored) {
      state.SkipWithError("the handler did not store exactly one report");
      break;
    }
  }
  state.counters["report_bytes"] = static_cast<double>(report_size);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatedCrashReport)
    ->ArgName("stored")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(kReportIterations)
    ->UseRealTime();

void BM_BaselineSocketRoundTripAndFileWrite(benchmark::State& state) {
  const std::string report(ReportSize(), 'r');
  // A folder of its own per run: file numbers restart with every repetition.
  fs::path folder = RegisteredHost().root / "baseline";
  std::error_code error;
  fs::remove_all(folder, error);
  if (!fs::create_directories(folder, error)) {
    state.SkipWithError("the baseline folder could not be made");
    return;
  }
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) abort();
  std::thread server([fd = sockets[1]] {
    char request[36];
    char reply[12] = {};
    while (read(fd, request, sizeof(request)) == static_cast<ssize_t>(sizeof(request))) {
      if (write(fd, reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) break;
    }
  });
  int number = 0;
  for (auto _ : state) {
    char request[36] = {2};
    char reply[12];
    if (write(sockets[0], request, sizeof(request)) != static_cast<ssize_t>(sizeof(request)) ||
        read(sockets[0], reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) {
      state.SkipWithError("socket round trip failed");
      break;
    }
    std::string path = (folder / (std::to_string(number++) + ".dmp")).string();
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = file >= 0 && write(file, report.data(), report.size()) ==
                                    static_cast<ssize_t>(report.size());
    if (file >= 0) close(file);
    if (!written) {
      state.SkipWithError("file write failed");
      break;
    }
  }
  close(sockets[0]);
  server.join();
  close(sockets[1]);
  state.counters["report_bytes"] = static_cast<double>(report.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSocketRoundTripAndFileWrite)->Iterations(kBaselineIterations)->UseRealTime();

}  // namespace
