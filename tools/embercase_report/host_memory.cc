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

namespace embercase_report {
namespace {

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
    if (section.sh_name < name_table.size() &&
        std::strcmp(name_table.c_str() + section.sh_name, wanted) == 0) {
      found = &section;
      break;
    }
  }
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

// The text of the process's memory map; empty when the process has ended.
// Read with read(2): a process that ends after the open fails the read with
// ESRCH, which a C++ stream would throw for.
std::string MapsText(pid_t pid) {
  std::string text;
  int fd = open(absl::StrCat("/proc/", pid, "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[kChunk];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count > 0) {
      text.append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      if (count < 0) text.clear();
      break;
    }
  }
  close(fd);
  return text;
}

// Each file mapped into the process with the address at which its offset 0
// is mapped.
std::map<std::string, uint64_t> MappedFiles(pid_t pid) {
  std::map<std::string, uint64_t> files;
  std::istringstream maps(MapsText(pid));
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

bool HostMemory::Read(uint64_t address, void* buffer, size_t size) const {
  if (size == 0) return true;
  iovec local = {buffer, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string HostMemory::ReadSome(uint64_t address, size_t size) const {
  std::string bytes;
  // Page by page from the start, so that a hole ends the copy where it is.
  while (bytes.size() < size) {
    uint64_t at = address + bytes.size();
    size_t piece = std::min(size - bytes.size(), kChunk - static_cast<size_t>(at % kChunk));
    size_t old_size = bytes.size();
    bytes.resize(old_size + piece);
    if (!Read(at, bytes.data() + old_size, piece)) {
      bytes.resize(old_size);
      break;
    }
  }
  return bytes;
}

std::string HostMemory::ReadCString(uint64_t address, size_t max_length) const {
  std::string text = ReadSome(address, max_length);
  size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

absl::StatusOr<uint64_t> FindModuleCrashInfo(const HostMemory& host) {
  for (const auto& [path, mapped_at] : MappedFiles(host.pid())) {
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
