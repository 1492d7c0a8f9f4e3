// The settings file of a report database, "settings.dat": one 40-byte record
// holding the client id, whether uploads are on and the last upload attempt.
//
// The crash handler and this library share the file; file locks are the only
// synchronisation: every change holds an exclusive lock from its read to its
// write, a read of the client id a shared one. A file that is missing, short
// or damaged is replaced by a fresh record with a new client id.
#ifndef EMBERCASE_CLIENT_SETTINGS_H_
#define EMBERCASE_CLIENT_SETTINGS_H_

#include <cstddef>
#include <cstdint>

#include "embercase/util/file/file_io.h"
#include "embercase/util/file/uuid.h"

namespace embercase {

class Settings {
 public:
  // The whole file, little-endian, laid out as in memory.
  struct Data {
    // "EMds" read as a big-endian number: the file starts with s, d, M, E.
    static constexpr uint32_t kSettingsMagic = ('E' << 24) | ('M' << 16) | ('d' << 8) | 's';
    static constexpr uint32_t kSettingsVersion = 1;

    enum Options : uint32_t {
      kUploadsOn = 1 << 0,
    };

    uint32_t magic = kSettingsMagic;
    uint32_t version = kSettingsVersion;
    uint32_t options = 0;
    uint32_t padding = 0;
    int64_t last_attempt_at = 0;  // seconds since the epoch; 0 = never
    UUID client_id = {};
  };

  // How GetHandleFromOptions opens the file.
  enum class OpenFunction : int {
    kLoggingReadOnly = 0,   // LoggingOpenFileForRead: existing file only
    kLoggingReadWrite = 1,  // LoggingOpenFileForReadAndWrite
    kQuietReadWrite = 2,    // OpenReadWriteQuiet
  };
  struct MakeScopedLockedFileHandleOptions {
    OpenFunction function;
    FileWriteMode mode;
    FilePermissions permissions;
  };

  Settings() = default;
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Remembers `path` and makes sure it holds a valid record, creating or
  // repairing the file.
  bool Initialize(const FilePath& path);
  // The client id. A missing file logs its failed open and is false, without
  // creating the file; a damaged one is repaired first.
  bool ReadClientId(UUID* client_id);
  // Sets or clears kUploadsOn, keeping the other option bits.
  bool StoreUploadsEnabled(bool enabled);
  bool StoreLastAttemptTime(int64_t seconds_since_epoch);

  // Opens the file as `options` say; any other open function is a fatal
  // "NOTREACHED hit. ". Invalid when the open fails or opens no regular file
  // (a FIFO, a device: closed again, with an ERROR line unless the open is the
  // quiet one). The caller owns a valid handle and closes it.
  static FileHandle GetHandleFromOptions(const FilePath& path,
                                         const MakeScopedLockedFileHandleOptions& options);

 private:
  enum class InitializationState { kNotInitialized, kInitializing, kValid, kDestroyed };

  // An open, locked settings file; unlocks and closes when it goes.
  class ScopedLockedFileHandle {
   public:
    ScopedLockedFileHandle() = default;
    explicit ScopedLockedFileHandle(FileHandle handle) : handle_(handle) {}
    ScopedLockedFileHandle(ScopedLockedFileHandle&& other) noexcept;
    ScopedLockedFileHandle& operator=(ScopedLockedFileHandle&& other) noexcept;
    ~ScopedLockedFileHandle() { reset(); }

    FileHandle get() const { return handle_; }
    bool is_valid() const { return handle_ != InvalidFileHandle(); }
    void reset();

   private:
    FileHandle handle_ = InvalidFileHandle();
  };

  enum class ReadResult {
    kRead,
    kNothing,     // an empty file
    kDamaged,     // short, wrong magic or wrong version
    kReadFailed,  // the system could not seek or read
  };

  // Opens as `options` say and locks the whole file; a failed lock closes it.
  ScopedLockedFileHandle MakeScopedLockedFileHandle(const MakeScopedLockedFileHandleOptions& options,
                                                    FileLocking locking);
  // Opens the file for a change and reads (or repairs) its record into `data`.
  ScopedLockedFileHandle OpenForWritingAndReadSettings(Data* data);
  ReadResult ReadSettings(FileHandle handle, Data* data, bool log_read_error);
  // Writes a fresh record through `handle`, or through a newly opened and
  // locked handle when `handle` is invalid (after reading once more, in case
  // another process repaired the file meanwhile).
  bool RecoverSettings(FileHandle handle, Data* data);
  bool WriteSettings(FileHandle handle, const Data& data);

  FilePath file_path_;
  InitializationState state_ = InitializationState::kNotInitialized;
};

static_assert(sizeof(Settings::Data) == 40, "settings.dat holds one 40-byte record");
static_assert(offsetof(Settings::Data, last_attempt_at) == 16, "the file layout is fixed");
static_assert(offsetof(Settings::Data, client_id) == 24, "the file layout is fixed");

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_SETTINGS_H_
