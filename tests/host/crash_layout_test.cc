// The structures the crash handler reads out of a host's memory, read the way
// the handler reads them: from a second process, which finds the library's
// "EMBCinfo" section through the host's /proc/<pid>/maps, the library file's
// section headers and the load bias, then follows the addresses in it with
// process_vm_readv.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_process.h"
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;


// The section's address in the file's own numbering, from its section
// headers; 0 when there is none.
struct SectionInfo {
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t flags = 0;
  uint32_t type = 0;
  uint64_t first_load_address = 0;  // p_vaddr - p_offset of the first PT_LOAD
};

SectionInfo FindSection(const std::string& file, const std::string& name) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SectionInfo info;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return info;
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof(header));
  auto section = [&](size_t index) {
    Elf64_Shdr shdr;
    memcpy(&shdr, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof(shdr));
    return shdr;
  };
  Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr shdr = section(i);
    if (name == bytes.c_str() + names.sh_offset + shdr.sh_name) {
      info.address = shdr.sh_addr;
      info.size = shdr.sh_size;
      info.flags = shdr.sh_flags;
      info.type = shdr.sh_type;
    }
  }
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr phdr;
    memcpy(&phdr, bytes.data() + header.e_phoff + i * header.e_phentsize, sizeof(phdr));
    if (phdr.p_type == PT_LOAD) {
      info.first_load_address = phdr.p_vaddr - phdr.p_offset;
      break;
    }
  }
  return info;
}

// Where the library's file starts in the process: its mapping at offset 0.
uint64_t LibraryBase(pid_t pid, const std::string& library) {
  std::istringstream maps(
      test_support::ReadProcFile("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  std::string line;
  std::string real = fs::canonical(library).string();
  while (std::getline(maps, line)) {
    uint64_t start = 0, end = 0, offset = 0;
    char perms[8], device[16];
    unsigned long inode = 0;
    char path[4096] = "";
    if (sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %4095s", &start, &end, perms, &offset,
               device, &inode, path) == 7 &&
        offset == 0 && (real == path || library == path)) {
      return start;
    }
  }
  return 0;
}

std::string ReadRemote(pid_t pid, uint64_t address, size_t size) {
  std::string bytes(size, '\0');
  iovec local = {bytes.data(), size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(size) ? bytes : std::string();
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string RemoteCString(pid_t pid, uint64_t address) {
  std::string text = ReadRemote(pid, address, 64);
  return text.substr(0, text.find('\0'));
}

// What the reader saw at each stage of the host.
struct Observations {
  SectionInfo section;
  uint64_t record_address = 0;
  std::string before;    // the record before any annotation or range
  std::string after;     // the record once they are set
  std::string replaced;  // the record after a second register call
  std::string bag;
  std::string dictionary_entry;  // the first dictionary entry
  std::vector<std::string> chain;  // name=value (size, type) of each listed annotation
  bool chain_ends_at_tail = false;
  uint64_t range_base = 0;
  uint64_t range_size = 0;
};

// One line from the host, or "" when none comes within ten seconds.
std::string ReadLineFromHost(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1 || read(fd, &c, 1) != 1) return std::string();
    if (c == '\n') return line;
    line += c;
  }
}

void ReadFromSecondProcess(pid_t pid, int from_host, int to_host, Observations* seen) {
  auto go_on = [&] { (void)!write(to_host, "g", 1); };
  if (ReadLineFromHost(from_host) != "registered") return;
  seen->section = FindSection(FAULTWATCH_LIBRARY_PATH, "EMBCinfo");
  uint64_t base = LibraryBase(pid, FAULTWATCH_LIBRARY_PATH);
  seen->record_address = base - seen->section.first_load_address + seen->section.address;
  seen->before = ReadRemote(pid, seen->record_address, 56);
  go_on();

  std::string line = ReadLineFromHost(from_host);
  if (sscanf(line.c_str(), "range %lx %lx", &seen->range_base, &seen->range_size) != 2) return;
  seen->after = ReadRemote(pid, seen->record_address, 56);
  seen->bag = ReadRemote(pid, At<uint64_t>(seen->after, 24), 1024);
  seen->dictionary_entry = ReadRemote(pid, At<uint64_t>(seen->after, 32), 512);
  uint64_t chain = At<uint64_t>(seen->after, 48);
  std::string list = ReadRemote(pid, chain, 72);
  uint64_t tail = At<uint64_t>(list, 0);
  uint64_t record = At<uint64_t>(list, 8);  // the head's link
  for (int i = 0; i < 8 && record != 0 && record != tail; ++i) {
    std::string annotation = ReadRemote(pid, record, 32);
    uint32_t size = At<uint32_t>(annotation, 24);
    seen->chain.push_back(RemoteCString(pid, At<uint64_t>(annotation, 8)) + "=" +
                          ReadRemote(pid, At<uint64_t>(annotation, 16), size) + " (" +
                          std::to_string(size) + ", " +
                          std::to_string(At<uint16_t>(annotation, 28)) + ")");
    record = At<uint64_t>(annotation, 0);
  }
  seen->chain_ends_at_tail = record == tail && tail == chain + 40;
  go_on();

  if (ReadLineFromHost(from_host) != "replaced") return;
  seen->replaced = ReadRemote(pid, seen->record_address, 56);
  go_on();
}

// The host: registers, sets annotations and a range, registers again, and
// tells the reader after each step, waiting for it before the next.
int RunHost(int to_reader, int from_reader) {
  char go = 0;
  auto say = [&](const std::string& line) {
    std::string text = line + "\n";
    return write(to_reader, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           read(from_reader, &go, 1) == 1;
  };
  host::Library lib(FAULTWATCH_LIBRARY_PATH);
  HOST_FUNCTION(lib, register_crash_handler_with_version)("Layout", "1");
  if (!say("registered")) return 1;
  static char watched[96];
  HOST_FUNCTION(lib, update_annotation)("key", "value");
  HOST_FUNCTION(lib, update_stack_traces)("trace");
  HOST_FUNCTION(lib, update_annotation)("panic_message", "boom");
  HOST_FUNCTION(lib, add_memory_range)(watched, sizeof(watched));
  char range[64];
  snprintf(range, sizeof(range), "range %lx %zx", reinterpret_cast<unsigned long>(watched),
           sizeof(watched));
  if (!say(range)) return 1;
  HOST_FUNCTION(lib, register_crash_handler_with_version)("Layout", "2");
  return say("replaced") ? 0 : 1;
}

TEST(CrashLayoutTest, TheHandlerFindsAndWalksTheStructuresFromAnotherProcess) {
  int to_reader[2], to_host[2];
  ASSERT_EQ(pipe2(to_reader, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(to_host, O_CLOEXEC), 0);
  std::string pattern = (fs::temp_directory_path() / "crash_layout.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);

  // The reader is this process, the host's parent, as the handler is the
  // process that may read the host's memory.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    setenv("LOCALAPPDATA", pattern.c_str(), 1);
    _exit(RunHost(to_reader[1], to_host[0]));
  }
  close(to_reader[1]);
  close(to_host[0]);
  Observations seen;
  ReadFromSecondProcess(pid, to_reader[0], to_host[1], &seen);
  close(to_reader[0]);
  close(to_host[1]);
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 1000) kill(pid, SIGKILL);  // ten seconds
    usleep(10000);
  }
  fs::remove_all(pattern);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;

  EXPECT_EQ(seen.section.size, 56u) << "the record is the whole section";
  EXPECT_EQ(seen.section.type, static_cast<uint32_t>(SHT_PROGBITS));
  EXPECT_EQ(seen.section.flags & (SHF_ALLOC | SHF_WRITE), static_cast<uint64_t>(SHF_ALLOC | SHF_WRITE));
  ASSERT_EQ(seen.before.size(), 56u) << "the record could not be read from the host";
  EXPECT_EQ(seen.before.substr(0, 4), "CbmE") << "the signature EmbC, most significant byte first";
  EXPECT_EQ(At<uint32_t>(seen.before, 4), 56u);
  EXPECT_EQ(At<uint32_t>(seen.before, 8), 1u);
  EXPECT_EQ(seen.before.substr(12), std::string(44, '\0'))
      << "nothing is pointed at before an annotation or range is set";

  ASSERT_EQ(seen.after.size(), 56u);
  EXPECT_EQ(seen.after.substr(12, 12), std::string(12, '\0'));
  EXPECT_EQ(At<uint64_t>(seen.after, 40), 0u);
  EXPECT_EQ(At<uint64_t>(seen.bag, 0), seen.range_base);
  EXPECT_EQ(At<uint64_t>(seen.bag, 8), seen.range_size);
  EXPECT_EQ(seen.bag.substr(16), std::string(1024 - 16, '\0'));
  EXPECT_EQ(seen.dictionary_entry.substr(0, 4), std::string("key\0", 4));
  EXPECT_EQ(seen.dictionary_entry.substr(256, 6), std::string("value\0", 6));
  EXPECT_THAT(seen.chain, testing::ElementsAre("panic_message=boom (4, 1)",
                                               "exception_info=trace (5, 1)"));
  EXPECT_TRUE(seen.chain_ends_at_tail);

  ASSERT_EQ(seen.replaced.size(), 56u);
  EXPECT_EQ(At<uint64_t>(seen.replaced, 24), 0u) << "no pointer into the destroyed object";
  EXPECT_EQ(At<uint64_t>(seen.replaced, 32), 0u);
  EXPECT_EQ(At<uint64_t>(seen.replaced, 48), At<uint64_t>(seen.after, 48))
      << "the annotation list lives on";
}

}  // namespace
