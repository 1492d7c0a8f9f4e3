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
#ifndef PLATFORM_PRIVATE_FOLDER_H_
#define PLATFORM_PRIVATE_FOLDER_H_

#include <string>

namespace platform_internal {

// What keeps `folder` (an absolute path) from being a private folder of the
// calling user, in words for a log line ("it is a symbolic link", "it
// belongs to user 1001", ...); empty when it is one. When `create` and the
// folder is missing, it is made first with mode 0700 (its parent must exist).
// `error` (may be null) gets the Windows error number that goes with the
// problem: ERROR_FILE_NOT_FOUND for a missing folder, ERROR_ACCESS_DENIED for
// one that is not private, or the error of the failed call.
std::string PrivateFolderProblem(const std::string& folder, bool create, unsigned* error);

}  // namespace platform_internal

#endif  // PLATFORM_PRIVATE_FOLDER_H_
