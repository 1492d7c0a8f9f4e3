/*
 * Checks a stack walk and symbol lookup against frames of the running test program. WalkHere
 * captures its own context and steps StackWalk64 until it reports no more frames, and the first
 * test compares that count with the captured one. The second follows one address through the
 * symbol calls: refused before SymInitialize, then resolved, then resolved with little room for
 * the name.
 */
#include "platform/stack_walk.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace {

// Inlining would remove this function's own frame, and the walk would then start in the caller
// instead of here.
__attribute__((noinline)) int WalkHere(STACK_WALK_CONTEXT* context) {
  RtlCaptureContext(context);
  STACKFRAME64 frame;
  std::memset(&frame, 0, sizeof(frame));
  int frames = 0;
  while (StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame,
                     context, nullptr, SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
    if (frames == 0) {
      // The first frame is the function that captured the context.
      EXPECT_EQ(frame.AddrPC.Offset, context->Frames[0]);
    }
    ++frames;
  }
  return frames;
}

TEST(StackWalkStandInTest, WalksEveryCapturedFrameOnce) {
  STACK_WALK_CONTEXT context;
  int frames = WalkHere(&context);
  EXPECT_GE(frames, 3);
  EXPECT_EQ(frames, context.FrameCount);
  STACKFRAME64 frame;
  // WalkHere has already stepped to the end of this context, so one more step must fail.
  EXPECT_FALSE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(),
                           &frame, &context, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(StackWalk64(0x14c, GetCurrentProcess(), GetCurrentThread(), &frame, &context,
                           nullptr, nullptr, nullptr, nullptr));
}

TEST(StackWalkStandInTest, SymbolsOfExportedFunctions) {
  // The name is written past the end of the fixed structure, hence the 256 extra characters.
  auto buffer = std::make_unique<char[]>(sizeof(SYMBOL_INFO) + 256);
  auto* symbol = reinterpret_cast<PSYMBOL_INFO>(buffer.get());
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 256;
  // Three bytes into the function, so the lookup has to find the enclosing symbol and report 3 as
  // the displacement.
  auto address = reinterpret_cast<DWORD64>(&dladdr) + 3;
  DWORD64 displacement = 0;
  EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), address, &displacement, symbol))
      << "not initialised yet";
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), address, &displacement, symbol));
  EXPECT_EQ(std::string(symbol->Name, symbol->NameLen), "dladdr");
  EXPECT_EQ(displacement, 3u);
  EXPECT_NE(SymGetModuleBase64(GetCurrentProcess(), address), 0u);
  // Names longer than the room are cut.
  symbol->MaxNameLen = 3;
  ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), address, &displacement, symbol));
  // The limit of 3 includes the terminator, which leaves two letters of "dladdr".
  EXPECT_STREQ(symbol->Name, "dl");
  EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), 16, &displacement, symbol));
  EXPECT_TRUE(SymCleanup(GetCurrentProcess()));
}

}  // namespace
