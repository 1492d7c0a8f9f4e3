// Splitting a PEM file into its blocks, so that each can be parsed by itself
// and a broken one costs only itself.
#ifndef PLATFORM_WININET_PEM_BLOCKS_LINUX_H_
#define PLATFORM_WININET_PEM_BLOCKS_LINUX_H_

#include <string_view>
#include <vector>

namespace wininet_trust {

// The PEM blocks of `text`, in order, as views into it. Every "-----BEGIN "
// in the text starts a block. A block ends after the closing dashes of its
// first "-----END " line; when that line has none, at the line's end; and
// when the block has no END line before the next BEGIN, or none at all, just
// before the next BEGIN or at the end of the text. So no block ever holds
// another's BEGIN line, and text between blocks belongs to none.
std::vector<std::string_view> SplitPemBlocks(std::string_view text);

}  // namespace wininet_trust

#endif  // PLATFORM_WININET_PEM_BLOCKS_LINUX_H_
