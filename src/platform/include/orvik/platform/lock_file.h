// Whole-file exclusive locks, the counterpart of LockFileEx over the full range.
//
// A lock belongs to one open file (flock), so two opens of the same file in one
// process exclude each other exactly as two handles do.
#pragma once

#include <string>

#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::platform {

// Opens an existing file read-only; when it or a folder on its path is missing,
// opens it read-write, creating the file (never truncating). A path that is not
// a regular file once opened is refused with AccessDenied, as opening a folder
// as a file is refused on Windows.
Result<UniqueFd> open_lock_file(const std::string& path);

// Takes the exclusive lock without waiting. A lock held by any other open file
// gives SharingViolation.
Status try_lock_exclusive(int fd);

// Takes a shared lock without waiting: refused (SharingViolation) only while
// another open file holds the exclusive lock, never by other shared holders.
Status try_lock_shared(int fd);

}  // namespace orvik::platform
