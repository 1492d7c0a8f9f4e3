#include "embercase/client/settings.h"

#include <cstring>
#include <utility>

#include "mini_selvane/base/logging.h"
#include "platform/named_files.h"

namespace embercase {
namespace {

// Tried first while the state is not kValid, with kQuietCreateNew second, so that a missing file
// logs nothing. kLoggingOpenAlways comes last and reports why the open failed.
constexpr Settings::MakeScopedLockedFileHandleOptions kQuietOpenExisting = {
    Settings::OpenFunction::kQuietReadWrite, FileWriteMode::kOpenExisting,
    FilePermissions::kWorldReadable};
constexpr Settings::MakeScopedLockedFileHandleOptions kQuietCreateNew = {
    Settings::OpenFunction::kQuietReadWrite, FileWriteMode::kCreateNew,
    FilePermissions::kWorldReadable};
constexpr Settings::MakeScopedLockedFileHandleOptions kLoggingOpenAlways = {
    Settings::OpenFunction::kLoggingReadWrite, FileWriteMode::kOpenAlways,
    FilePermissions::kWorldReadable};
// GetHandleFromOptions passes neither the mode nor the permissions on for this open function.
constexpr Settings::MakeScopedLockedFileHandleOptions kLoggingReadOnly = {
    Settings::OpenFunction::kLoggingReadOnly, FileWriteMode::kOpenExisting,
    FilePermissions::kWorldReadable};

}  // namespace

Settings::~Settings() { state_ = InitializationState::kDestroyed; }

// Emptying `other` leaves a single owner, so the file is unlocked and closed once.
Settings::ScopedLockedFileHandle::ScopedLockedFileHandle(ScopedLockedFileHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle())) {}

Settings::ScopedLockedFileHandle& Settings::ScopedLockedFileHandle::operator=(
    ScopedLockedFileHandle&& other) noexcept {
  reset();
  handle_ = std::exchange(other.handle_, InvalidFileHandle());
  return *this;
}

// Unlocks while the handle is still open, then marks it invalid, so that a second call or the
// destructor does nothing more.
void Settings::ScopedLockedFileHandle::reset() {
  if (!is_valid()) return;
  LoggingUnlockFile(handle_);
  CheckedCloseFile(handle_);
  handle_ = InvalidFileHandle();
}

FileHandle Settings::GetHandleFromOptions(const FilePath& path,
                                          const MakeScopedLockedFileHandleOptions& options) {
  FileHandle file = InvalidFileHandle();
  switch (options.function) {
    case OpenFunction::kLoggingReadOnly:
      file = LoggingOpenFileForRead(path);
      break;
    case OpenFunction::kLoggingReadWrite:
      file = LoggingOpenFileForReadAndWrite(path, options.mode, options.permissions);
      break;
    case OpenFunction::kQuietReadWrite:
      file = OpenReadWriteQuiet(path, options.mode, options.permissions);
      break;
    default:
      NOTREACHED();
      return InvalidFileHandle();
  }
  // Only a file holds the record: a FIFO, which the file layer opens without
  // waiting, would wait in the read for good, and a device never holds it.
  if (file == InvalidFileHandle()) return file;
  absl::Status regular = named_files::CheckRegularFile(file, UINT64_MAX);
  if (regular.ok()) return file;
  if (options.function != OpenFunction::kQuietReadWrite) {
    LOG(ERROR) << "CreateFile " << path << ": " << regular.message();
  }
  CheckedCloseFile(file);
  return InvalidFileHandle();
}

Settings::ScopedLockedFileHandle Settings::MakeScopedLockedFileHandle(
    const MakeScopedLockedFileHandleOptions& options, FileLocking locking) {
  FileHandle file = GetHandleFromOptions(file_path_, options);
  if (file == InvalidFileHandle()) return ScopedLockedFileHandle();
  if (LoggingLockFile(file, locking, FileLockingBlocking::kWaitForLock) !=
      FileLockingResult::kLocked) {
    // No scoped handle owns the file yet, and wrapping it here would make reset() unlock a file
    // that was never locked.
    CheckedCloseFile(file);
    return ScopedLockedFileHandle();
  }
  return ScopedLockedFileHandle(file);
}

bool Settings::Initialize(const FilePath& path) {
  // Makes the open below start with the quiet attempts. If it fails, the state stays here and a
  // later store call starts with them again.
  state_ = InitializationState::kInitializing;
  file_path_ = path;
  Data data;
  ScopedLockedFileHandle handle = OpenForWritingAndReadSettings(&data);
  if (!handle.is_valid()) return false;
  handle.reset();
  state_ = InitializationState::kValid;
  return true;
}

bool Settings::ReadClientId(UUID* client_id) {
  Data data;
  {
    // The inner block ends this handle's life before the repair, which waits for an exclusive lock
    // through a handle of its own; the shared lock must not still be held then.
    ScopedLockedFileHandle handle =
        MakeScopedLockedFileHandle(kLoggingReadOnly, FileLocking::kSharedLock);
    if (!handle.is_valid()) return false;
    ReadResult result = ReadSettings(handle.get(), &data, /*log_read_error=*/true);
    if (result == ReadResult::kRead) {
      *client_id = data.client_id;
      return true;
    }
    // A file the system failed to read is not damaged: keep its client id.
    if (result == ReadResult::kReadFailed) return false;
  }
  // The shared lock is gone here; the repair takes its own exclusive one and
  // reads again first.
  if (!RecoverSettings(InvalidFileHandle(), &data)) return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::StoreUploadsEnabled(bool enabled) {
  Data data;
  ScopedLockedFileHandle handle = OpenForWritingAndReadSettings(&data);
  if (!handle.is_valid()) return false;
  if (enabled) {
    data.options |= Data::kUploadsOn;
  } else {
    // Clears bit 0 alone: options of 7 become 6.
    data.options &= ~Data::kUploadsOn;
  }
  return WriteSettings(handle.get(), data);
}

bool Settings::StoreLastAttemptTime(int64_t seconds_since_epoch) {
  Data data;
  ScopedLockedFileHandle handle = OpenForWritingAndReadSettings(&data);
  if (!handle.is_valid()) return false;
  data.last_attempt_at = seconds_since_epoch;
  return WriteSettings(handle.get(), data);
}

Settings::ScopedLockedFileHandle Settings::OpenForWritingAndReadSettings(Data* data) {
  ScopedLockedFileHandle handle;
  bool created = false;
  // Opening and creating are separate attempts so that `created` tells a new file from one that
  // was already there.
  if (state_ != InitializationState::kValid) {
    handle = MakeScopedLockedFileHandle(kQuietOpenExisting, FileLocking::kExclusiveLock);
    if (!handle.is_valid()) {
      handle = MakeScopedLockedFileHandle(kQuietCreateNew, FileLocking::kExclusiveLock);
      created = handle.is_valid();
    }
  }
  if (!handle.is_valid()) {
    // The direct way once the state is kValid; a file removed since then is created again and gets
    // a fresh record below.
    handle = MakeScopedLockedFileHandle(kLoggingOpenAlways, FileLocking::kExclusiveLock);
  }
  if (!handle.is_valid()) return ScopedLockedFileHandle();
  // A file just created is empty; reading nothing from it is no error.
  ReadResult result = ReadSettings(handle.get(), data, /*log_read_error=*/!created);
  if (result == ReadResult::kRead) return handle;
  // Replacing the record after a failed read would lose a good client id.
  if (result == ReadResult::kReadFailed) return ScopedLockedFileHandle();
  // The repair runs through the handle already locked here, so no other lock holder can write
  // between the read above and the new record.
  if (!RecoverSettings(handle.get(), data)) return ScopedLockedFileHandle();
  return handle;
}

Settings::ReadResult Settings::ReadSettings(FileHandle handle, Data* data, bool log_read_error) {
  // An earlier read or write through the same handle has moved its position, as when
  // RecoverSettings reads back what it wrote.
  if (LoggingSeekFile(handle, 0, 0) != 0) return ReadResult::kReadFailed;
  memset(static_cast<void*>(data), 0, sizeof(*data));
  FileOperationResult read = log_read_error ? ReadSomeOrLog(handle, data, sizeof(*data))
                                            : ReadSome(handle, data, sizeof(*data));
  if (read < 0) return ReadResult::kReadFailed;
  if (read == 0) return ReadResult::kNothing;
  // At most 40 bytes are asked for, so a file of 41 passes and its last byte is ignored, while one
  // of 10 ends here.
  if (static_cast<size_t>(read) != sizeof(*data)) {
    LOG(ERROR) << "Settings file too small: minimum " << sizeof(*data) << ", observed " << read;
    return ReadResult::kDamaged;
  }
  if (data->magic != Data::kSettingsMagic) {
    LOG(ERROR) << "Settings magic is not " << Data::kSettingsMagic;
    return ReadResult::kDamaged;
  }
  if (data->version != Data::kSettingsVersion) {
    LOG(ERROR) << "Settings version is not " << Data::kSettingsVersion;
    return ReadResult::kDamaged;
  }
  return ReadResult::kRead;
}

bool Settings::RecoverSettings(FileHandle handle, Data* data) {
  // Lives until the return, so a lock taken here covers the second look, the write and the final
  // read.
  ScopedLockedFileHandle own_handle;
  if (handle == InvalidFileHandle()) {
    own_handle = MakeScopedLockedFileHandle(kLoggingOpenAlways, FileLocking::kExclusiveLock);
    handle = own_handle.get();
    // Another process may have repaired the file since it was found damaged.
    ReadResult result = ReadSettings(handle, data, /*log_read_error=*/true);
    if (result == ReadResult::kRead) return true;
    if (result == ReadResult::kReadFailed && handle != InvalidFileHandle()) return false;
  }
  if (handle == InvalidFileHandle()) {
    LOG(ERROR) << "Invalid file handle";
    return false;
  }
  // The defaults give a valid magic and version, uploads off and no last attempt; only the client
  // id is filled in.
  Data fresh;
  fresh.client_id.NewRandom();
  if (!WriteSettings(handle, fresh)) return false;
  // Reading back fills `data` from the file itself and confirms that the new record is accepted.
  return ReadSettings(handle, data, /*log_read_error=*/true) == ReadResult::kRead;
}

bool Settings::WriteSettings(FileHandle handle, const Data& data) {
  if (LoggingSeekFile(handle, 0, 0) != 0) return false;
  // Drops the old contents first, so a file of 41 bytes ends up with just the 40 of the record.
  if (!LoggingTruncateFile(handle)) return false;
  return LoggingWriteFile(handle, &data, sizeof(data));
}

}  // namespace embercase
