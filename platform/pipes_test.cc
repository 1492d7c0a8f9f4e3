#include "platform/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/private_folder.h"
#include "platform/threading.h"
#include "platform/utf16_linux.h"

namespace {

// The tag separates the tests of one run and the process id separates runs at the same time: tag
// "peer" in process 4242 gives \\.\pipe\pipes_test_peer_4242.
std::u16string UniquePipeName(const char* tag) {
  return platform_internal::Utf8ToUtf16(std::string("\\\\.\\pipe\\pipes_test_") + tag + "_" +
                                        std::to_string(getpid()));
}

// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while a live server holds the name. Message
// mode keeps request boundaries, so the single ReadFile in ServeOne gets one whole request.
HANDLE CreateServer(const std::u16string& name, DWORD instances = 2) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, 512,
                          512, 0, nullptr);
}

// OPEN_EXISTING means a client never brings a pipe into being, so an unserved name has to fail.
HANDLE OpenClient(const std::u16string& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// Answers one request with its bytes reversed, after passing `handle` to the
// client when one is given.
void ServeOne(HANDLE server, HANDLE handle) {
  DWORD pid = 0;
  HANDLE connection = AcceptNamedPipeClient(server, &pid);
  // A failed ASSERT returns from ServeOne only, not from the test, so the serving thread still
  // ends and can be joined.
  ASSERT_NE(connection, INVALID_HANDLE_VALUE);
  // The client is opened by another thread of this process, so the peer's id is our own.
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  char request[64];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(connection, request, sizeof(request), &got, nullptr)) << GetLastError();
  std::string reply(request, got);
  if (handle != nullptr) {
    DWORD value = 0;
    ASSERT_TRUE(DuplicateHandleToPipeClient(connection, handle, &value));
    // The handle's number in the client overwrites the first four bytes of the echoed request, so
    // a request sent with a handle must hold at least four bytes; "ping" is exactly four.
    memcpy(reply.data(), &value, sizeof(value));
  } else {
    reply.assign(reply.rbegin(), reply.rend());
  }
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(connection, reply.data(), static_cast<DWORD>(reply.size()), &written,
                        nullptr));
  // Ends this connection only. The server handle stays open, so ServeOne can run again on it for a
  // second client.
  CloseHandle(connection);
}

TEST(PipesStandInTest, TransactsOneMessageEachWay) {
  std::u16string name = UniquePipeName("transact");
  HANDLE server = CreateServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The name is taken while the server lives.
  EXPECT_EQ(CreateServer(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Accepting needs its own thread because TransactNamedPipe below waits for the reply.
  std::thread serving([&] { ServeOne(server, nullptr); });
  HANDLE client = OpenClient(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // On Windows a client handle starts in byte-read mode and must be switched before a transaction.
  // The later clients here transact without the switch.
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
  char reply[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(TransactNamedPipe(client, const_cast<char*>("abcd"), 4, reply, sizeof(reply), &got,
                                nullptr));
  EXPECT_EQ(std::string(reply, got), "dcba");
  serving.join();
  CloseHandle(client);
  // A reply longer than the room for it.
  std::thread long_reply([&] { ServeOne(server, nullptr); });
  client = OpenClient(name);
  // The reply "hgfedcba" has eight bytes and the room is four: the call fails, yet `got` still
  // reports the four bytes delivered.
  EXPECT_FALSE(TransactNamedPipe(client, const_cast<char*>("abcdefgh"), 8, reply, 4, &got,
                                 nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(got, 4u);
  long_reply.join();
  CloseHandle(client);
  std::string path = platform_internal::PipeSocketPath(name.c_str());
  // Works through the server handle, so it has to come before that handle is closed.
  EXPECT_TRUE(RemoveNamedPipeFile(server));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  CloseHandle(server);
}

TEST(PipesStandInTest, PassesAHandleAheadOfTheReply) {
  std::u16string name = UniquePipeName("handle");
  HANDLE server = CreateServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Auto-reset and initially unsignalled: one successful wait consumes the signal, which the last
  // check relies on.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread serving([&] { ServeOne(server, event); });
  HANDLE client = OpenClient(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  uint32_t value = 0;
  DWORD got = 0;
  ASSERT_TRUE(TransactNamedPipe(client, const_cast<char*>("ping"), 4, &value, sizeof(value), &got,
                                nullptr));
  serving.join();
  HANDLE received = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
  EXPECT_NE(received, event);
  // One object behind both handles: a signal on one is seen on the other.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(received, 1000), WAIT_OBJECT_0);
  // The wait on `received` already reset the event, so waiting on the original times out. Two
  // separate events would not behave this way.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(received);
  CloseHandle(event);
  CloseHandle(client);
  RemoveNamedPipeFile(server);
  CloseHandle(server);
}

TEST(PipesStandInTest, ClientErrors) {
  // Names that are not plain pipe names, and a pipe nobody serves.
  for (const char16_t* name :
       {u"\\\\.\\pipe\\", u"\\\\.\\pipe\\a\\b", u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\a/..",
        u"\\\\.\\pipe\\x..y", u"\\\\.\\pipe\\nobody_serves_this_pipe"}) {
    EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
    // A malformed name and an unserved one give the same error, so a caller cannot tell them apart
    // by it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
        << platform_internal::PipeSocketPath(name);
  }
  // A socket file left by a server that is gone refuses: not found, and a new
  // server takes the name over.
  std::u16string name = UniquePipeName("stale");
  HANDLE server = CreateServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);
  EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  server = CreateServer(name, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Nobody takes the waiting clients: once the queue is full the pipe is busy.
  std::vector<HANDLE> waiting;
  // Eight is only a bound that keeps the loop finite; the size check below proves that an open
  // failed before it was reached.
  for (int i = 0; i < 8; ++i) {
    HANDLE client = OpenClient(name);
    if (client == INVALID_HANDLE_VALUE) break;
    waiting.push_back(client);
  }
  // The loop breaks straight after the failed open, so the last error is still that open's.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_LT(waiting.size(), 8u);
  // Succeeds while the waiting clients are still queued, so TRUE does not promise that the next
  // open will find room.
  EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER));
  for (HANDLE client : waiting) CloseHandle(client);
  RemoveNamedPipeFile(server);
  // The server handle is still open here; losing the name is enough to make the pipe not found.
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(server);
}

// The lock file beside a socket file (the stand-in's naming).
std::string LockFileOf(const std::string& socket_path) {
  size_t slash = socket_path.rfind('/');
  return socket_path.substr(0, slash + 1) + "LOCK." + socket_path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A server that ended without removing its name leaves its socket file; the
// next server of the user removes it, from any network namespace, and leaves
// a live server's file alone without connecting to it. The files are made
// old, as the socket file of a server killed long ago is.
TEST(PipesStandInTest, AbandonedSocketFilesAreRemovedByTheNextServerInAnyNamespace) {
  std::u16string gone = UniquePipeName("gone");
  std::u16string live = UniquePipeName("live");
  HANDLE live_server = CreateServer(live);
  ASSERT_NE(live_server, INVALID_HANDLE_VALUE);
  CloseHandle(CreateServer(gone));
  std::string gone_path = platform_internal::PipeSocketPath(gone.c_str());
  std::string live_path = platform_internal::PipeSocketPath(live.c_str());
  ASSERT_TRUE(Exists(gone_path) && Exists(live_path));
  timespec long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const std::string& path : {gone_path, live_path}) {
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The next server, in a network namespace of its own where it can be had
  // (there /proc/net/unix lists none of the sockets above), else in this one.
  std::u16string next = UniquePipeName("next");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    char isolated = unshare(CLONE_NEWNET) == 0 ? 'n' : 's';
    HANDLE server = CreateServer(next);
    if (server == INVALID_HANDLE_VALUE) _exit(1);
    RemoveNamedPipeFile(server);
    _exit(write(ready[1], &isolated, 1) == 1 ? 0 : 2);
  }
  close(ready[1]);
  char isolated = 0;
  ASSERT_EQ(read(ready[0], &isolated, 1), 1);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Exists(gone_path));
  EXPECT_FALSE(Exists(LockFileOf(gone_path)));
  EXPECT_TRUE(Exists(live_path)) << "removed from a " << (isolated == 'n' ? "new" : "shared")
                                 << " network namespace";
  pollfd pending = {FdFromHandle(live_server), POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the live server was handed a client";
  HANDLE client = OpenClient(live);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  EXPECT_TRUE(RemoveNamedPipeFile(live_server));
  EXPECT_FALSE(Exists(LockFileOf(live_path)));
  EXPECT_FALSE(RemoveNamedPipeFileByName(live.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(live_server);
  if (isolated != 'n') GTEST_SKIP() << "no network namespace of its own: checked in this one";
}

// Every new server clears abandoned names; servers made at the same moment,
// each under a name of its own, never mistake one another's for a name in
// use, nor remove another's file.
TEST(PipesStandInTest, ServersMadeAtOnceEachGetTheirName) {
  constexpr int kThreads = 16;
  constexpr int kServersEach = 200;
  std::atomic<int> refused{0};
  std::atomic<int> unreachable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kServersEach; ++i) {
        std::u16string name =
            UniquePipeName(("at_once_" + std::to_string(t) + "_" + std::to_string(i)).c_str());
        HANDLE server = CreateServer(name);
        if (server == INVALID_HANDLE_VALUE) {
          ++refused;
          continue;
        }
        HANDLE client = OpenClient(name);
        if (client == INVALID_HANDLE_VALUE) ++unreachable;
        CloseHandle(client);
        // Half end as a killed server does, leaving their files to the others.
        if (i % 2 == 0) RemoveNamedPipeFile(server);
        CloseHandle(server);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(unreachable.load(), 0);
  // The files the last ones left go with the next server.
  HANDLE last = CreateServer(UniquePipeName("after_at_once"));
  RemoveNamedPipeFile(last);
  CloseHandle(last);
}

TEST(PipesStandInTest, LongNamesFitASocketPath) {
  std::u16string name = u"\\\\.\\pipe\\" + std::u16string(200, u'x');
  std::string path = platform_internal::PipeSocketPath(name.c_str());
  // sun_path holds 108 bytes on Linux, which leaves 107 for the path and one for the terminating
  // null.
  EXPECT_LE(path.size(), 107u);
  EXPECT_EQ(path, platform_internal::PipeSocketPath(name.c_str()));
  // The names differ only in a 201st character, so merely cutting a long name short would make
  // them collide.
  EXPECT_NE(path, platform_internal::PipeSocketPath((name + u"y").c_str()));
  // Windows pipe names ignore case.
  EXPECT_EQ(platform_internal::PipeSocketPath(u"\\\\.\\PIPE\\Embercase_1_AB"),
            platform_internal::PipeSocketPath(u"\\\\.\\pipe\\embercase_1_ab"));
}

TEST(PipesStandInTest, OnlyAPrivateFolderOfTheUserHoldsPipes) {
  // A folder of its own: the pipes' folder is shared by every process of
  // this user, and must not be loosened even for a moment.
  char pattern[] = "/tmp/pipes_test_folder.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  std::string made = root + "/made";
  EXPECT_FALSE(platform_internal::PrivateFolder(made, /*create=*/false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // With nothing masked, the 0700 checked below must come from PrivateFolder itself and not from
  // the caller's umask. The mask belongs to the whole process, so it is restored at once.
  mode_t old_mask = umask(0);
  EXPECT_TRUE(platform_internal::PrivateFolder(made, /*create=*/true));
  umask(old_mask);
  struct stat status;
  ASSERT_EQ(stat(made.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  std::string open_folder = root + "/open";
  std::string link = root + "/link";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
  // The umask can narrow the mode given to mkdir: under 077 the folder would come out as 0700 and
  // count as private.
  ASSERT_EQ(chmod(open_folder.c_str(), 0755), 0);
  // The target is an acceptable folder, so a refusal can only be due to the link itself.
  ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
  for (const std::string& folder : {open_folder, link}) {
    EXPECT_FALSE(platform_internal::PrivateFolder(folder, /*create=*/true)) << folder;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << folder;
  }
  if (geteuid() == 0) {
    // The mode stays 0700 and root could still use the folder, so only the owner check can refuse
    // it. Changing the owner needs root.
    ASSERT_EQ(chown(made.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform_internal::PrivateFolder(made, /*create=*/false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  unlink(link.c_str());
  rmdir(made.c_str());
  rmdir(open_folder.c_str());
  rmdir(root.c_str());
}

// A process that acts as another user (effective uid 65534) but still finds
// this user's files (file-system uid kept): what the peer checks alone stop.
bool BecomeOtherUserKeepingFiles() {
  // The order matters: changing the effective uid moves the file-system uid along with it, so the
  // latter is set back afterwards. The real and saved uids stay 0, which permits that.
  return setresuid(0, 65534, 0) == 0 && setfsuid(0) >= 0;
}

TEST(PipesStandInTest, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  std::u16string name = UniquePipeName("peer");
  HANDLE server = CreateServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string path = platform_internal::PipeSocketPath(name.c_str());
  // A client of another user is turned away by the server.
  pid_t child = fork();
  if (child == 0) {
    // The child leaves through _exit, so none of the test program's exit handlers run twice, and
    // its exit code tells which step failed.
    if (!BecomeOtherUserKeepingFiles()) _exit(2);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    // The kernel completes the connection from the listen queue before the server accepts, so a
    // refusal shows only at recv.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
    // The server may have closed the connection already; without MSG_NOSIGNAL a SIGPIPE would then
    // kill the child instead of letting it report.
    send(fd, "ping", 4, MSG_NOSIGNAL);
    char reply[4];
    _exit(recv(fd, reply, sizeof(reply), 0) <= 0 ? 0 : 4);
  }
  DWORD pid = 0;
  EXPECT_EQ(AcceptNamedPipeClient(server, &pid), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RemoveNamedPipeFile(server);
  CloseHandle(server);
  // A server of another user is turned away by the client.
  std::u16string other = UniquePipeName("other_server");
  std::string other_path = platform_internal::PipeSocketPath(other.c_str());
  // Two pipes put the processes in order: `ready` says the child is listening, `done` lets it
  // leave. Without the first, the client could run too early and get ERROR_FILE_NOT_FOUND.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  child = fork();
  if (child == 0) {
    if (!BecomeOtherUserKeepingFiles()) _exit(2);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, other_path.c_str());
    // The socket file is created under the file-system uid, so it belongs to root like a genuine
    // one; only the peer's credentials show the other user.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
      _exit(3);
    }
    ssize_t ignored = write(ready[1], "r", 1);
    (void)ignored;
    char word;
    // Keeps the listener alive until the parent has tried to connect.
    ignored = read(done[0], &word, 1);
    unlink(other_path.c_str());
    _exit(0);
  }
  char word;
  ASSERT_EQ(read(ready[0], &word, 1), 1);
  EXPECT_EQ(OpenClient(other), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(write(done[1], "d", 1), 1);
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
