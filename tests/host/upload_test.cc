// The upload road through the built library: a host records, and the local
// logging service on 127.0.0.1 receives the batches. The service's replies
// (statuses, waits, a dead port) drive the recorder's failure paths. Any
// reply outside 2xx closes the upload gate for 60 seconds, so later uploads
// are driven by final exports (shutdown, account removal), never by waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"
#include "tests/host/log_service_process.h"
#include "tests/host/recorder_output.h"

namespace {

using ::host::Codes;
using ::host::ExpectCleanExit;
using ::host::LogServiceOptions;
using ::host::LogServiceProcess;
using ::host::ReceivedUpload;
using ::host::RunScenario;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;


constexpr int64_t kRetriedWithEmptyToken = 8;

// A TarnwickClientInfo: build_version "7.1", tarnwick_client_type EMULATOR.
const unsigned char kClientInfo[] = {0x0a, 0x03, '7', '.', '1', 0x10, 0x01};
constexpr char kClientInfoText[] =
    "client_type: TARNWICK tarnwick_client_info { build_version: \"7.1\" tarnwick_client_type: EMULATOR }";

host::ChildOptions UploadingTo(const std::string& endpoint) {
  host::ChildOptions options;
  options.env = {{"TALLYHUB_LOG_ENDPOINT", endpoint}};
  options.timeout_seconds = 60;
  return options;
}

bool Initialize(host::Library& lib) {
  return HOST_FUNCTION(lib, initialize_recorder)(1518, kClientInfo, sizeof(kClientInfo));
}

// Every record code of every batch of `upload`, in order.
std::vector<int64_t> AllCodes(const ReceivedUpload& upload) {
  std::vector<int64_t> codes;
  for (const host::PrintedBatch& batch : upload.batches) {
    for (int64_t code : Codes(batch.records)) codes.push_back(code);
  }
  return codes;
}

// A port of 127.0.0.1 that nothing listens on (a service had it a moment ago).
int FreePort() {
  LogServiceProcess probe;
  return probe.ok() ? probe.port() : -1;
}

LogServiceOptions ServiceAt(int port, const std::string& output_path) {
  LogServiceOptions options;
  options.port = port;
  options.output_path = output_path;
  return options;
}

// A file for a child's service to write to and the test to read; removed
// with the object.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/upload_test_outXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string Read() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

void Instant(host::Library& lib, int64_t code) { HOST_FUNCTION(lib, add_instant_event)(code); }
void NewSession(host::Library& lib) { HOST_FUNCTION(lib, start_new_session)(); }

// In a child: initialises the recorder (log source 1518 and the client
// information), runs `steps`, then shuts the recorder down. `steps` returns
// false when the scenario cannot go on; the child then fails.
host::ChildResult RecordAndShutDown(const std::function<bool(host::Library&)>& steps,
                                    const host::ChildOptions& options) {
  return RunScenario(
      [&steps](host::Library& lib) {
        if (!Initialize(lib) || !steps(lib)) return false;
        HOST_FUNCTION(lib, shutdown_recorder)();
        return true;
      },
      options);
}

std::string Describe(const LogServiceProcess& service, const host::ChildResult& result) {
  return "service printed:\n" + service.Output() + "\nhost stderr:\n" + result.err;
}

// What one scenario sent to a service of its own: RecordAndShutDown against
// a new service made with `options`.
struct Received {
  host::ChildResult child;
  std::vector<ReceivedUpload> uploads;
  std::string log;  // the service's output and the host's errors, for failure messages
};

Received RunAgainstService(const LogServiceOptions& options, const std::function<bool(host::Library&)>& steps) {
  LogServiceProcess service(options);
  EXPECT_TRUE(service.ok());
  Received received;
  received.child = RecordAndShutDown(steps, UploadingTo(service.endpoint()));
  ExpectCleanExit(received.child);
  received.uploads = service.Uploads();
  received.log = Describe(service, received.child);
  return received;
}

TEST(UploadHostTest, ShutdownPostsTheBatchWithTheLogSourceAndClientInformation) {
  Received received = RunAgainstService(LogServiceOptions(), [](host::Library& lib) {
    Instant(lib, 30001);
    return true;
  });
  const std::vector<ReceivedUpload>& uploads = received.uploads;
  ASSERT_EQ(uploads.size(), 1u) << received.log;
  EXPECT_EQ(uploads[0].log_source, 1518);
  EXPECT_EQ(uploads[0].client_info, kClientInfoText);
  EXPECT_EQ(uploads[0].authorization, std::nullopt);
  ASSERT_EQ(uploads[0].batches.size(), 1u);
  EXPECT_THAT(AllCodes(uploads[0]), ElementsAre(1, 30001, 2, 5));
  EXPECT_THAT(received.child.out, Not(HasSubstr("Exporting:"))) << "uploaded, not printed";
  EXPECT_THAT(received.child.err, Not(HasSubstr("Unable to create TarnwickQuilletTransport")));
}

TEST(UploadHostTest, TheOAuthTokenTravelsAsABearerHeader) {
  Received received = RunAgainstService(LogServiceOptions(), [](host::Library& lib) {
    Instant(lib, 30001);
    NewSession(lib);
    HOST_FUNCTION(lib, set_oauth_token)("secret-token");
    Instant(lib, 30002);
    return true;
  });
  const std::vector<ReceivedUpload>& uploads = received.uploads;
  ASSERT_EQ(uploads.size(), 2u) << received.log;
  EXPECT_EQ(uploads[0].authorization, std::nullopt);
  EXPECT_EQ(uploads[1].authorization, "Bearer secret-token");
  EXPECT_THAT(received.child.err, Not(HasSubstr("secret-token"))) << "the token is never logged";
}

// A daemon's first steps close descriptors 0, 1 and 2, and it reopens them
// later on its own log file, as open() hands out the lowest free numbers; one
// may leave standard error closed for good. The library takes none of them
// meanwhile (its semaphores, libcurl's sockets) and closes none: what the host
// writes to them and the library's own lines on standard error reach that
// file, through a transport change, an upload and the shutdown's upload.
TEST(UploadHostTest, StandardDescriptorsAHostClosedStayFreeForItsOwnFile) {
  const struct {
    const char* name;
    int reopened;  // how many of 0, 1, 2 the host reopens after the start
  } kHosts[] = {{"reopening all three", 3}, {"leaving standard error closed", 2}};
  for (const auto& c : kHosts) {
    LogServiceProcess service;
    ASSERT_TRUE(service.ok());
    TempFile log;
    host::ChildResult child = RunScenario(
        [&](host::Library& lib) {
          for (int fd : {0, 1, 2}) close(fd);
          bool initialized = Initialize(lib);
          int file = -1;
          std::string numbers;
          for (int i = 0; i < c.reopened; ++i) {
            file = open(log.path().c_str(), O_RDWR | O_APPEND);
            numbers += " " + std::to_string(file);
          }
          // Through a descriptor that is the file whatever its number.
          dprintf(file, "reopened as%s, initialized %d\n", numbers.c_str(), initialized);
          HOST_FUNCTION(lib, initialize_quillet_transport)(nullptr, 1518);
          Instant(lib, 30001);
          NewSession(lib);
          Instant(lib, 30002);
          Initialize(lib);  // a line of the library's own on standard error
          HOST_FUNCTION(lib, shutdown_recorder)();
          struct stat expected;
          stat(log.path().c_str(), &expected);
          for (int fd : {0, 1, 2}) {
            struct stat open_as;
            const char* what = fstat(fd, &open_as) != 0                ? "closed"
                               : open_as.st_ino == expected.st_ino &&
                                       open_as.st_dev == expected.st_dev
                                   ? "the host's file"
                                   : "something else";
            dprintf(file, "descriptor %d: %s\n", fd, what);
          }
          return initialized;
        },
        UploadingTo(service.endpoint()));
    ExpectCleanExit(child);
    std::string text = log.Read();
    const bool all = c.reopened == 3;
    EXPECT_THAT(text, HasSubstr(all ? "reopened as 0 1 2, initialized 1\n"
                                    : "reopened as 0 1, initialized 1\n"))
        << c.name;
    EXPECT_THAT(text, HasSubstr("descriptor 0: the host's file\ndescriptor 1: the host's file\n"
                                "descriptor 2: " +
                                std::string(all ? "the host's file" : "closed") + "\n"))
        << c.name;
    if (all) {
      EXPECT_THAT(text, HasSubstr("] Recorder was already initialized\n")) << c.name;
    }
    std::vector<int64_t> uploaded;
    for (const ReceivedUpload& upload : service.Uploads()) {
      for (int64_t code : AllCodes(upload)) uploaded.push_back(code);
    }
    EXPECT_THAT(uploaded, Contains(30001)) << c.name << "\n" << Describe(service, child) << text;
    EXPECT_THAT(uploaded, Contains(30002)) << c.name << "\n" << Describe(service, child) << text;
  }
}

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST(UploadHostTest, ACorruptBlockOfTheExtraCaFileIsOneLibraryWarningAndUploadsGoOn) {
  TempFile extra_ca;
  std::ofstream(extra_ca.path()) << "-----BEGIN CERTIFICATE-----\nnot a certificate\n"
                                    "-----END CERTIFICATE-----\n";
  LogServiceProcess service;
  ASSERT_TRUE(service.ok());
  host::ChildOptions options = UploadingTo(service.endpoint());
  options.env.emplace_back("TALLYHUB_EXTRA_CA_FILE", extra_ca.path());
  host::ChildResult child = RecordAndShutDown(
      [](host::Library& lib) {
        Instant(lib, 30001);
        return true;
      },
      options);
  ExpectCleanExit(child);
  EXPECT_EQ(service.Uploads().size(), 1u) << Describe(service, child);
  // One session, one line, in the library's own WARNING form.
  const std::string text =
      "] Skipping PEM block 1 of the extra CA file " + extra_ca.path() + ": not a certificate.";
  std::vector<std::string> warnings = LinesWith(child.err, text);
  ASSERT_EQ(warnings.size(), 1u) << child.err;
  EXPECT_EQ(warnings[0].rfind("W0000 00:00:", 0), 0u) << warnings[0];
}

TEST(UploadHostTest, TheServersWaitHoldsPeriodicExportsAndAFinalExportIgnoresIt) {
  LogServiceOptions options;
  options.replies = "200:600000";
  Received received = RunAgainstService(options, [](host::Library& lib) {
    Instant(lib, 30001);
    NewSession(lib);  // posted; the reply asks for ten minutes
    Instant(lib, 30002);
    NewSession(lib);  // held back: stored
    Instant(lib, 30003);
    return true;
  });
  const std::vector<ReceivedUpload>& uploads = received.uploads;
  ASSERT_EQ(uploads.size(), 2u) << received.log;
  EXPECT_THAT(AllCodes(uploads[0]), Contains(30001));
  ASSERT_EQ(uploads[1].batches.size(), 2u) << "the held batch goes with the final one, oldest first";
  EXPECT_THAT(Codes(uploads[1].batches[0].records), Contains(30002));
  EXPECT_THAT(Codes(uploads[1].batches[1].records), Contains(30003));
  EXPECT_THAT(received.child.err, HasSubstr("FAILED_PRECONDITION: Failed to send request to Quillet: Not valid for "
                                            "uploading until: "));
}

TEST(UploadHostTest, TheServersWaitIsToldInTheLocalZoneAlsoWhenTzIsARule) {
  LogServiceOptions service_options;
  service_options.replies = "200:600000";
  LogServiceProcess service(service_options);
  ASSERT_TRUE(service.ok());
  host::ChildOptions options = UploadingTo(service.endpoint());
  options.env.emplace_back("TZ", "<+0330>-3:30");
  host::ChildResult child = RecordAndShutDown(
      [](host::Library& lib) {
        Instant(lib, 30001);
        NewSession(lib);  // posted; the reply asks for ten minutes
        Instant(lib, 30002);
        NewSession(lib);  // held back, with the time it may go
        return true;
      },
      options);
  ExpectCleanExit(child);
  EXPECT_THAT(child.err, testing::ContainsRegex("Not valid for uploading until: [0-9]{4}-[0-9]{2}-"
                                                "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9.]+\\+03:30;"))
      << Describe(service, child);
}

// A periodic export refused with `status`, then the shutdown flush: what the
// flush carries tells whether the refused batch was kept.
struct RefusalCase {
  const char* replies;
  bool kept;
};

TEST(UploadHostTest, A400DeletesTheUploadedEventsAndOtherRefusalsKeepThemForTheNextExport) {
  for (const RefusalCase& c :
       {RefusalCase{"400", false}, RefusalCase{"401", true}, RefusalCase{"403", true}, RefusalCase{"500", true}}) {
    SCOPED_TRACE(c.replies);
    LogServiceOptions options;
    options.replies = c.replies;
    Received received = RunAgainstService(options, [](host::Library& lib) {
      Instant(lib, 30001);
      NewSession(lib);
      Instant(lib, 30002);
      return true;
    });
    const std::vector<ReceivedUpload>& uploads = received.uploads;
    ASSERT_EQ(uploads.size(), 2u) << received.log;
    ASSERT_EQ(uploads[1].batches.size(), c.kept ? 2u : 1u) << received.log;
    if (c.kept) {
      EXPECT_THAT(Codes(uploads[1].batches[0].records), Contains(30001));
    }
    EXPECT_THAT(Codes(uploads[1].batches.back().records), Contains(30002));
  }
}

TEST(UploadHostTest, ADeadServiceKeepsTheEventsAndTheServiceBackGetsThemOldestFirst) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  TempFile output;
  host::ChildResult result = RecordAndShutDown(
      [port, &output](host::Library& lib) {
        Instant(lib, 30001);
        NewSession(lib);  // refused connection: kept
        Instant(lib, 30002);
        NewSession(lib);  // again
        LogServiceProcess service(ServiceAt(port, output.path()));
        if (!service.ok()) return false;
        Instant(lib, 30003);
        NewSession(lib);
        HOST_FUNCTION(lib, shutdown_recorder)();  // while the service runs
        return true;
      },
      UploadingTo(host::LogEndpointAt(port)));
  ExpectCleanExit(result);
  std::vector<ReceivedUpload> uploads = host::ParseUploads(output.Read());
  ASSERT_FALSE(uploads.empty()) << output.Read() << result.err;
  ASSERT_EQ(uploads[0].batches.size(), 3u) << output.Read();
  EXPECT_THAT(Codes(uploads[0].batches[0].records), Contains(30001));
  EXPECT_THAT(Codes(uploads[0].batches[1].records), Contains(30002));
  EXPECT_THAT(Codes(uploads[0].batches[2].records), Contains(30003));
}

TEST(UploadHostTest, OneRequestCarriesAtMostTheThousandOldestEvents) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  TempFile output;
  host::ChildResult result = RecordAndShutDown(
      [port, &output](host::Library& lib) {
        for (int64_t code = 40000; code < 41001; ++code) {  // 1001 batches stored while nothing listens
          Instant(lib, code);
          NewSession(lib);
        }
        LogServiceProcess service(ServiceAt(port, output.path()));
        if (!service.ok()) return false;
        HOST_FUNCTION(lib, shutdown_recorder)();  // while the service runs
        return true;
      },
      UploadingTo(host::LogEndpointAt(port)));
  ExpectCleanExit(result);
  std::vector<ReceivedUpload> uploads = host::ParseUploads(output.Read());
  ASSERT_EQ(uploads.size(), 1u) << result.err;
  ASSERT_EQ(uploads[0].log_events, 1000);
  ASSERT_EQ(uploads[0].batches.size(), 1000u);
  for (int64_t i = 0; i < 1000; ++i) {
    EXPECT_THAT(Codes(uploads[0].batches[i].records), Contains(40000 + i)) << "batch " << i;
  }
}

// How many times each record code reached an upload the service accepted;
// `refused` counts the other uploads.
std::map<int64_t, int> AcceptedCodes(const std::vector<ReceivedUpload>& uploads, int* refused) {
  std::map<int64_t, int> accepted;
  for (const ReceivedUpload& upload : uploads) {
    if (upload.status != 200) {
      ++*refused;
      continue;
    }
    for (int64_t code : AllCodes(upload)) ++accepted[code];
  }
  return accepted;
}

// The service is down, then answers 500, then recovers, while the host keeps
// recording on the primary stream and an account: every event reaches an
// accepted upload exactly once.
TEST(UploadHostTest, DownThenFailingThenRecoveredLosesNothingAndDuplicatesNothingAccepted) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  TempFile output;
  host::ChildResult result = RunScenario(
      [port, &output](host::Library& lib) {
        if (!Initialize(lib)) return false;
        auto instant = HOST_FUNCTION(lib, add_instant_event_for_account);
        uint32_t account = HOST_FUNCTION(lib, add_account)();
        int64_t next = 31000;
        auto record_and_export = [&] {
          Instant(lib, next++);
          instant(account, next++, nullptr, 0);
          NewSession(lib);
        };
        for (int i = 0; i < 3; ++i) record_and_export();  // down: nothing answers
        LogServiceOptions failing = ServiceAt(port, output.path());
        failing.replies = "500,500";
        auto service = std::make_unique<LogServiceProcess>(failing);
        if (!service->ok()) return false;
        for (int i = 0; i < 3; ++i) record_and_export();  // two 500s, then held by the gate
        service.reset();
        record_and_export();  // down again
        LogServiceProcess recovered(ServiceAt(port, output.path()));
        if (!recovered.ok()) return false;
        Instant(lib, next++);
        instant(account, next++, nullptr, 0);
        if (!HOST_FUNCTION(lib, remove_account)(account)) return false;
        HOST_FUNCTION(lib, shutdown_recorder)();
        return next == 31016;
      },
      UploadingTo(host::LogEndpointAt(port)));
  ExpectCleanExit(result);
  int refused = 0;
  std::map<int64_t, int> accepted = AcceptedCodes(host::ParseUploads(output.Read()), &refused);
  EXPECT_EQ(refused, 2) << output.Read();
  for (int64_t code = 31000; code < 31016; ++code) {
    EXPECT_EQ(accepted[code], 1) << "code " << code << "\n" << output.Read() << result.err;
  }
}

// A child forked after a refused upload holds copies of the stored batch, the
// queued events and the transport, but not its network threads: it sends
// nothing and returns at once, and every event reaches the service once, from
// the parent.
TEST(UploadHostTest, AForkedChildUploadsNothingAndTheParentUploadsEachEventOnce) {
  LogServiceOptions options;
  options.replies = "500";
  Received received = RunAgainstService(options, [](host::Library& lib) {
    Instant(lib, 30001);
    NewSession(lib);  // refused: stored
    Instant(lib, 30002);
    host::ChildResult child = host::ForkFromScenario([&lib] {
      Instant(lib, 30003);
      NewSession(lib);
      HOST_FUNCTION(lib, shutdown_recorder)();
      return true;
    });
    return host::RefusedInForkedChild(child, "the child");
  });
  int refused = 0;
  std::map<int64_t, int> accepted = AcceptedCodes(received.uploads, &refused);
  EXPECT_EQ(refused, 1) << received.log;
  EXPECT_EQ(accepted[30001], 1) << received.log;
  EXPECT_EQ(accepted[30002], 1) << received.log;
  EXPECT_EQ(accepted.count(30003), 0u) << received.log;
  EXPECT_EQ(host::CountOccurrences(received.child.err, host::kInheritedRecorderLine), 0) << "the parent never warns";
}

// A final export refused as unauthenticated: the token is cleared and one more
// export carries the refused batch and a record of the retry. Only the first
// upload of each scenario is refused; the shutdown flush of the account case
// then finds the primary stream's events alone.
TEST(UploadHostTest, A401OnAFinalExportRetriesWithoutTheToken) {
  struct Case {
    const char* name;
    bool (*refused_final_export)(host::Library&);
  } cases[] = {
      {"shutdown flush",
       [](host::Library& lib) {
         HOST_FUNCTION(lib, set_oauth_token)("stale");
         Instant(lib, 30001);
         return true;
       }},
      {"account removal",
       [](host::Library& lib) {
         uint32_t account = HOST_FUNCTION(lib, add_account)();
         HOST_FUNCTION(lib, set_access_token_for_account)(account, "stale");
         HOST_FUNCTION(lib, add_instant_event_for_account)(account, 30001, nullptr, 0);
         return HOST_FUNCTION(lib, remove_account)(account);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogServiceOptions options;
    options.replies = "401";
    Received received = RunAgainstService(options, c.refused_final_export);
    const std::vector<ReceivedUpload>& uploads = received.uploads;
    ASSERT_GE(uploads.size(), 2u) << received.log;
    EXPECT_EQ(uploads[0].status, 401);
    EXPECT_EQ(uploads[0].authorization, "Bearer stale");
    EXPECT_EQ(uploads[1].authorization, std::nullopt);
    ASSERT_EQ(uploads[1].batches.size(), 2u) << received.log;
    EXPECT_THAT(Codes(uploads[1].batches[0].records), Contains(30001)) << "the refused batch goes with the retry";
    EXPECT_THAT(Codes(uploads[1].batches[1].records), ElementsAre(kRetriedWithEmptyToken));
    EXPECT_THAT(received.child.err, HasSubstr("retry with an empty access token succeeded"));
  }
}

TEST(UploadHostTest, AccountsUploadOnlyTheirOwnEventsUnderTheirOwnTokens) {
  Received received = RunAgainstService(LogServiceOptions(), [](host::Library& lib) {
    uint32_t first = HOST_FUNCTION(lib, add_account)();
    uint32_t second = HOST_FUNCTION(lib, add_account)();
    auto token = HOST_FUNCTION(lib, set_access_token_for_account);
    auto instant = HOST_FUNCTION(lib, add_instant_event_for_account);
    if (!token(first, "token-a") || !token(second, "token-b")) return false;
    Instant(lib, 30010);
    instant(first, 30011, nullptr, 0);
    instant(second, 30012, nullptr, 0);
    NewSession(lib);
    instant(first, 30021, nullptr, 0);
    if (!HOST_FUNCTION(lib, remove_account)(first)) return false;
    instant(second, 30022, nullptr, 0);
    return true;
  });
  const std::vector<ReceivedUpload>& uploads = received.uploads;
  ASSERT_GE(uploads.size(), 3u) << received.log;
  std::vector<int64_t> primary, first, second;
  for (const ReceivedUpload& upload : uploads) {
    std::vector<int64_t> codes = AllCodes(upload);
    std::vector<int64_t>& stream = !upload.authorization                       ? primary
                                   : *upload.authorization == "Bearer token-a" ? first
                                                                               : second;
    stream.insert(stream.end(), codes.begin(), codes.end());
  }
  for (int64_t code : {30011, 30012, 30021, 30022}) EXPECT_THAT(primary, Not(Contains(code)));
  EXPECT_THAT(primary, Contains(30010));
  EXPECT_THAT(first, Contains(30011));
  EXPECT_THAT(first, Contains(30021));
  for (int64_t code : {30010, 30012, 30022}) EXPECT_THAT(first, Not(Contains(code)));
  EXPECT_THAT(second, Contains(30012));
  EXPECT_THAT(second, Contains(30022));
  for (int64_t code : {30010, 30011, 30021}) EXPECT_THAT(second, Not(Contains(code)));
}

// The endpoint is one value for the whole process: a host that changes the
// environment later does not move the transports it makes afterwards.
TEST(UploadHostTest, EveryTransportPostsToTheEndpointReadAtTheFirst) {
  Received received = RunAgainstService(LogServiceOptions(), [](host::Library& lib) {
    setenv("TALLYHUB_LOG_ENDPOINT", "http://elsewhere.invalid/log?hasfast=true", 1);
    uint32_t account = HOST_FUNCTION(lib, add_account)();
    HOST_FUNCTION(lib, add_instant_event_for_account)(account, 30001, nullptr, 0);
    return HOST_FUNCTION(lib, remove_account)(account);
  });
  std::vector<int64_t> codes;
  for (const ReceivedUpload& upload : received.uploads) {
    for (int64_t code : AllCodes(upload)) codes.push_back(code);
  }
  EXPECT_THAT(codes, Contains(30001)) << received.log;
}

// A listening port whose accept queue is full: the kernel drops further
// connection attempts unanswered, as an unreachable host would.
class SilentPort {
 public:
  SilentPort() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // The first filler takes the queue's one place; waiting for it to be
    // connected makes sure that no later connection attempt gets that place.
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      pollfd connected{filler, POLLOUT, 0};
      if (&filler == &fillers_[0]) poll(&connected, 1, 5000);
    }
  }
  ~SilentPort() {
    for (int filler : fillers_) close(filler);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = -1;
};

// A refused connection fails at once; a silent port is bounded by the
// 30-second connect time-out. The children's time limits are bounds, not
// measurements.
TEST(UploadHostTest, ShutdownReturnsAgainstAServiceThatRefusesOrNeverAnswers) {
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  const int refusing = FreePort();
  ASSERT_GT(refusing, 0);
  struct Case {
    const char* name;
    int port;
    int bound_seconds;
  } cases[] = {{"refused", refusing, 20}, {"never answers", silent.port(), 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::ChildOptions options = UploadingTo(host::LogEndpointAt(c.port));
    options.timeout_seconds = c.bound_seconds;
    host::ChildResult result = RecordAndShutDown(
        [](host::Library& lib) {
          Instant(lib, 30001);
          return true;
        },
        options);
    ExpectCleanExit(result);
    EXPECT_THAT(result.err, HasSubstr("Error when exporting primary metrics queue."));
  }
}

TEST(UploadHostTest, AHostThatExitsWithoutShutdownExitsCleanly) {
  LogServiceProcess service;
  ASSERT_TRUE(service.ok());
  host::ChildResult result = RunScenario(
      [](host::Library& lib) {
        if (!Initialize(lib)) return false;
        Instant(lib, 30001);
        HOST_FUNCTION(lib, add_account)();
        NewSession(lib);
        return true;  // the export thread and every transport's workers still run
      },
      UploadingTo(service.endpoint()));
  ExpectCleanExit(result);
  EXPECT_EQ(service.Uploads().size(), 1u) << Describe(service, result);
}

TEST(UploadHostTest, EventsThatNoTransportWillUploadAreDroppedWithTheirCount) {
  struct Case {
    const char* name;
    void (*drop)(host::Library&);  // leaves the refused events with no transport
  } cases[] = {
      {"a removed account's refused flush",
       [](host::Library& lib) {
         uint32_t account = HOST_FUNCTION(lib, add_account)();
         HOST_FUNCTION(lib, add_instant_event_for_account)(account, 30001, nullptr, 0);
         HOST_FUNCTION(lib, remove_account)(account);  // 500: the events stay, the transport goes
       }},
      {"the primary transport replaced by initialize_quillet_transport",
       [](host::Library& lib) {
         Instant(lib, 30001);
         NewSession(lib);  // 500
         HOST_FUNCTION(lib, initialize_quillet_transport)(nullptr, 1518);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogServiceOptions options;
    options.replies = "500";
    Received received = RunAgainstService(options, [&c](host::Library& lib) {
      c.drop(lib);
      return true;
    });
    EXPECT_THAT(received.child.err,
                HasSubstr("] Dropped stored log events that no transport will upload any more: 1\n"));
    ASSERT_EQ(received.uploads.size(), 2u) << received.log;
    EXPECT_THAT(AllCodes(received.uploads[1]), Not(Contains(30001))) << "the dropped batch is never sent";
  }
}

TEST(UploadHostTest, TheDemoHostsBatchesReachTheServiceDecoded) {
  LogServiceProcess service;
  ASSERT_TRUE(service.ok());
  host::ChildResult result =
      host::RunProgram({std::string(HOST_TOOLS_DIR) + "/demo_host"}, UploadingTo(service.endpoint()));
  ExpectCleanExit(result);
  std::vector<ReceivedUpload> uploads = service.Uploads();
  ASSERT_EQ(uploads.size(), 2u) << Describe(service, result);
  // The removed account's batch first, then the primary stream's.
  EXPECT_THAT(AllCodes(uploads[0]), ElementsAre(30005));
  EXPECT_EQ(uploads[1].log_source, 1649);
  EXPECT_EQ(uploads[1].cookie, "\"demo-cookie\"");
  EXPECT_THAT(AllCodes(uploads[1]), Contains(1));
  EXPECT_THAT(service.Output(), HasSubstr("package_name: \"com.example.game\""));
}

}  // namespace
