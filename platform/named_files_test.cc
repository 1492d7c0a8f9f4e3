/*
 * Tests the named-file calls against real files of several kinds, which the fixture makes in a
 * fresh temporary folder for each test. Cases that would hang if a call waited or read without end
 * run inside test_support::RunBounded, which gives back one string to compare with the expected
 * outcome. The line tests collect what the callback receives, and the FIFO test needs a second
 * thread as the reader.
 */
#include "platform/named_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "tests/support/bounded_child.h"

namespace {

namespace fs = std::filesystem;

// Joins code and message, as in "NOT_FOUND: No such file or directory", so that one comparison
// checks both.
std::string Describe(const absl::Status& status) {
  return status.ok() ? "OK"
                     : std::string(absl::StatusCodeToString(status.code())) + ": " +
                           std::string(status.message());
}

class NamedFilesTest : public testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a constructor cannot hold the return that ASSERT
  // expands to.
  NamedFilesTest() {
    std::string pattern = (fs::temp_directory_path() / "named_files.XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so dir_ can be set only afterwards.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Holds the three ways a line can end: "\n", "\r\n" and the end of the file. Several tests
    // rely on these exact bytes.
    std::ofstream(Path("small")) << "one\ntwo\r\nthree";
    // 5000 bytes lie just over the bound of 4096 that the tests pass.
    std::ofstream(Path("large")) << std::string(5000, 'x');
    EXPECT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(Path("small"), dir_ / "link");
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = Path("socket");
    // Copying at most one byte less than the array leaves the last zero of the cleared address as
    // the terminator.
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // bind is what creates the socket file; nothing needs to listen for an open of it to fail.
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~NamedFilesTest() override {
    close(socket_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  int socket_ = -1;
};

// Reading: only a regular file within its bound, and nothing waits.
TEST_F(NamedFilesTest, ReadsOnlyARegularFileWithinItsBound) {
  // Each outcome is the file's text after "OK: " or the status as Describe writes it, so a refusal
  // for the wrong reason fails too.
  const struct {
    const char* name;
    std::string path;
    std::string outcome;
  } kCases[] = {
      {"regular", Path("small"), "OK: one\ntwo\r\nthree"},
      {"link to a regular file", Path("link"), "OK: one\ntwo\r\nthree"},
      {"over the bound", Path("large"),
       "OUT_OF_RANGE: File too large: 5000 bytes, more than 4096"},
      {"missing", Path("missing"), "NOT_FOUND: No such file or directory"},
      {"folder", Path("folder"), "FAILED_PRECONDITION: Is a directory"},
      {"FIFO without a writer", Path("fifo"), "FAILED_PRECONDITION: Is a FIFO, not a regular file"},
      {"endless device", "/dev/zero",
       "FAILED_PRECONDITION: Is a character device, not a regular file"},
      {"socket", Path("socket"), "FAILED_PRECONDITION: Is a socket, not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A regression here would block on the FIFO or read /dev/zero up to the bound, so each case
    // runs under the limit.
    std::string outcome = test_support::RunBounded([&] {
      absl::StatusOr<std::string> text = named_files::ReadRegularFile(c.path, 4096);
      return text.ok() ? "OK: " + *text : Describe(text.status());
    });
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(NamedFilesTest, AFinalLinkCanBeRefused) {
  absl::StatusOr<named_files::OpenFile> file =
      named_files::OpenRegularFile(Path("link"), 4096, named_files::FinalLink::kRefuse);
  // ELOOP has no status code of its own, hence UNKNOWN; the text is what tells the reason.
  EXPECT_EQ(Describe(file.status()), "UNKNOWN: Too many levels of symbolic links");
  // The same option on the file itself succeeds, so the refusal above is due to the link alone.
  EXPECT_TRUE(
      named_files::OpenRegularFile(Path("small"), 4096, named_files::FinalLink::kRefuse).ok());
}

TEST_F(NamedFilesTest, LinesArriveOneAtATimeWithoutTheirLineBreaks) {
  std::vector<std::string> lines;
  // "three" has no line break after it, so it arrives through Finish rather than Feed.
  absl::Status status =
      named_files::ReadRegularFileLines(Path("small"), 16, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_THAT(lines, testing::ElementsAre("one", "two", "three"));

  // A line over the bound ends the read with nothing of it handed on.
  lines.clear();
  // The middle line has 100 bytes against a bound of 64. "after" is there to show that the split
  // does not pick up again behind a line it refused.
  std::ofstream(Path("long")) << "short\n" << std::string(100, 'y') << "\nafter\n";
  status = named_files::ReadRegularFileLines(Path("long"), 64, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  EXPECT_EQ(Describe(status), "OUT_OF_RANGE: A line is longer than 64 bytes");
  EXPECT_THAT(lines, testing::ElementsAre("short"));

  // The callback stops the read.
  lines.clear();
  // Returning false is a normal end, so the status stays OK, and Finish must not hand on "three".
  status = named_files::ReadRegularFileLines(Path("small"), 16, [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  EXPECT_TRUE(status.ok());
  EXPECT_THAT(lines, testing::ElementsAre("one"));
}

TEST_F(NamedFilesTest, LinesSplitAcrossPiecesAndAnEmptyLineStays) {
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  named_files::LineSplitter splitter(8);
  // The breaks fall inside a line and between "\r" and "\n". "ab" and "c\r" wait as "abc\r"; the
  // third piece completes "abc", then gives an empty line and keeps "de"; "f" makes it "def",
  // which only Finish hands on.
  for (std::string_view piece : {"ab", "c\r", "\n\nde", "f"})
    EXPECT_TRUE(splitter.Feed(piece, keep));
  EXPECT_TRUE(splitter.Finish(keep).ok());
  EXPECT_THAT(lines, testing::ElementsAre("abc", "", "def"));
}

// Appending: what can take lines does, the rest is refused at once.
TEST_F(NamedFilesTest, AppendsToWhatCanTakeLinesAndRefusesTheRest) {
  // Two cases leave traces that the checks after the loop read: "new.log" is created and "small"
  // grows by one line.
  const struct {
    const char* name;
    std::string path;
    std::string outcome;
  } kCases[] = {
      {"new file", Path("new.log"), "OK"},
      {"existing file", Path("small"), "OK"},
      {"character device", "/dev/null", "OK"},
      {"FIFO without a reader", Path("fifo"), "FAILED_PRECONDITION: Is a FIFO without a reader"},
      {"socket", Path("socket"), "FAILED_PRECONDITION: Is a socket, not a regular file"},
      {"folder", Path("folder"), "FAILED_PRECONDITION: Is a directory"},
      {"missing folder", Path("none/new.log"), "NOT_FOUND: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string outcome = test_support::RunBounded([&] {
      absl::StatusOr<named_files::OpenFile> file = named_files::OpenForAppending(c.path, 0600);
      if (!file.ok()) return Describe(file.status());
      // Writing proves that the descriptor really takes data, not just that the open succeeded.
      return write(file->fd(), "line\n", 5) == 5 ? std::string("OK") : std::string("write failed");
    });
    EXPECT_EQ(outcome, c.outcome);
  }
  // Mode 0600 has no group or other bits, so a usual umask takes nothing from it.
  EXPECT_EQ(fs::status(Path("new.log")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(Path("small"));
  // "three" had no line break, so the new text joins it as "threeline". This shows that the old
  // content was kept and the write went to the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\r\nthreeline\n");
}

TEST_F(NamedFilesTest, AFifoWithAReaderIsWrittenAndBlocksNoLonger) {
  std::string received;
  std::thread reader([&] {
    int fd = open(Path("fifo").c_str(), O_RDONLY);
    char buffer[64];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) received.append(buffer, got);
    close(fd);
  });
  // The reader's open waits for a writer, so the writer retries until the
  // reader is there; each attempt returns at once.
  absl::StatusOr<named_files::OpenFile> file = absl::UnknownError("not tried");
  // 2000 attempts with 5 ms between them give the reader about ten seconds to appear.
  for (int attempt = 0; attempt < 2000 && !file.ok(); ++attempt) {
    file = named_files::OpenForAppending(Path("fifo"), 0600);
    if (!file.ok()) usleep(5000);
  }
  ASSERT_TRUE(file.ok()) << file.status();
  int flags = fcntl(file->fd(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "the descriptor blocks as usual once open";
  EXPECT_EQ(write(file->fd(), "through\n", 8), 8);
  // Replacing the value destroys the OpenFile and closes the write end. Only then does the
  // reader's read return 0, so the join below would hang without this.
  file = absl::UnknownError("closed");
  reader.join();
  EXPECT_EQ(received, "through\n");
}

// CreateFileW opens a FIFO without waiting, and the check tells it from a file.
TEST_F(NamedFilesTest, HandlesOfCreateFileWAreChecked) {
  std::string outcome = test_support::RunBounded([&] {
    std::string result;
    for (const std::string& path : {Path("small"), Path("large"), Path("fifo")}) {
      // Widens byte by byte, which gives correct UTF-16 only for an ASCII path.
      std::u16string wide(path.begin(), path.end());
      HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE)
        return "CreateFileW failed: " + std::to_string(GetLastError());
      // The check leaves the handle open, so it is closed here in each round.
      result += Describe(named_files::CheckRegularFile(file, 4096)) + "\n";
      CloseHandle(file);
    }
    const std::string fifo_path = Path("fifo");
    std::u16string fifo(fifo_path.begin(), fifo_path.end());
    // Write access alone needs a reader at the other end, unlike the read and write access asked
    // for above.
    HANDLE writer = CreateFileW(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The error number is read straight after the open, before another call can change it; 0 would
    // mean that the open succeeded.
    result += "write end without a reader: " +
              std::to_string(writer == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    return result;
  });
  EXPECT_EQ(outcome,
            "OK\n"
            "OUT_OF_RANGE: File too large: 5000 bytes, more than 4096\n"
            "FAILED_PRECONDITION: Is a FIFO, not a regular file\n"
            "write end without a reader: " +
                std::to_string(ERROR_PIPE_NOT_CONNECTED));
}

}  // namespace
