#include "platform/wininet_pem_blocks_linux.h"

namespace wininet_trust {
namespace {

constexpr std::string_view kBlockBegin = "-----BEGIN ";
constexpr std::string_view kBlockEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Where the block starting at `begin` ends; `limit` is where the next block
// begins (or the text's end). A broken END line is cut at its own line break,
// so the next block's opening dashes are never taken for its closing ones.
// Each search stops at the block's limit, so a file costs one pass.
size_t BlockEnd(std::string_view text, size_t begin, size_t limit) {
  std::string_view block = text.substr(0, limit);
  size_t end_line = block.find(kBlockEnd, begin + kBlockBegin.size());
  if (end_line == std::string_view::npos) return limit;
  std::string_view line = block.substr(0, block.find_first_of("\r\n", end_line));
  size_t dashes = line.find(kDashes, end_line + kBlockEnd.size());
  return dashes == std::string_view::npos ? line.size() : dashes + kDashes.size();
}

}  // namespace

std::vector<std::string_view> SplitPemBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  for (size_t begin = text.find(kBlockBegin); begin != std::string_view::npos;) {
    size_t next = text.find(kBlockBegin, begin + kBlockBegin.size());
    size_t limit = next == std::string_view::npos ? text.size() : next;
    blocks.push_back(text.substr(begin, BlockEnd(text, begin, limit) - begin));
    begin = next;
  }
  return blocks;
}

}  // namespace wininet_trust
