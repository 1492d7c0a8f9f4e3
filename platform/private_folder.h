// Folders of the calling user's own, in places other users share (the
// system's temporary folder): the only kind the stand-ins keep a user's
// files and sockets in there.
//
// A folder is private when it is a folder (not a symbolic link to one),
// belongs to the effective user and nobody else may enter it (mode 0700;
// set-id and sticky bits aside). Anything else may have been planted by
// another user, who could then read, replace or redirect what is put in it.
// Checks follow no link (a trailing "/" included) and are made each time a
// folder is to be used.
//
// The calls touch the file system each time (a listing reads /tmp whole)
// and allocate; any thread may make them at once, but not a signal handler.
#ifndef PLATFORM_PRIVATE_FOLDER_H_
#define PLATFORM_PRIVATE_FOLDER_H_

#include <string>
#include <vector>

#include "absl/functional/function_ref.h"

namespace platform_internal {

// What keeps `folder` (an absolute path) from being a private folder of the
// calling user, in words for a log line ("it is a symbolic link", "it
// belongs to user 1001", ...); empty when it is one. When `create` and the
// folder is missing, it is made first with mode 0700 (its parent must exist).
// `error` (may be null) gets the Windows error number that goes with the
// problem: ERROR_FILE_NOT_FOUND for a missing folder, ERROR_ACCESS_DENIED for
// one that is not private, or the error of the failed call.
std::string PrivateFolderProblem(const std::string& folder, bool create, unsigned* error);

// Creates `folder` (mode 0700) when `create` and it is missing, then checks
// that it is a private folder of this user; false with ERROR_FILE_NOT_FOUND
// when it is missing, ERROR_ACCESS_DENIED when it is not private, or the
// error of the folder that could not be made, as the last error.
bool PrivateFolder(const std::string& folder, bool create);

// A user's own folders of one kind in the system's temporary folder "/tmp",
// whatever TMPDIR says, so that every process of the user finds them: the
// fixed name `stem` (which should carry the user id), and past a name another
// user took first, folders "<stem>.XXXXXX" made by mkdtemp, whose names
// nobody can guess and take beforehand.

// "/tmp/<stem>", private or not.
std::string TemporaryFolderPath(const std::string& stem);

// The first of the user's private folders for `stem` (the fixed one, then
// those made past it in name order) for which `holds` is true; empty when
// none. /tmp is listed only when the fixed folder is not private or does not
// hold it, so that a lookup in the usual case checks one folder.
std::string FirstOwnTemporaryFolderWhere(const std::string& stem,
                                         absl::FunctionRef<bool(const std::string&)> holds);

// Where the user's files for `stem` are looked for first: the first of the
// user's private folders for `stem`, or "/tmp/<stem>" when there is none.
std::string FirstOwnTemporaryFolder(const std::string& stem);

// The folder to put new files in: the fixed one when it is (or can be made)
// the user's private folder, else one made past that name before, else a new
// one. Empty with the last error set when none can be had.
std::string TemporaryFolderToUse(const std::string& stem);

}  // namespace platform_internal

#endif  // PLATFORM_PRIVATE_FOLDER_H_
