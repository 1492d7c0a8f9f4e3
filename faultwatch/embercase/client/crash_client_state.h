// The crash client's process-wide state, shared by every client object and by
// the crash paths: what a start or an attach sets up and a crash or a dump
// without crash uses. The handler reads some of it in this process's memory
// (the exception informations, the debug critical section, the WER block), so
// it lives at fixed addresses for the process's life.
//
// Written by a start or attach on the calling thread and read by crash paths
// on any thread, without a lock: every field a crash path reads is atomic or
// is stored before the start state turns to kServing.
//
// The state belongs to the process whose start or attach set it up. A
// process forked from that one (without exec) inherits a copy of all of it,
// events and handler handle included, that still serves the parent: until the
// child starts or attaches itself, its crash paths and dumps leave it alone.
// A child made by fork() knows it is one from the library's fork handler
// (NoteForkInChild), whatever its process id; one made by a raw clone system
// call, which runs no fork handlers, is told apart from the owner as another
// process (platform/process_instance.h).
#ifndef EMBERCASE_CLIENT_CRASH_CLIENT_STATE_H_
#define EMBERCASE_CLIENT_CRASH_CLIENT_STATE_H_

#include <atomic>
#include <cstdint>

#include "embercase/client/module_crash_info.h"
#include "embercase/client/wer_module.h"
#include "platform/process_instance.h"
#include "platform/threading.h"
#include "platform/win_base.h"

namespace embercase {

enum StartState : intptr_t {
  kStartPending = 0,  // no start or attach has finished (also during a start)
  kServing = 1,       // a handler serves this process
  kStartFailed = 2,   // the last start failed
  // Set up by another process, the one this process was forked or cloned
  // from: never stored, only answered by StartStateForCrashPath.
  kInherited = 3,
};

struct CrashClientState {
  // INVALID_HANDLE_VALUE until a start or attach sets it.
  std::atomic<HANDLE> crash_event{INVALID_HANDLE_VALUE};
  // Also holds the dump request and dump-completed events.
  WerClientBlock wer_block;
  ExceptionHandoff crash_exception_information = {};
  ExceptionHandoff dump_exception_information = {};
  // Initialised with debug information by a start or attach; the handler
  // gets its address; this library never enters it.
  CRITICAL_SECTION debug_critical_section = {};
  // Serialises dumps without a crash: made once per process, by its first
  // start or attach (ClaimStateForThisProcess), and never replaced there, so
  // a dump holding it keeps a valid lock. A forked child makes its own: the
  // copy it inherits may be held by a thread of the parent.
  std::atomic<CRITICAL_SECTION*> dump_lock{nullptr};
  // The id of the process whose start or attach set this state up; 0 until
  // one has. Stored last, after the rest of its instance, by
  // ClaimStateForThisProcess.
  std::atomic<DWORD> owner_process{0};
  std::atomic<ProcessInstance::Mark> owner_mark{ProcessInstance::Mark::kNone};
  std::atomic<uint64_t> owner_mark_value{0};
  std::atomic<intptr_t> start_state{kStartPending};
  // The thread running a start, 0 when none is: a crash on that thread
  // cannot wait for the start it interrupted.
  std::atomic<DWORD> starting_thread{0};
  // Threads that entered the crash path.
  std::atomic<int64_t> crash_counter{0};
  // The handler process of the last start or attach (null until one
  // reached it), so that a crash or a dump stops waiting once it is gone.
  std::atomic<HANDLE> handler_process{nullptr};
  // Threads inside HandlerProcessEnded, each of which may hold the handle it
  // loaded: a replaced handle is closed only once none is.
  std::atomic<int> handler_process_readers{0};
};

// The one state of this process.
CrashClientState& ClientState();

// The dump events, read from the WER block (load the start state first).
HANDLE DumpRequestEvent();
HANDLE DumpDoneEvent();

// Marks this process as a forked child: what the state holds, from now on
// until the child claims it, is its parent's. Called by the library's fork
// handler in every child, before fork() returns there; takes no lock, makes
// nothing.
void NoteForkInChild();

// Whether the state was set up by another process than this one (the one it
// was forked or cloned from): nothing of it is this process's to use. Takes no
// lock and allocates nothing (a few system calls once the owner's id is this
// process's), so a crash path may ask.
bool StateIsInherited();

// Makes the state this process's own; a start calls it first, an attach once
// its registration is taken. In a process that inherited the state it first
// drops what was the parent's: the three events (left open, never signalled
// from here) go back to none, the start state to pending, and the starting
// thread, the crash counter, the handler readers and the in-dump flag, left
// by the parent's threads, to none. A process's first claim also makes its
// dump lock (freeing, not destroying, the copy a child inherited). Nothing
// for a process that owns the state already. Call from one thread at a time,
// as starts and attaches are.
void ClaimStateForThisProcess();

// The start state as a crash path on the calling thread should take it: a
// start interrupted on its own thread counts as failed, and a state this
// process inherited is kInherited.
StartState StartStateForCrashPath();

// Whether the handler process known from the last start or attach has ended
// (false while none is known). Safe on a crashing thread.
bool HandlerProcessEnded();

// Takes `process_id` as the handler serving this process: lets it read this
// process's memory and keeps a handle of it for HandlerProcessEnded, closing
// the handle of the handler it replaces once no crash path can be reading it
// (left open if one still is after a second). A refused permission is
// logged; a handler already gone is left unwatched (the one before stays).
void AdoptHandlerProcess(DWORD process_id);

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_CRASH_CLIENT_STATE_H_
