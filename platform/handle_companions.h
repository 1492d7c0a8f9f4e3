// Descriptors that live and die with a handle: a pipe server's lock file,
// which says that the server is alive to every process that can reach its
// socket file, whatever namespace it runs in.
//
// A companion is owned by the table once attached: CloseHandle of its handle
// closes it, and a child started with the handle in its handle list
// (process.h) receives it too, at the same number, so the child keeps what
// the companion stands for as long as it holds the handle. Companions are
// inherited without a handle list exactly when the handle is.
//
// The table is a fixed array of atomic slots: no lock, no allocation, so it
// is safe after a fork and in a signal handler.
#ifndef PLATFORM_HANDLE_COMPANIONS_H_
#define PLATFORM_HANDLE_COMPANIONS_H_

#include <vector>

#include "platform/win_base.h"

namespace platform_internal {

// Ties descriptor `companion` to `handle`. False when the table is full: the
// caller keeps the descriptor (and what it stands for) itself.
bool AttachCompanion(HANDLE handle, int companion);

// Appends the companions of descriptor `fd` to `companions`.
void AppendCompanions(int fd, std::vector<int>* companions);

// Closes and forgets the companions of `handle`; CloseHandle calls it.
void CloseCompanions(HANDLE handle);

}  // namespace platform_internal

#endif  // PLATFORM_HANDLE_COMPANIONS_H_
