// Every file that the libraries, the handler and the tools open by a name,
// given as what a name can be besides a file: a FIFO that nobody writes or
// reads, an endless device (/dev/zero), a FIFO whose reader waits for lines.
// Each run is a host process of its own under an address-space limit and a
// time bound: the call returns, the file's fallback holds, one line says
// which file and why, and the process stays small.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/crash_annotations.h"
#include "tests/host/host_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using host::FileText;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory needs the whole address space, and doubles
// what is resident.
constexpr uint64_t kAddressSpaceLimit = 0;
constexpr long kPeakResidentKib = 1024 * 1024;
#else
constexpr uint64_t kAddressSpaceLimit = uint64_t{1} << 30;
constexpr long kPeakResidentKib = 256 * 1024;
#endif

// An https endpoint where nothing listens: a session opens, and its upload
// fails at once.
constexpr char kDeadHttpsEndpoint[] = "https://127.0.0.1:1/log?hasfast=true";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// What stands where a file is expected.
enum class Stand { kFifo, kDevZero };

struct Kind {
  Stand stand;
  const char* name;
  const char* reason;  // as a read refuses it
};

const Kind kKinds[] = {
    {Stand::kFifo, "a FIFO", "Is a FIFO, not a regular file"},
    {Stand::kDevZero, "/dev/zero", "Is a character device, not a regular file"},
};

class NamedFilesHostTest : public testing::Test {
 protected:
  NamedFilesHostTest() {
    std::string pattern = (fs::temp_directory_path() / "named_files_host.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(app_data());
  }
  ~NamedFilesHostTest() override { fs::remove_all(root_); }

  fs::path app_data() const { return root_ / "appdata"; }

  // Makes `path` a FIFO, or a link to /dev/zero, with its folders.
  void Place(const fs::path& path, Stand stand) const {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    if (stand == Stand::kFifo) {
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    } else {
      fs::create_symlink("/dev/zero", path);
    }
  }
  // A path a setting can name directly: a fresh FIFO, or /dev/zero itself.
  std::string Named(Stand stand, const std::string& name) const {
    if (stand == Stand::kDevZero) return "/dev/zero";
    fs::path path = root_ / name;
    Place(path, stand);
    return path.string();
  }

  host::ChildOptions Options(std::vector<std::pair<std::string, std::string>> env) const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", app_data().string()}, {"TMPDIR", (root_ / "tmp").string()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_seconds = 60;
    options.address_space_limit = kAddressSpaceLimit;
    return options;
  }

  // The bounds every run keeps.
  static void ExpectReturnedSmall(const host::ChildResult& result) {
    EXPECT_FALSE(result.timed_out) << "the call waited: " << result.err;
    EXPECT_TRUE(result.exited) << "signal " << result.term_signal << ": " << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_LT(result.peak_resident_kib, kPeakResidentKib) << "KiB resident at the peak";
  }

  fs::path root_;
};

// The recorder's files: each setting's fallback, and the line naming it.
TEST_F(NamedFilesHostTest, TheRecordersFilesGiveTheirFallbackAtOnce) {
  for (const Kind& kind : kKinds) {
    struct Case {
      std::string name;
      std::string variable;
      std::string target;
      std::string line;  // the line that tells it
      bool through_registry;
    };
    const std::string extra = Named(kind.stand, "extra.pem");
    const std::string system = Named(kind.stand, "system.pem");
    const std::string registry = Named(kind.stand, "registry.reg");
    const std::string debug = Named(kind.stand, "debugger.txt");
    const Case cases[] = {
        {"extra CA file", "TALLYHUB_EXTRA_CA_FILE", extra,
         "Cannot read the extra CA file " + extra + " (" + kind.reason +
             "); HTTPS trusts the system's CA store only.",
         false},
        {"system CA file", "PLATFORM_SYSTEM_CA_FILE", system,
         "Cannot read the system's CA store " + system + " (" + kind.reason +
             "); HTTPS trusts no CA.",
         false},
        {"registry file", "TALLYHUB_REGISTRY_FILE", registry,
         "Cannot read the registry file " + registry + " (" + kind.reason +
             "); no registry key is found.",
         true},
        // A device takes the lines; a FIFO without a reader is refused.
        {"debugger output", "PLATFORM_DEBUG_OUTPUT", debug,
         kind.stand == Stand::kFifo ? "Cannot write the debugger output file " + debug +
                                          " (Is a FIFO without a reader); its lines are dropped."
                                    : "",
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " that is " + kind.name);
      host::ChildResult result = host::RunWithLibrary(
          TALLYHUB_LIBRARY_PATH,
          [&c](const host::Library& lib) {
            if (!c.through_registry && !HOST_FUNCTION(lib, initialize_recorder)(1518, nullptr, 0)) {
              return 1;
            }
            HOST_FUNCTION(lib, add_instant_event)(30001);
            HOST_FUNCTION(lib, shutdown_recorder)();
            return 0;
          },
          Options({{c.variable, c.target}, {"TALLYHUB_LOG_ENDPOINT", kDeadHttpsEndpoint}}));
      ExpectReturnedSmall(result);
      if (!c.line.empty()) {
        EXPECT_EQ(host::CountOccurrences(result.err, "] " + c.line + "\n"), 1) << result.err;
      } else {
        EXPECT_THAT(result.err, Not(HasSubstr(c.target))) << "nothing is refused";
      }
      if (c.through_registry) {
        EXPECT_THAT(result.err, HasSubstr("Unable to read log source value from registry: "
                                          "NOT_FOUND: Could not open registry key: 1016\n"));
        EXPECT_THAT(result.err, HasSubstr("Using default TarnwickRecorder with debug transport."));
        EXPECT_THAT(result.out, HasSubstr("30001")) << "the fallback recorder prints its batch";
      }
    }
  }
}

// The crash library's files, with a registered host and the real handler.
TEST_F(NamedFilesHostTest, TheCrashLibrarysFilesGiveTheirFallbackAtOnce) {
  // One graphics adapter without a product name, which the PCI id list names.
  const fs::path drm = root_ / "drm";
  const fs::path device = drm / "card0" / "device";
  fs::create_directories(device);
  std::ofstream(device / "vendor") << "0x10de\n";
  std::ofstream(device / "device") << "0x2206\n";
  const fs::path pci_ids = root_ / "pci.ids";
  std::ofstream(pci_ids) << "10de  NVIDIA Corporation\n\t2206  GA102 [GeForce RTX 3080]\n";
  const fs::path database = app_data() / "Vantora" / "Game" / "Faultwatch" / "Embercase";
  const fs::path stderr_file = app_data() / "Vantora" / "Game" / "err.log";

  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(app_data());
    fs::create_directories(app_data());
    const std::string listed = Named(kind.stand, "pci.ids.bad");
    const std::string handler = Named(kind.stand, "handler.exe");
    const std::string trace = Named(kind.stand, "trace.txt");
    Place(database / "settings.dat", kind.stand);
    Place(stderr_file, kind.stand);
    const std::string product_name = (device / "product_name").string();
    const std::string settings = (database / "settings.dat").string();

    // The GPU description from a PCI id list that is not a file, then from
    // a product name that is not a file (the list names the adapter).
    for (const std::string& list : {listed, pci_ids.string()}) {
      SCOPED_TRACE(list);
      bool named = list == pci_ids.string();
      if (named) {
        Place(device / "product_name", kind.stand);
      } else {
        fs::remove(device / "product_name");
      }
      host::ChildResult result = host::RunWithLibrary(
          FAULTWATCH_LIBRARY_PATH,
          [](const host::Library& lib) {
            if (!HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1")) return 1;
            HOST_FUNCTION(lib, set_gpu_description)("NVIDIA GeForce RTX 3080");
            for (const auto& [key, value] : host::Annotations(lib)) {
              printf("%s=%s\n", key.c_str(), value.c_str());
            }
            return 0;
          },
          Options({{"PLATFORM_DRM_ROOT", drm.string()}, {"PLATFORM_PCI_IDS", list}}));
      ExpectReturnedSmall(result);
      if (named) {
        EXPECT_THAT(result.err, HasSubstr("] Cannot read the adapter file " + product_name + " (" +
                                          kind.reason + "); its value is left out.\n"));
        EXPECT_THAT(result.out, HasSubstr("gpu_desc=GeForce RTX 3080\n"));
      } else {
        EXPECT_THAT(result.err, HasSubstr("] Cannot read the PCI id list " + list + " (" +
                                          kind.reason + "); adapters are not named from it.\n"));
        EXPECT_THAT(result.out, Not(HasSubstr("gpu_desc=")));
      }
      EXPECT_THAT(result.out, HasSubstr("gpu_brackwen_desc=NVIDIA GeForce RTX 3080\n"));
    }

    // settings.dat: no client id; the database's counts still read.
    host::ChildResult result = host::RunWithLibrary(
        FAULTWATCH_LIBRARY_PATH,
        [](const host::Library& lib) {
          HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
          char client_id[64] = "untouched";
          HOST_FUNCTION(lib, get_client_id)(client_id, sizeof(client_id));
          int32_t pending = -1;
          bool counted = HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
          printf("client id [%s] counted %d pending %d\n", client_id, counted, pending);
          return 0;
        },
        Options({}));
    ExpectReturnedSmall(result);
    EXPECT_THAT(result.out, HasSubstr("client id [] counted 1 pending 0\n"));
    EXPECT_THAT(result.err, HasSubstr("] CreateFile " + settings + ": " + kind.reason + "\n"));

    // The handler path of register_crash_handler: the start is refused.
    result = host::RunWithLibrary(
        FAULTWATCH_LIBRARY_PATH,
        [&handler](const host::Library& lib) {
          std::u16string path = Wide(handler);
          bool started = HOST_FUNCTION(lib, register_crash_handler)(
              u"Game", u"1", u"id", path.c_str(), nullptr, nullptr, 0, nullptr, 0);
          return started ? 1 : 0;
        },
        Options({}));
    ExpectReturnedSmall(result);
    EXPECT_THAT(result.err,
                HasSubstr("] Can't find crash handler " + handler + " (" + kind.reason + ")\n"));

    // redirect_stderr's file: a FIFO without a reader is refused, and so is a
    // link (to /dev/zero here), which the file is never followed through.
    result = host::RunWithLibrary(
        FAULTWATCH_LIBRARY_PATH,
        [](const host::Library& lib) {
          HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
          printf("redirected %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "err.log"));
          return 0;
        },
        Options({}));
    ExpectReturnedSmall(result);
    EXPECT_THAT(result.out, HasSubstr("redirected 0\n"));
    EXPECT_THAT(result.err, HasSubstr("] redirect_stderr: can't redirect to " +
                                      stderr_file.string() +
                                      (kind.stand == Stand::kFifo
                                           ? " (Is a FIFO without a reader)\n"
                                           : " (Too many levels of symbolic links)\n")));

    // The handler's trace: the handler serves, and says once why it traces
    // nothing.
    result = host::RunWithLibrary(
        FAULTWATCH_LIBRARY_PATH,
        [](const host::Library& lib) {
          return HOST_FUNCTION(lib, register_crash_handler_with_version)("Other", "1") ? 0 : 1;
        },
        Options({{"EMBERCASE_HANDLER_TRACE", trace}}));
    ExpectReturnedSmall(result);
    const std::string trace_line = "] Cannot write the trace file " + trace +
                                   " (Is a FIFO without a reader); nothing more is traced.\n";
    EXPECT_EQ(host::CountOccurrences(result.err, trace_line), kind.stand == Stand::kFifo ? 1 : 0)
        << result.err;

    // The report reader on a dump file.
    const fs::path dump = root_ / "reports" / "report.dmp";
    Place(dump, kind.stand);
    result = host::RunProgram({std::string(HOST_TOOLS_DIR) + "/embercase_report_reader", dump.string()},
                              Options({}));
    EXPECT_FALSE(result.timed_out) << result.out;
    EXPECT_TRUE(result.exited) << "signal " << result.term_signal << ": " << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, std::string("unreadable: the dump file cannot be read (") + kind.reason + ")\n");
    EXPECT_LT(result.peak_resident_kib, kPeakResidentKib);
  }
}

// A FIFO with a reader is written as a file is: the debugger output, the
// redirected standard error and the handler's trace.
TEST_F(NamedFilesHostTest, AWrittenFileThatIsAFifoWithAReaderIsStillWritten) {
  const fs::path debug = root_ / "debugger.fifo";
  const fs::path trace = root_ / "trace.fifo";
  const fs::path stderr_file = app_data() / "Vantora" / "Game" / "err.log";
  for (const fs::path& fifo : {debug, trace, stderr_file}) Place(fifo, Stand::kFifo);
  // The readers: the FIFOs hold everything written, well below their size.
  int debug_reader = open(debug.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int trace_reader = open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int stderr_reader = open(stderr_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(debug_reader >= 0 && trace_reader >= 0 && stderr_reader >= 0);
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
  };

  host::ChildResult recorder = host::RunWithLibrary(
      TALLYHUB_LIBRARY_PATH,
      [](const host::Library& lib) {
        HOST_FUNCTION(lib, add_instant_event)(30001);
        HOST_FUNCTION(lib, shutdown_recorder)();
        return 0;
      },
      Options({{"PLATFORM_DEBUG_OUTPUT", debug.string()}, {"TALLYHUB_REGISTRY_FILE", ""}}));
  ExpectReturnedSmall(recorder);
  EXPECT_THAT(drain(debug_reader),
              HasSubstr("] Accessed recorder before initialization, using registry as fallback\n"));

  host::ChildResult crash = host::RunWithLibrary(
      FAULTWATCH_LIBRARY_PATH,
      [](const host::Library& lib) {
        if (!HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1")) return 1;
        if (!HOST_FUNCTION(lib, redirect_stderr)("Game", "err.log")) return 2;
        HOST_FUNCTION(lib, update_annotation)("into", "the fifo");
        return 0;
      },
      Options({{"EMBERCASE_HANDLER_TRACE", trace.string()}}));
  ExpectReturnedSmall(crash);
  EXPECT_THAT(drain(stderr_reader), HasSubstr("] update_annotation: into = the fifo\n"));
  EXPECT_THAT(drain(trace_reader), HasSubstr("\nregistered "));
}

// A passphrase block before the good CA, with the host's standard input a pipe
// holding data, against a TLS server on 127.0.0.1: the upload is trusted, the
// input stays unread, and no prompt is written.
TEST_F(NamedFilesHostTest, APassphraseBlockNeverPromptsAndTheGoodCaIsTrusted) {
  loopback::TestCertificates server_ca;
  loopback::TestCertificates other_ca;
  ASSERT_TRUE(server_ca.ok() && other_ca.ok()) << "openssl could not make the test certificates";
  const fs::path extra = root_ / "extra.pem";
  std::ofstream(extra) << "-----BEGIN CERTIFICATE-----\n"
                          "Proc-Type: 4,ENCRYPTED\n"
                          "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
                          "\n"
                          "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYwMDExMjIzMzQ0NTU2Njc3\n"
                          "-----END CERTIFICATE-----\n"
                       << FileText(server_ca.ca_file());
  loopback::LoopbackServer server(loopback::Respond([](const loopback::ReceivedRequest&) {
                                    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                                  }),
                                  server_ca.cert_file(), server_ca.key_file());
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string host_input = "the host's own input\n";
  ASSERT_EQ(write(input[1], host_input.data(), host_input.size()),
            static_cast<ssize_t>(host_input.size()));
  host::ChildOptions options = Options(
      {{"TALLYHUB_LOG_ENDPOINT",
        "https://127.0.0.1:" + std::to_string(server.port()) + "/log?hasfast=true"},
       {"TALLYHUB_EXTRA_CA_FILE", extra.string()},
       {"PLATFORM_SYSTEM_CA_FILE", other_ca.ca_file()}});
  options.stdin_fd = input[0];
  host::ChildResult result = host::RunProgram({std::string(HOST_TOOLS_DIR) + "/demo_host"}, options);
  close(input[1]);
  const std::string left = test_support::ReadToEnd(input[0]).value_or("");
  close(input[0]);

  ExpectReturnedSmall(result);
  EXPECT_EQ(left, host_input) << "the host's standard input is untouched";
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("pass phrase")));
  EXPECT_THAT(result.err, HasSubstr("] Skipping PEM block 1 of the extra CA file " + extra.string() +
                                    ": not a certificate.\n"));
  std::vector<loopback::ReceivedRequest> requests = server.requests();
  ASSERT_FALSE(requests.empty()) << result.err;
  EXPECT_EQ(requests[0].request_line, "POST /log?hasfast=true HTTP/1.1");
}

}  // namespace
