#include "tools/embercase_report/host_memory.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "embercase/client/module_crash_info.h"
#include "platform/process_threads_linux.h"

namespace embercase_report {
namespace {

// Pieces read by ReadSome end at multiples of this size, so one unreadable page costs none of the
// bytes before it.
constexpr size_t kChunk = 4096;

// An open file, closed when it goes.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // A short read counts as a failure, and so does a file that could not be opened, so callers need
  // no separate check after construction.
  bool ReadAt(uint64_t offset, void* buffer, size_t size) const {
    return fd_ >= 0 && pread(fd_, buffer, size, static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(size);
  }

 private:
  int fd_;
};

// The section's address in the file's own addresses, and where the file's
// first loaded byte lies in those addresses.
struct SectionPlace {
  uint64_t section_address = 0;
  uint64_t first_load_address = 0;
};

bool FindSection(const std::string& path, const char* wanted, SectionPlace* place) {
  ElfFile file(path);
  Elf64_Ehdr header;
  // The tables are read below straight into arrays of Elf64_Shdr and Elf64_Phdr, so the entry
  // sizes in the file must equal the struct sizes. The index check keeps sections[e_shstrndx] in
  // bounds and also refuses a file with no section headers.
  if (!file.ReadAt(0, &header, sizeof(header)) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!file.ReadAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return false;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  std::string name_table(names.sh_size, '\0');
  if (!file.ReadAt(names.sh_offset, name_table.data(), name_table.size())) return false;
  const Elf64_Shdr* found = nullptr;
  for (const Elf64_Shdr& section : sections) {
    // The offset is checked before use, and the NUL that std::string keeps after its last byte
    // stops strcmp even if the table itself does not end in one.
    if (section.sh_name < name_table.size() &&
        std::strcmp(name_table.c_str() + section.sh_name, wanted) == 0) {
      found = &section;
      break;
    }
  }
  // A section with address 0 is not loaded into memory, so it has no place in the process to read
  // from.
  if (found == nullptr || found->sh_addr == 0) return false;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!file.ReadAt(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
    return false;
  }
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    // The first loaded segment starts the mapping at file offset 0.
    place->first_load_address = segment.p_vaddr - segment.p_offset;
    place->section_address = found->sh_addr;
    return header.e_type == ET_DYN || header.e_type == ET_EXEC;
  }
  return false;
}

// The whole of a /proc file from its start, read with pread so that the same
// descriptor serves again; false with errno set when it cannot be read.
bool ReadWhole(int fd, std::string* text) {
  text->clear();
  char buffer[kChunk];
  for (;;) {
    ssize_t count = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text->size()));
    if (count > 0) {
      text->append(buffer, static_cast<size_t>(count));
    } else if (count == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

std::string TaskFile(pid_t pid, pid_t thread, const char* name) {
  return absl::StrCat("/proc/", pid, "/task/", thread, "/", name);
}

std::string Failure(const std::string& path, int error) {
  return absl::StrCat(path, ": ", std::strerror(error));
}

// Each file mapped into the process with the address at which its offset 0
// is mapped.
std::map<std::string, uint64_t> MappedFiles(const std::string& maps_text) {
  std::map<std::string, uint64_t> files;
  std::istringstream maps(maps_text);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty() || path[0] != '/' || std::stoull(offset, nullptr, 16) != 0) continue;
    uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    auto [it, inserted] = files.emplace(path, start);
    if (!inserted && start < it->second) it->second = start;
  }
  return files;
}

}  // namespace

HostMemory::HostMemory(pid_t pid) : pid_(pid) {
  // The main thread comes first while it runs: descriptors taken through it
  // serve until the whole process has ended. An ended thread shows an empty
  // memory map; its memory file reads nothing.
  std::vector<pid_t> threads = platform_internal::LiveThreadsOf(pid);
  std::string problem = Failure(absl::StrCat("/proc/", pid, "/task"), errno);
  for (pid_t thread : threads) {
    std::string maps_path = TaskFile(pid, thread, "maps");
    int maps = open(maps_path.c_str(), O_RDONLY | O_CLOEXEC);
    char first;
    if (maps < 0 || pread(maps, &first, 1, 0) != 1) {
      problem = Failure(maps_path, maps < 0 ? errno : ESRCH);
      if (maps >= 0) close(maps);
      continue;
    }
    maps_fd_ = maps;
    std::string memory_path = TaskFile(pid, thread, "mem");
    memory_fd_ = open(memory_path.c_str(), O_RDONLY | O_CLOEXEC);
    problem = memory_fd_ < 0 ? Failure(memory_path, errno) : std::string();
    break;
  }
  access_problem_ = std::move(problem);
}

HostMemory::~HostMemory() {
  if (memory_fd_ >= 0) close(memory_fd_);
  if (maps_fd_ >= 0) close(maps_fd_);
}

ssize_t HostMemory::ReadThroughThreads(uint64_t address, void* buffer, size_t size) const {
  iovec local = {buffer, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  ssize_t count = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  if (count >= 0 || errno != ESRCH) return count;
  // The main thread has ended: a thread that runs on names the memory.
  return platform_internal::OnAnotherLiveThread(pid_, [&](pid_t thread) -> long {
    return process_vm_readv(thread, &local, 1, &remote, 1, 0);
  });
}

bool HostMemory::Read(uint64_t address, void* buffer, size_t size) const {
  if (size == 0) return true;
  size_t done = 0;
  while (done < size) {
    ssize_t count;
    if (memory_fd_ >= 0) {
      count = pread(memory_fd_, static_cast<char*>(buffer) + done, size - done,
                    static_cast<off_t>(address + done));
      // The memory file ends its read at the first page that is not there.
      if (count == 0) errno = EFAULT;
    } else {
      count = ReadThroughThreads(address + done, static_cast<char*>(buffer) + done, size - done);
    }
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      last_error_ = errno == EIO ? EFAULT : errno;
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

absl::StatusOr<std::string> HostMemory::MapsText() const {
  std::string text;
  if (maps_fd_ >= 0 && ReadWhole(maps_fd_, &text) && !text.empty()) return text;
  // The thread the map was taken through has ended: another that runs.
  std::vector<pid_t> threads = platform_internal::LiveThreadsOf(pid_);
  std::string problem = Failure(absl::StrCat("/proc/", pid_, "/task"), errno);
  for (pid_t thread : threads) {
    std::string path = TaskFile(pid_, thread, "maps");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && ReadWhole(fd, &text);
    problem = Failure(path, fd < 0 || !read ? errno : ESRCH);
    if (fd >= 0) close(fd);
    if (read && !text.empty()) return text;
  }
  return absl::NotFoundError(problem);
}

size_t HostMemory::CopySome(uint64_t address, void* buffer, size_t size) const {
  if (Read(address, buffer, size)) return size;
  size_t copied = 0;
  // Page by page from the start, so that a hole ends the copy where it is.
  while (copied < size) {
    uint64_t at = address + copied;
    size_t piece = std::min(size - copied, kChunk - static_cast<size_t>(at % kChunk));
    if (!Read(at, static_cast<char*>(buffer) + copied, piece)) break;
    copied += piece;
  }
  return copied;
}

std::string HostMemory::ReadSome(uint64_t address, size_t size) const {
  std::string bytes(size, '\0');
  bytes.resize(CopySome(address, bytes.data(), size));
  return bytes;
}

std::string HostMemory::ReadCString(uint64_t address, size_t max_length) const {
  std::string text = ReadSome(address, max_length);
  size_t end = text.find('\0');
  // Without a NUL among the bytes read, the text is returned as far as it was read.
  if (end != std::string::npos) text.resize(end);
  return text;
}

absl::StatusOr<uint64_t> FindModuleCrashInfo(const HostMemory& host) {
  absl::StatusOr<std::string> maps = host.MapsText();
  if (!maps.ok()) {
    return absl::NotFoundError(absl::StrCat("no crash information record in process ", host.pid(),
                                            ": its memory map cannot be read (",
                                            maps.status().message(), ")"));
  }
  for (const auto& [path, mapped_at] : MappedFiles(*maps)) {
    SectionPlace place;
    if (!FindSection(path, embercase::kModuleCrashInfoSection, &place)) continue;
    uint64_t address = mapped_at - place.first_load_address + place.section_address;
    embercase::ModuleCrashInfo info;
    if (host.ReadValue(address, &info) && info.signature == embercase::ModuleCrashInfo::kSignature &&
        info.size == sizeof(info) && info.version == embercase::ModuleCrashInfo::kVersion) {
      return address;
    }
  }
  return absl::NotFoundError(
      absl::StrCat("no crash information record in process ", host.pid()));
}

}  // namespace embercase_report
