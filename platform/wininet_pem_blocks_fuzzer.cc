// Feeds arbitrary bytes to the PEM block splitter of the extra CA file and
// checks where its blocks begin and end: every BEGIN marker starts exactly
// one block, no block reaches into the next, and a block's END line is its
// last line.
#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "platform/wininet_pem_blocks_linux.h"

namespace {

constexpr std::string_view kBlockBegin = "-----BEGIN ";
constexpr std::string_view kBlockEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

size_t OffsetIn(std::string_view text, std::string_view part) {
  return static_cast<size_t>(part.data() - text.data());
}

void RequireEndLineIsLast(std::string_view block) {
  size_t end_line = block.find(kBlockEnd, kBlockBegin.size());
  if (end_line == std::string_view::npos) return;
  std::string_view rest = block.substr(end_line);
  Require(rest.find_first_of("\r\n") == std::string_view::npos);
  // The first closing dashes after the marker close the block.
  size_t dashes = rest.find(kDashes, kBlockEnd.size());
  Require(dashes == std::string_view::npos || dashes + kDashes.size() == rest.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> blocks = wininet_trust::SplitPemBlocks(text);

  std::vector<size_t> begins;
  for (size_t at = text.find(kBlockBegin); at != std::string_view::npos;
       at = text.find(kBlockBegin, at + 1)) {
    begins.push_back(at);
  }
  Require(blocks.size() == begins.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string_view block = blocks[i];
    size_t begin = OffsetIn(text, block);
    size_t limit = i + 1 < begins.size() ? begins[i + 1] : text.size();
    Require(begin == begins[i]);
    Require(begin + block.size() <= limit);
    Require(block.substr(0, kBlockBegin.size()) == kBlockBegin);
    Require(block.find(kBlockBegin, 1) == std::string_view::npos);
    // A block never closed runs up to the next one.
    if (block.find(kBlockEnd, kBlockBegin.size()) == std::string_view::npos) {
      Require(begin + block.size() == limit);
    }
    RequireEndLineIsLast(block);
  }
  return 0;
}
