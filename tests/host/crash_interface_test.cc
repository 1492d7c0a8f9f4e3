// The crash library as a host process sees it: libfaultwatch.so loaded with
// dlopen in a fresh child, driven through its C functions, its log lines read
// from standard error and its data folder from the files really written.
//
// A register call starts the real handler program beside the library; it
// ends by itself with the host. Starting and attaching themselves are tested
// in crash_handler_start_test.cc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "tests/host/crash_annotations.h"
#include "tests/host/host_process.h"
#include "tests/support/other_users.h"
#include "tests/support/thread_count.h"

namespace {

namespace fs = std::filesystem;
using host::FileText;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a scratch tree of its own, so what a host wrote can be checked as files once it
// has ended. A host is a separate process: variables set inside a body do not come back to the
// test, so bodies print what they saw and the checks read result.out and result.err.
class CrashInterfaceTest : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so root_ can only be taken from the string afterwards. The
  // checks are EXPECT, since the ASSERT macros return from the function and cannot be used in a
  // constructor.
  CrashInterfaceTest() {
    std::string pattern = (fs::temp_directory_path() / "crash_interface.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The data folder exists before any host runs, but the "tmp" folder that Run names in TMPDIR
    // does not; a test that wants it makes it itself.
    fs::create_directories(app_data());
  }
  ~CrashInterfaceTest() override { fs::remove_all(root_); }

  fs::path app_data() const { return root_ / "appdata"; }
  // The folder the library should use for a product: "Game" gives <root_>/appdata/Vantora/Game.
  // The tests build their expected paths from this, so the fixed "Vantora" level has to match the
  // library's.
  fs::path product_folder(const std::string& product) const {
    return app_data() / "Vantora" / product;
  }

  // Runs `body` in a host that has the library loaded already. TMPDIR points into the scratch tree
  // as well, so a fall back to the temporary folder would stay within what the destructor removes.
  host::ChildResult Run(const std::function<int(const host::Library&)>& body) const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", app_data().string()}, {"TMPDIR", (root_ / "tmp").string()}};
    return host::RunWithLibrary(FAULTWATCH_LIBRARY_PATH, body, options);
  }

  fs::path root_;
};

// Loads the library inside the body rather than through Run, because the threads have to be
// counted before the load as well as after it.
TEST_F(CrashInterfaceTest, BeforeRegistrationEveryCallIsRefusedAndNothingIsWritten) {
  host::ChildOptions options;
  options.env = {{"LOCALAPPDATA", app_data().string()}};
  host::ChildResult calls = host::RunInChild([&] {
    int threads_before = test_support::ThreadCount();
    host::Library lib(FAULTWATCH_LIBRARY_PATH);
    printf("threads: %d -> %d\n", threads_before, test_support::ThreadCount());
    char buffer[16];
    // The filler tells "not written" from "written as empty": a length of 0 must leave the x in
    // place, without even a terminator, while the full length must put a terminator in the first
    // byte, which prints as [].
    memset(buffer, 'x', sizeof(buffer));
    HOST_FUNCTION(lib, get_ipc_pipe_name)(nullptr, 10);
    HOST_FUNCTION(lib, get_client_id)(buffer, 0);
    printf("untouched: %c\n", buffer[0]);
    HOST_FUNCTION(lib, get_ipc_pipe_name)(buffer, sizeof(buffer));
    printf("pipe: [%s]\n", buffer);
    memset(buffer, 'x', sizeof(buffer));
    HOST_FUNCTION(lib, get_client_id)(buffer, sizeof(buffer));
    printf("client id: [%s]\n", buffer);
    // This call takes no length, so the caller must always bring 261 bytes: 260 characters and the
    // terminator.
    char pipename[261];
    HOST_FUNCTION(lib, get_ipc_pipename)(pipename);
    printf("pipename: [%s]\n", pipename);
    HOST_FUNCTION(lib, update_annotation)("k", "v");
    HOST_FUNCTION(lib, update_stack_traces)("trace");
    HOST_FUNCTION(lib, set_gpu_description)("gpu");
    HOST_FUNCTION(lib, send_simulated_crash_report)();
    // A refused dump_status must leave the caller's count alone, so the 7 has to survive; the two
    // null counts must be accepted.
    int32_t pending = 7;
    bool dumped = HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
    printf("register_wer_module: %d\n", HOST_FUNCTION(lib, register_wer_module)("/x.so"));
    // As arguments of one printf the two calls may run in either order. Both are refused before
    // registration, so the output is the same either way.
    printf("add: %d remove: %d\n", HOST_FUNCTION(lib, add_memory_range)(buffer, 4),
           HOST_FUNCTION(lib, remove_memory_range)(buffer, 4));
    printf("dump_status: %d pending=%d\n", dumped, pending);
    // The starting value is a non-null pointer that is never followed, so the "(nil)" printed
    // below can only come from the library: with one of the two outputs null it returns 0 and
    // clears the other.
    char** keys = reinterpret_cast<char**>(1);
    char** values = reinterpret_cast<char**>(1);
    uint32_t none = HOST_FUNCTION(lib, get_annotations)(&keys, nullptr);
    printf("one null: %u keys=%p\n", none, static_cast<void*>(keys));
    // With both outputs given, even an empty list comes back as two allocated arrays, and the
    // caller has to free them.
    uint32_t count = HOST_FUNCTION(lib, get_annotations)(&keys, &values);
    printf("annotations: %u arrays=%d\n", count, keys != nullptr && values != nullptr);
    free(keys);
    free(values);
    return 0;
  }, options);
  ASSERT_TRUE(calls.exited) << calls.err;
  EXPECT_EQ(calls.exit_code, 0);
  EXPECT_EQ(calls.err, "") << "nothing is written before the first register or attach call";
  EXPECT_THAT(calls.out, HasSubstr("untouched: x\n"));
  EXPECT_THAT(calls.out, HasSubstr("pipe: []\nclient id: []\npipename: []\n"));
  EXPECT_THAT(calls.out, HasSubstr("register_wer_module: 0\nadd: 0 remove: 0\n"));
  EXPECT_THAT(calls.out, HasSubstr("dump_status: 0 pending=7\n"));
  EXPECT_THAT(calls.out, HasSubstr("one null: 0 keys=(nil)\n"));
  EXPECT_THAT(calls.out, HasSubstr("annotations: 0 arrays=1\n"));
  int before = 0, after = 0;
  // sscanf matches from the start of the output, so the thread line must stay the first thing the
  // host prints.
  ASSERT_EQ(sscanf(calls.out.c_str(), "threads: %d -> %d", &before, &after), 2) << calls.out;
  EXPECT_EQ(before, after) << "loading starts no thread";
  EXPECT_TRUE(fs::is_empty(app_data())) << "no folder is made before registration";
}

// Three registrations run in one host: a first one, the same one again, and one with empty names.
// The annotations are listed last, so they show the state the third call left.
TEST_F(CrashInterfaceTest, RegisterMakesTheFolderTreeAndTheDatabase) {
  host::ChildResult result = Run([](const host::Library& lib) {
    printf("started: %d\n", HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0"));
    printf("again: %d\n", HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0"));
    // The counts start at -1, so the zeros in the output prove that dump_status wrote them.
    int32_t counts[3] = {-1, -1, -1};
    bool dumped = HOST_FUNCTION(lib, dump_status)(&counts[0], &counts[1], &counts[2]);
    printf("dump_status: %d %d %d %d\n", dumped, counts[0], counts[1], counts[2]);
    printf("null counts: %d\n", HOST_FUNCTION(lib, dump_status)(nullptr, nullptr, nullptr));
    char id[64];
    HOST_FUNCTION(lib, get_client_id)(id, sizeof(id));
    printf("client id: %s\n", id);
    // Ten bytes hold the first nine characters of the id and the terminator, which is why nine are
    // compared. The log line names both sizes: 37 needed (36 characters and the terminator), 10
    // given.
    char short_id[10];
    HOST_FUNCTION(lib, get_client_id)(short_id, sizeof(short_id));
    printf("short id: %s same=%d\n", short_id, strncmp(id, short_id, 9) == 0);
    // An empty product is not refused: its data goes to the folder "Unknown", checked below, and
    // the empty version is listed as "debug".
    printf("empty product: %d\n", HOST_FUNCTION(lib, register_crash_handler_with_version)("", ""));
    for (const auto& [key, value] : host::Annotations(lib)) {
      printf("annotation %s=%s\n", key.c_str(), value.c_str());
    }
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  const fs::path database = product_folder("Game") / "Faultwatch" / "Embercase";
  EXPECT_TRUE(fs::is_directory(database / "reports"));
  EXPECT_TRUE(fs::is_directory(database / "attachments"));
  EXPECT_TRUE(fs::is_directory(product_folder("Unknown") / "Faultwatch" / "Embercase"));
  std::string settings = FileText(database / "settings.dat");
  // Stops the test here on a wrong size, since the next check indexes into the text.
  ASSERT_EQ(settings.size(), 40u);
  EXPECT_EQ(settings[8] & 1, 1) << "a start switches uploads on";

  EXPECT_THAT(result.out, HasSubstr("started: 1\nagain: 1\n"));
  EXPECT_THAT(result.out, HasSubstr("dump_status: 1 0 0 0\nnull counts: 1\n"));
  // The id differs from host to host, so it is cut out of the output: 11 is the length of "client
  // id: " and 36 that of the id. Later checks compare the short id and the log line with it.
  std::string id = result.out.substr(result.out.find("client id: ") + 11, 36);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_THAT(result.out, HasSubstr("short id: " + id.substr(0, 9) + " same=1\n"));
  EXPECT_THAT(result.out, HasSubstr("empty product: 1\n"));
  EXPECT_THAT(result.out, HasSubstr("annotation ver=debug\n")) << "an empty version is debug";
  EXPECT_THAT(result.out, HasSubstr("annotation prod=Tarnwick\n"));

  // The handler is looked for beside the library, never in the working folder.
  fs::path handler = fs::path(FAULTWATCH_LIBRARY_PATH).parent_path() / "embercase_handler.exe";
  // The line is required only where no handler file sits beside the library, so the test holds in
  // both layouts. The checks around it apply either way.
  if (!fs::exists(handler)) {
    EXPECT_THAT(result.err, HasSubstr("] Can't find crash handler " + handler.string() + "\n"));
  }
  EXPECT_THAT(result.err, Not(HasSubstr("Can't find crash handler embercase_handler.exe")));
  EXPECT_THAT(result.err, Not(HasSubstr("Failed to start crash handler process.")));
  EXPECT_THAT(result.err, HasSubstr("] InitCrashHandler Created instance\n"));
  EXPECT_EQ(host::CountOccurrences(
                result.err,
                "WARNING process_setup.cc:"),
            2);
  // Comes from the register calls after the first, which find the instance that one created. They
  // still return 1.
  EXPECT_THAT(result.err, HasSubstr("] InitCrashHandler: Crash handler already initialized, will "
                                    "reinitialize.\n"));
  EXPECT_THAT(result.err, HasSubstr("] Truncating string: bufsize expected=37 got=10\n"));
  EXPECT_THAT(result.err, HasSubstr("] get_client_id guid is: " + id + "\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("Error creating directory")))
      << "an existing folder is accepted quietly";
  EXPECT_THAT(result.err, HasSubstr("] *** Pending reports\n"));
}

// Each refused call must return 0, log its reason and leave nothing on disk. The folder checks at
// the end cover the places where the bad names would have led.
TEST_F(CrashInterfaceTest, NamesThatWouldLeaveTheDataFolderAreRefused) {
  host::ChildResult result = Run([](const host::Library& lib) {
    // Taken from appdata/Vantora, "../../escaped" would climb two levels and land in root_ /
    // "escaped", outside the data folder.
    printf("register: %d\n",
           HOST_FUNCTION(lib, register_crash_handler_with_version)("../../escaped", "1"));
    // Here the file name is fine and the product is the bad part: appdata/Vantora/.. is appdata
    // itself, so x.log would appear there.
    printf("redirect product: %d\n", HOST_FUNCTION(lib, redirect_stderr)("..", "x.log"));
    printf("redirect file: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "../x.log"));
    printf("redirect null: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Null", nullptr));
    // One valid key with a null value, to show that the entries are checked and not only the array
    // pointers.
    const char16_t* keys[] = {u"k"};
    const char16_t* values[] = {nullptr};
    printf("null path: %d\n", HOST_FUNCTION(lib, register_crash_handler)(
                                  u"P", u"1", u"id", nullptr, nullptr, nullptr, 0, nullptr, 0));
    printf("null value: %d\n", HOST_FUNCTION(lib, register_crash_handler)(
                                   u"P", u"1", u"id", u"/h", keys, values, 1, nullptr, 0));
    // A null attachment array is refused here because the count says 2; the calls above pass a
    // null array with a count of 0.
    printf("null attachments: %d\n", HOST_FUNCTION(lib, register_crash_handler)(
                                         u"P", u"1", u"id", u"/h", nullptr, nullptr, 0, nullptr, 2));
    printf("null wer path: %d\n", HOST_FUNCTION(lib, register_wer_module)(nullptr));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out,
            "register: 0\nredirect product: 0\nredirect file: 0\nredirect null: 0\n"
            "null path: 0\nnull value: 0\nnull attachments: 0\nnull wer path: 0\n");
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  EXPECT_FALSE(fs::exists(app_data() / "escaped"));
  EXPECT_FALSE(fs::exists(app_data() / "x.log"));
  // "Null" and "P" are valid product names, so the absence of their folders shows that the other
  // arguments are checked before a folder is made.
  EXPECT_FALSE(fs::exists(product_folder("Null")));
  EXPECT_FALSE(fs::exists(product_folder("P")));
  EXPECT_THAT(result.err, HasSubstr("] LocalAppDataPath: refusing product name ../../escaped\n"));
  EXPECT_THAT(result.err, HasSubstr("] Could not open embercase settings\n"));
  EXPECT_THAT(result.err, HasSubstr("] redirect_stderr: refusing file name ../x.log\n"));
  EXPECT_THAT(result.err, HasSubstr("] register_crash_handler: null handler path\n"));
  // One line comes from the null value and one from the null attachment array with a count of 2;
  // both cases share the same message.
  EXPECT_EQ(host::CountOccurrences(
                result.err,
                "] register_crash_handler: null entry in the key, value or attachment array\n"),
            2);
  EXPECT_THAT(result.err, HasSubstr("] register_wer_module: Invalid dll path\n"));
}

// Every variable that places the data folder, unset unless a case sets it.
std::vector<std::pair<std::string, std::string>> DataFolderEnvironment(
    std::vector<std::pair<std::string, std::string>> set) {
  // The case's pairs are appended after these, so a variable such as TMPDIR can be in the list
  // twice, and the case's value has to be the one applied last. Putting them in front would undo
  // each case's setting.
  std::vector<std::pair<std::string, std::string>> env = {
      {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}, {"XDG_RUNTIME_DIR", ""},
      {"TMPDIR", ""}};
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Logged when the data folder ends up in the runtime or the temporary folder. The test below
// checks both that it appears then and that it stays away otherwise.
const char kFallbackLine[] =
    "] LocalAppDataPath: can't get %LocalAppData% -2147024894, falling back to temp dir\n";

// Walks down the order of choice with LOCALAPPDATA out of the way: XDG_DATA_HOME if it is
// absolute, then .local/share under HOME, then the runtime folder, and last a folder of the user's
// own in the temporary folder.
TEST_F(CrashInterfaceTest, TheDataFolderFollowsTheEnvironment) {
  // The user's number is part of the name, so users who share one temporary folder each get their
  // own folder in it.
  const std::string own_temp = "platform-temp-" + std::to_string(geteuid());
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "run");
  // Mode 0700 is required for the runtime folder to be taken at all; the next test shows a folder
  // with mode 0755 being refused.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    fs::path base;  // the folder that holds Vantora
    // True when the fallback line must be logged, false when it must not be.
    bool falls_back;
  } kCases[] = {
      {"XDG_DATA_HOME",
       {{"XDG_DATA_HOME", (root_ / "xdg").string()}, {"HOME", (root_ / "home").string()}},
       root_ / "xdg", false},
      {"a relative XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", (root_ / "home").string()}},
       root_ / "home" / ".local" / "share", false},
      {"the runtime folder",
       {{"XDG_RUNTIME_DIR", (root_ / "run").string()}, {"TMPDIR", (root_ / "tmp").string()}},
       root_ / "run", true},
      {"a folder of the user's own in the temporary folder",
       {{"TMPDIR", (root_ / "tmp").string()}},
       root_ / "tmp" / own_temp, true},
  };
  for (const auto& c : kCases) {
    host::ChildOptions options;
    options.env = DataFolderEnvironment(c.env);
    host::ChildResult result = host::RunInChild(
        [] {
          host::Library lib(FAULTWATCH_LIBRARY_PATH);
          return HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1") ? 0 : 1;
        },
        options);
    ASSERT_TRUE(result.exited) << c.name << "\n" << result.err;
    EXPECT_TRUE(fs::is_directory(c.base / "Vantora" / "Game" / "Faultwatch" / "Embercase"))
        << c.name << "\n" << result.err;
    // Compares two truths, so a line logged without a fall back fails the case just as a missing
    // line does.
    EXPECT_EQ(result.err.find(kFallbackLine) != std::string::npos, c.falls_back) << c.name;
  }
  // Looks at the folder the last case made. lstat does not follow a link, and the mask 07777 takes
  // in the set-id and sticky bits as well, so the mode must be exactly 0700.
  struct stat status;
  ASSERT_EQ(lstat((root_ / "tmp" / own_temp).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "the temporary folder is made the user's alone";
}

// Each failure line names the path and says what is wrong in words; a data
// folder that cannot be had leaves the library without a database.
TEST_F(CrashInterfaceTest, AnUnusableDataFolderIsToldByPathAndReason) {
  // A plain file where a folder is expected: nothing can be created below it, not even by root.
  std::ofstream(root_ / "file") << "x";
  fs::create_directories(root_ / "open");
  // Adds up to mode 0755, the value the refusal line has to quote.
  fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  // 301 characters with the slash, past the limit of 260. The folder need not exist, since its
  // length alone rules it out.
  const std::string long_folder = "/" + std::string(300, 't');
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // The line that must tell this case's reason; the lines shared by the three cases are checked
    // in the loop.
    std::string line;
  } kCases[] = {
      {"a data folder under a file",
       {{"LOCALAPPDATA", (root_ / "file").string()}},
       "] Error creating directory " + (root_ / "file").string() +
           "/Vantora/Game: The system cannot find the path specified. (3)\n"},
      {"a runtime folder others may enter",
       {{"XDG_RUNTIME_DIR", (root_ / "open").string()}},
       "] LocalAppDataPath: refusing temp dir " + (root_ / "open").string() +
           "/: its mode is 0755, not 0700: others may enter it\n"},
      {"a temporary folder too long for its buffer",
       {{"TMPDIR", long_folder}},
       "] LocalAppDataPath: no temp dir: its path is longer than 260 characters\n"},
  };
  for (const auto& c : kCases) {
    host::ChildOptions options;
    options.env = DataFolderEnvironment(c.env);
    host::ChildResult result = host::RunInChild(
        [] {
          host::Library lib(FAULTWATCH_LIBRARY_PATH);
          // Registering and redirecting both need the data folder, so both must return 0, and the
          // host must still run on to its normal end.
          printf("register: %d\n",
                 HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1"));
          printf("redirect: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "err.txt"));
          return 0;
        },
        options);
    ASSERT_TRUE(result.exited) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, "register: 0\nredirect: 0\n") << c.name;
    EXPECT_THAT(result.err, HasSubstr(c.line)) << c.name;
    EXPECT_THAT(result.err, HasSubstr("] No crash reporting DB: the product's data folder could "
                                      "not be made\n"))
        << c.name;
    EXPECT_THAT(result.err, HasSubstr("] Could not open embercase settings\n")) << c.name;
    // With no folder there is no database path either, so no line may speak of a database at an
    // empty path, nor give a folder failure without its path.
    EXPECT_THAT(result.err, Not(HasSubstr("DB at \"\""))) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr("CreateDirectory :"))) << c.name;
  }
}

// Every entry below `folder`, with what it is (a link with its target).
std::string Tree(const fs::path& folder) {
  std::string tree;
  std::error_code error;
  // The iterator does not enter folders through symbolic links, so a planted link is listed with
  // its target and not with what lies behind it. The error argument makes a folder that cannot be
  // read end the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    tree += it->path().string();
    if (it->is_symlink()) tree += " -> " + fs::read_symlink(it->path()).string();
    tree += "\n";
  }
  return tree;
}

// With neither LOCALAPPDATA nor HOME the data goes to a temporary folder that
// every user shares. Another user who made the names first there, as a tree
// anyone may write with links planted for the redirected standard error, the
// database's metadata and its settings, or as a link to such a tree, gets
// nothing: the host refuses that folder with a line saying why and works
// without a data folder, and every link's target stays as it was. The links
// are planted where the data folder went before it had a folder of the
// user's own, too. Run as root and as an ordinary user.
TEST_F(CrashInterfaceTest, AnotherUsersPlantsInASharedTemporaryFolderGetNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // A registration that got as far as its pipe leaves that user's pipe
  // folder, which goes however the test ends.
  struct RemovePipeFolders {
    // Being a destructor, it also runs when an ASSERT returns from the test early. It only takes
    // folders named for the spare user, so root's own pipe folder stays.
    ~RemovePipeFolders() {
      const std::string pipes =
          "/tmp/platform-pipes-" + std::to_string(test_support::SpareUserId(0));
      std::error_code error;
      for (auto it = fs::directory_iterator("/tmp", error); it != fs::directory_iterator();
           it.increment(error)) {
        const std::string name = it->path().string();
        // The dot keeps users apart whose numbers begin alike: for user 1200 this matches
        // platform-pipes-1200 and platform-pipes-1200.x, but not platform-pipes-12001.
        if (name == pipes || name.rfind(pipes + ".", 0) == 0) fs::remove_all(it->path(), error);
      }
    }
  } remove_pipe_folders;
  // Index 1 for the user who plants, index 0 for the ordinary host user, so that the two differ.
  const uid_t other = test_support::SpareUserId(1);
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  // Mode 01777, as /tmp has: anyone may create entries, but an ordinary user cannot remove or
  // rename those of another.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // mkdtemp made root_ with mode 0700. Without the search bits added here (0711) the other users
  // could not reach the shared folder inside it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const struct {
    const char* name;
    // False: the host user's own folder name is a real tree of the other user. True: that name is
    // a link to such a tree.
    bool as_link;
  } kPlants[] = {{"a tree anyone may write", false}, {"a link to such a tree", true}};
  for (uid_t host_user : {uid_t{0}, test_support::SpareUserId(0)}) {
    for (const auto& plant : kPlants) {
      const std::string label =
          std::string(plant.name) + " against user " + std::to_string(host_user);
      // Clears what the round before planted; its names would otherwise make the new planting
      // fail.
      for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
        fs::remove_all(entry.path());
      }
      // What the links point at: files of the host's user that only it may
      // touch.
      const fs::path targets = root_ / ("targets-" + std::to_string(host_user));
      fs::remove_all(targets);
      fs::create_directories(targets);
      for (const char* name : {"err", "metadata", "settings"}) {
        std::ofstream(targets / name) << "secret\n";
        // The files belong to the host's user and are closed to other ordinary users, so the host
        // has the right to write them. If it followed a planted link, the write would succeed and
        // show up as changed text.
        ASSERT_EQ(chown((targets / name).c_str(), host_user, host_user), 0);
        fs::permissions(targets / name, fs::perms::owner_read | fs::perms::owner_write);
      }
      // The name the library picks for this user in a shared temporary folder; planting exactly
      // this name is what puts the other user first.
      const fs::path own_temp = shared / ("platform-temp-" + std::to_string(host_user));
      const fs::path elsewhere = shared / "elsewhere";
      // Runs in a child because it gives up root, which the test process still needs for the next
      // round. Exit code 2 means the user could not be changed, 1 that a file could not be made.
      host::ChildResult planting = host::RunInChild([&] {
        if (!test_support::BecomeUser(other)) return 2;
        umask(0);
        auto plant_tree = [&](const fs::path& base) {
          const fs::path game = base / "Vantora" / "Game";
          const fs::path database = game / "Faultwatch" / "Embercase";
          fs::create_directories(database);
          // Opens the folders from the database up to, but not including, the shared one. That one
          // belongs to root, so the other user could not change its mode. For own_temp as the
          // base, the walk ends after own_temp itself.
          for (fs::path folder = database; folder != shared; folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms::all);
          }
          // The three links bear names the library would open: the log file given to
          // redirect_stderr below, and the database's metadata and settings.
          fs::create_symlink(targets / "err", game / "err.txt");
          fs::create_symlink(targets / "metadata", database / "metadata");
          fs::create_symlink(targets / "settings", database / "settings.dat");
        };
        try {
          plant_tree(shared);
          if (plant.as_link) {
            plant_tree(elsewhere);
            fs::create_symlink(elsewhere, own_temp);
          } else {
            plant_tree(own_temp);
          }
        } catch (const fs::filesystem_error& failure) {
          fprintf(stderr, "%s\n", failure.what());
          return 1;
        }
        return 0;
      });
      // Without the plants the host would have nothing to refuse, and the checks below would say
      // nothing about them.
      ASSERT_TRUE(planting.exited && planting.exit_code == 0) << label << "\n" << planting.err;
      // Taken after planting and compared after the host has ended, so anything the host adds,
      // removes or points elsewhere in the shared folder shows.
      const std::string planted = Tree(shared);
      host::ChildOptions options;
      options.env = DataFolderEnvironment({{"TMPDIR", shared.string()}});
      host::ChildResult result = host::RunWithLibrary(
          FAULTWATCH_LIBRARY_PATH,
          [&](const host::Library& lib) {
            // The library is loaded by now, still as root, so the ordinary user needs no access to
            // the folder it was built in. As root there is nothing to change.
            if (host_user != 0 && !test_support::BecomeUser(host_user)) return 2;
            printf("redirect: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "err.txt"));
            printf("register: %d\n",
                   HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1"));
            return 0;
          },
          options);
      ASSERT_TRUE(result.exited) << label << "\n" << result.err;
      EXPECT_EQ(result.out, "redirect: 0\nregister: 0\n") << label << "\n" << result.err;
      for (const char* name : {"err", "metadata", "settings"}) {
        EXPECT_EQ(FileText(targets / name), "secret\n") << label << ": " << name;
      }
      EXPECT_EQ(Tree(shared), planted) << label;
      // The planted link belongs to the other user too, so either reason would be true of it; the
      // library has to name the link.
      const std::string why =
          plant.as_link ? "it is a symbolic link"
                        : "it belongs to user " + std::to_string(other) + ", not to user " +
                              std::to_string(host_user);
      EXPECT_THAT(result.err, HasSubstr("] LocalAppDataPath: refusing temp dir " +
                                        own_temp.string() + "/: " + why + "\n"))
          << label;
    }
  }
}

// Attaches to pipes that no handler serves. Attaching fails, yet the pipe name is kept and handed
// out, and that gives the buffer rules a known text to cut.
TEST_F(CrashInterfaceTest, PipeNameAndClientIdFollowTheirBufferRules) {
  const std::string pipe = "\\\\.\\pipe\\embercase_1234_ABCDEFGHIJKLMNOP";
  // 9 characters of prefix and 300 letters make 309; the log line below counts the terminator too
  // and says 310.
  const std::string long_pipe = "\\\\.\\pipe\\" + std::string(300, 'L');
  host::ChildResult result = Run([&](const host::Library& lib) {
    printf("attach: %d\n", HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(
                               pipe.c_str(), "Game", "1"));
    char buffer[64];
    HOST_FUNCTION(lib, get_ipc_pipe_name)(buffer, sizeof(buffer));
    printf("pipe: %s\n", buffer);
    // Five bytes hold four characters and the terminator, which leaves just the two backslashes,
    // the dot and one more backslash.
    char small[5];
    HOST_FUNCTION(lib, get_ipc_pipe_name)(small, sizeof(small));
    printf("small: %s\n", small);
    char id[64];
    // Unlike the calls before any registration, this one logs that it has no id, but the buffer
    // still becomes an empty string instead of keeping its x's.
    memset(id, 'x', sizeof(id));
    HOST_FUNCTION(lib, get_client_id)(id, sizeof(id));
    printf("client id without database: [%s]\n", id);
    int32_t pending = 5;
    bool dumped = HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
    printf("dump_status: %d %d\n", dumped, pending);
    HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(long_pipe.c_str(), "Game", "1");
    // Larger than the 261 bytes the function may fill. fixed[261] is the first byte past them, so
    // an x there shows that the write stopped in time, and the length of 260 shows that the name
    // was cut and terminated.
    char fixed[300];
    memset(fixed, 'x', sizeof(fixed));
    HOST_FUNCTION(lib, get_ipc_pipename)(fixed);
    printf("fixed: %zu %c\n", strlen(fixed), fixed[261]);
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_THAT(result.out, HasSubstr("attach: 0\npipe: " + pipe + "\nsmall: \\\\.\\\n"));
  EXPECT_THAT(result.out, HasSubstr("client id without database: []\n"));
  EXPECT_THAT(result.out, HasSubstr("dump_status: 0 5\n"));
  EXPECT_THAT(result.out, HasSubstr("fixed: 260 x\n"));
  EXPECT_THAT(result.err, HasSubstr("] AttachExistingHandler is called. Pipe name: " + pipe + "\n"));
  EXPECT_THAT(result.err, HasSubstr("] Failed attaching to existing crash handler.\n"));
  EXPECT_THAT(result.err, HasSubstr("] get_ipc_pipename pipe name is:" + pipe + "\n"));
  EXPECT_THAT(result.err, HasSubstr("] Truncating string: bufsize expected=" +
                                    std::to_string(pipe.size() + 1) + " got=5\n"));
  EXPECT_THAT(result.err, HasSubstr("] Truncating string: bufsize expected=310 got=261\n"));
  EXPECT_THAT(result.err, HasSubstr("] Can't get client ID\n"));
  EXPECT_THAT(result.err, HasSubstr("] get_client_id guid is: \n"));
  EXPECT_THAT(result.err, HasSubstr("] dump_status: failed FAILED_PRECONDITION: Embercase "
                                    "database is missing\n"));
}

// Covers three stores with limits of their own: the pairs given at registration, the dictionary
// behind update_annotation, and the panic message, which does not appear in the list.
TEST_F(CrashInterfaceTest, AnnotationsKeepTheirLimitsAndComeBackFreeable) {
  host::ChildResult result = Run([](const host::Library& lib) {
    // "bad\xD800" ends in half of a UTF-16 surrogate pair, and so does "bad\xDC00" below. Neither
    // can be turned into UTF-8, so the second pair fails by its key and the third by its value.
    const char16_t* keys[] = {u"channel", u"bad\xD800", u"k3"};
    const char16_t* values[] = {u"beta", u"x", u"bad\xDC00"};
    HOST_FUNCTION(lib, register_crash_handler)(u"Game", u"3.1", u"Prod", u"/nonexistent", keys,
                                               values, 3, nullptr, 0);
    auto update = HOST_FUNCTION(lib, update_annotation);
    update("plain", "v");
    // Kept to 255 of its 300 characters, as the length printed below shows.
    update("long", std::string(300, 'a').c_str());
    update("panic_message", std::string(20000, 'p').c_str());
    update(nullptr, "ignored");
    // "plain" and "long" already take two of the 64 places, so key0 to key61 fit and key62 to
    // key69 are dropped.
    for (int i = 0; i < 70; ++i) update(("key" + std::to_string(i)).c_str(), "x");
    // A null trace counts as an empty one: it is logged with length 0 rather than ignored.
    HOST_FUNCTION(lib, update_stack_traces)(nullptr);
    HOST_FUNCTION(lib, update_stack_traces)("frame 1");
    std::vector<std::pair<std::string, std::string>> listed = host::Annotations(lib);
    // The map sorts the keys, which puts prod directly before ver as a check below expects. The
    // count printed is that of the list, so a key listed twice would not be hidden by the map.
    std::map<std::string, std::string> annotations(listed.begin(), listed.end());
    printf("count: %zu\n", listed.size());
    for (const auto& [key, value] : annotations) {
      printf("%s=%zu:%s\n", key.c_str(), value.size(), value.substr(0, 8).c_str());
    }
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  // channel, ver and prod from the register call; 64 dictionary entries
  // (plain, long and 62 of the keys); the panic message lives elsewhere.
  EXPECT_THAT(result.out, HasSubstr("count: 67\n"));
  EXPECT_THAT(result.out, HasSubstr("channel=4:beta\n"));
  EXPECT_THAT(result.out, HasSubstr("prod=4:Prod\nver=3:3.1\n"));
  EXPECT_THAT(result.out, HasSubstr("long=255:aaaaaaaa\n"));
  EXPECT_THAT(result.out, HasSubstr("key61=1:x\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("key62=")));
  EXPECT_THAT(result.out, Not(HasSubstr("panic_message=")));
  EXPECT_EQ(host::CountOccurrences(result.err, "] Invalid key string.\n") +
                host::CountOccurrences(result.err, "] Invalid value string.\n"),
            0) << "dropped before logging is switched on by the first call";
  EXPECT_THAT(result.err, HasSubstr("] The long annotation value(300 bytes) is too large to store "
                                    "in annotation, will be truncated.\n"));
  EXPECT_THAT(result.err, HasSubstr("] The panic message annotation(20000 bytes) is too large to "
                                    "store in annotation, will be truncated.\n"));
  EXPECT_THAT(result.err, HasSubstr("] update_annotation: plain = v\n"));
  EXPECT_THAT(result.err, HasSubstr("] update_stack_traces: updated annotation:. --Length = 0\n"));
  EXPECT_THAT(result.err,
              HasSubstr("] update_stack_traces: updated annotation:frame 1. --Length = 7\n"));
}

// The counterpart of the test above, where the bad pairs came with the very first call and were
// dropped without a line.
TEST_F(CrashInterfaceTest, InvalidPairsOfALaterRegisterCallAreDroppedWithWarnings) {
  host::ChildResult result = Run([](const host::Library& lib) {
    const char16_t* keys[] = {u"good", u"bad\xD800", u"k3"};
    const char16_t* values[] = {u"v", u"x", u"bad\xDC00"};
    auto reg = HOST_FUNCTION(lib, register_crash_handler);
    // This call is there to switch logging on; it passes no pairs, so the warnings counted below
    // belong to the second call.
    reg(u"Game", u"1", u"Prod", u"/nonexistent", nullptr, nullptr, 0, nullptr, 0);
    reg(u"Game", u"1", u"Prod", u"/nonexistent", keys, values, 3, nullptr, 0);
    for (const auto& [key, value] : host::Annotations(lib)) printf("%s\n", key.c_str());
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_THAT(result.out, HasSubstr("good\n"));
  // "k3" is a valid key, but its value is not, and the pair is dropped as a whole.
  EXPECT_THAT(result.out, Not(HasSubstr("k3")));
  EXPECT_EQ(host::CountOccurrences(result.err, "] Invalid key string.\n"), 1);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Invalid value string.\n"), 1);
  EXPECT_THAT(result.err, HasSubstr("] register_crash_handler Starting handler for product=Game "
                                    "version=1 product_id=Prod handler_path=/nonexistent\n"));
}

// Only the bookkeeping is tested. The addresses are made up and no report is asked for, so they
// stand for no real memory.
TEST_F(CrashInterfaceTest, MemoryRangesStopAtTheBagsSize) {
  host::ChildResult result = Run([](const host::Library& lib) {
    HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
    auto add = HOST_FUNCTION(lib, add_memory_range);
    int added = 0;
    // Gives 64 separate ranges of 8 bytes at 4096, 8192 and so on up to 262144. Each success adds
    // 1 to the sum.
    for (uintptr_t i = 1; i <= 64; ++i) added += add(reinterpret_cast<const char*>(i << 12), 8);
    printf("added: %d\n", added);
    printf("65th: %d\n", add(reinterpret_cast<const char*>(1), 1));
    // This is the range refused just above, so it must not be found: a failed add leaves nothing
    // behind.
    printf("unknown removed: %d\n",
           HOST_FUNCTION(lib, remove_memory_range)(reinterpret_cast<const char*>(1), 1));
    // 4096 is the first address added (1 << 12), given with the same size. Removing it frees one
    // place, which the range refused earlier then takes.
    printf("removed: %d\n",
           HOST_FUNCTION(lib, remove_memory_range)(reinterpret_cast<const char*>(4096), 8));
    printf("re-added: %d\n", add(reinterpret_cast<const char*>(1), 1));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_THAT(result.out, HasSubstr("added: 64\n65th: 0\nunknown removed: 0\nremoved: 1\n"
                                    "re-added: 1\n"));
  EXPECT_THAT(result.err, HasSubstr("] no space available to insert range\n"));
  EXPECT_THAT(result.err, HasSubstr("] Failed to insert memory region, bag is likely full.\n"));
  EXPECT_THAT(result.err, HasSubstr("] did not find range to remove\n"));
  EXPECT_THAT(result.err, HasSubstr("] Failed to remove memory region, range not found.\n"));
}

// Redirects three times in one host; each call takes over from the one before, so each file holds
// only the lines written while it was the target.
TEST_F(CrashInterfaceTest, RedirectedStandardErrorReceivesLaterLines) {
  host::ChildResult result = Run([](const host::Library& lib) {
    printf("redirect: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "game.log"));
    // Written by the host itself and not by the library, to show that the whole process's standard
    // error has moved.
    fprintf(stderr, "host line\n");
    HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
    // An empty product puts the file directly in the Vantora folder, unlike registration, which
    // turns an empty product into "Unknown".
    printf("empty product: %d\n", HOST_FUNCTION(lib, redirect_stderr)("", "top.log"));
    fprintf(stderr, "top line\n");
    // The byte 0xFF never occurs in valid UTF-8. The call is not refused; the file goes to the
    // "Unknown" folder.
    printf("invalid product: %d\n", HOST_FUNCTION(lib, redirect_stderr)("\xff", "u.log"));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out, "redirect: 1\nempty product: 1\ninvalid product: 1\n");
  // The redirect came before the first line was written, so nothing may reach the standard error
  // the host started with.
  EXPECT_EQ(result.err, "");
  std::string game_log = FileText(product_folder("Game") / "game.log");
  EXPECT_THAT(game_log, HasSubstr("host line\n"));
  EXPECT_THAT(game_log, HasSubstr("] InitCrashHandler Created instance\n"));
  EXPECT_EQ(FileText(app_data() / "Vantora" / "top.log"), "top line\n");
  EXPECT_TRUE(fs::exists(product_folder("Unknown") / "u.log"));
}

// A host started with standard error closed: redirect_stderr opens its file
// as descriptor 2 itself, which stays open and receives the host's lines and
// the library's. With standard input and output closed too (a daemon's first
// steps), the registration takes neither 0 nor 1, which the host reopens on
// files of its own afterwards.
TEST_F(CrashInterfaceTest, AHostWithItsStandardStreamsClosedGetsThemBack) {
  // The host closes its standard output, so it reports through this file instead of result.out.
  const fs::path out = root_ / "out.txt";
  host::ChildResult result = Run([&](const host::Library& lib) {
    // Descriptors 0 and 1 are still open here. A new file gets the lowest free number, so the one
    // redirect_stderr opens becomes 2.
    close(2);
    bool redirected = HOST_FUNCTION(lib, redirect_stderr)("Game", "err.txt");
    fprintf(stderr, "host line on standard error\n");
    fflush(stderr);
    close(0);
    close(1);
    bool registered = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
    // The two opens get the lowest free numbers, so they return 0 and 1 only if the registration
    // left both unused. The order matters: input first, then output.
    int in = open("/dev/null", O_RDONLY);
    int output = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dprintf(output, "redirected %d, registered %d, reopened as %d %d\n", redirected, registered,
            in, output);
    // Logs a line after 0 and 1 were reopened, which must still arrive in err.txt.
    HOST_FUNCTION(lib, send_simulated_crash_report)();
    struct stat error_file;
    struct stat two;
    // Compares the file found by its path with the one open as descriptor 2; the same inode number
    // shows that nothing has replaced the descriptor since the redirect.
    bool stays = stat((product_folder("Game") / "err.txt").c_str(), &error_file) == 0 &&
                 fstat(2, &two) == 0 && two.st_ino == error_file.st_ino;
    dprintf(output, "standard error is the file: %d\n", stays);
    return 0;
  });
  ASSERT_TRUE(result.exited) << FileText(out);
  EXPECT_EQ(FileText(out), "redirected 1, registered 1, reopened as 0 1\n"
                        "standard error is the file: 1\n");
  std::string lines = FileText(product_folder("Game") / "err.txt");
  EXPECT_THAT(lines, HasSubstr("host line on standard error\n"));
  EXPECT_THAT(lines, HasSubstr("] InitCrashHandler Created instance\n"));
  EXPECT_THAT(lines, HasSubstr("] send_simulated_crash_report: triggering crash dump\n"));
}

TEST_F(CrashInterfaceTest, GpuDescriptionBecomesAnnotationsFromTheDrmTree) {
  const fs::path device = root_ / "drm" / "card0" / "device";
  fs::create_directories(device / "driver" / "module");
  for (const auto& [file, text] : std::map<std::string, std::string>{
           {"vendor", "0x1002\n"}, {"device", "0x73bf\n"}, {"product_name", "Radeon RX 6800\n"},
           {"mem_info_vram_total", "17163091968\n"}, {"driver/module/version", "31.100.15.4660\n"}}) {
    // The texts end in a newline, as the kernel's files do; the annotations must come back without
    // it.
    std::ofstream(device / file) << text;
  }
  host::ChildOptions options;
  // Sends the library to the tree made above instead of the system's own.
  options.env = {{"LOCALAPPDATA", app_data().string()},
                 {"PLATFORM_DRM_ROOT", (root_ / "drm").string()}};
  host::ChildResult result = host::RunInChild(
      [] {
        host::Library lib(FAULTWATCH_LIBRARY_PATH);
        HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
        HOST_FUNCTION(lib, set_gpu_description)("AMD Radeon RX 6800 (radeonsi, navi21)");
        std::vector<std::pair<std::string, std::string>> listed = host::Annotations(lib);
        std::map<std::string, std::string> annotations(listed.begin(), listed.end());
        for (const auto& [key, value] : annotations) {
          // Leaves out the annotations that registration sets, such as ver and prod, so the whole
          // output can be compared.
          if (key.rfind("gpu_", 0) == 0) printf("%s=%s\n", key.c_str(), value.c_str());
        }
        return 0;
      },
      options);
  ASSERT_TRUE(result.exited) << result.err;
  // The ids are read as hexadecimal and listed in decimal: 0x1002 is 4098 and 0x73bf is 29631. The
  // host's own text becomes gpu_brackwen_desc, while gpu_desc is the tree's product_name. The tree
  // has no files for system memory, and both of those values are 0.
  EXPECT_EQ(result.out,
            "gpu_brackwen_desc=AMD Radeon RX 6800 (radeonsi, navi21)\n"
            "gpu_desc=Radeon RX 6800\ngpu_device_id=29631\ngpu_driver_version=31.100.15.4660\n"
            "gpu_sys_ram_dedicated=0\ngpu_sys_ram_shared=0\ngpu_vendor_id=4098\n"
            "gpu_vram=17163091968\n");
}

// Runs a separate program as the host, so the library's interface is also used by a caller that
// shares no code with these tests' bodies.
TEST_F(CrashInterfaceTest, AHostWrittenInCSpeaksUtf16) {
  host::ChildOptions options;
  options.env = {{"LOCALAPPDATA", app_data().string()}};
  host::ChildResult result =
      host::RunProgram({std::string(HOST_TOOLS_DIR) + "/crash_demo_host"}, options);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The handler's file is not found, so starting fails. The checks after this show that ranges,
  // annotations and the database work all the same.
  EXPECT_THAT(result.out, HasSubstr("started: false\n"));
  EXPECT_THAT(result.err,
              HasSubstr("CreateProcess: The system cannot find the file specified. (2)\n"));
  EXPECT_THAT(result.out, HasSubstr("range added: true\n"));
  EXPECT_THAT(result.out, HasSubstr("annotation channel=beta\n"));
  // The expected bytes are the UTF-8 form of the key and value with their accented letters. The
  // literal is split before the "e" because a hex escape takes every hex digit that follows: \x9Fe
  // would be read as one number.
  EXPECT_THAT(result.out, HasSubstr("annotation gr\xC3\xBC\xC3\x9F" "e=\xC3\xA9t\xC3\xA9\n"));
  EXPECT_THAT(result.out, HasSubstr("annotation session=42\n"));
  EXPECT_THAT(result.out, HasSubstr("annotation prod=DemoProduct\n"));
  EXPECT_THAT(result.out, HasSubstr("annotation ver=2.5\n"));
  EXPECT_THAT(result.out, HasSubstr("reports: pending=0 uploaded=0 skipped=0\n"));
  EXPECT_TRUE(fs::is_directory(product_folder("DemoGame") / "Faultwatch" / "Embercase"));
}

}  // namespace
