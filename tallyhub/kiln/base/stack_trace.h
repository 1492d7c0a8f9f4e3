// The calling thread's stack as frame addresses with their symbols, for the
// dump that follows a fatal log line.
#ifndef TALLYHUB_KILN_BASE_STACK_TRACE_H_
#define TALLYHUB_KILN_BASE_STACK_TRACE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kiln::base {

struct KilnStackTrace {
  // At most this many frames are walked; the first is the capture itself.
  static constexpr int kMaxFrames = 62;

  // Walks the calling thread's stack (initialising the symbol engine once).
  void Capture();
  // Looks up each frame's symbol name and displacement.
  void ResolveSymbols();
  // One line per frame after the first:
  //   "#NN pc <16 hex digits> <frame text> (<name>+<displacement>)"
  // with the parenthesis only when the name is known.
  std::string Format() const;

  std::vector<uint64_t> addresses;
  std::vector<std::string> symbols;
  std::vector<uint64_t> displacements;
  std::vector<std::string> frame_texts;  // Always empty.
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_STACK_TRACE_H_
