// Reaching what lies beneath a root without ever following a link.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include <orvik/common/result.h>

#include "orvik/platform/fs.h"
#include "orvik/platform/sandbox/fd.h"

namespace orvik::platform::sandbox {

// Opens a path one component at a time, never through a link (also not the
// last one, which is opened as itself with O_PATH); ".." is refused.
// `ancestor` sees every folder above the last component, in order from the
// top. `st` gets the metadata of what was opened.
Result<Fd> open_no_links(const std::string& path,
                         const std::function<void(int, const struct stat&)>& ancestor, struct stat& st);

// Visits everything below a folder, folders before what they hold. Every item
// is opened relative to its folder without following links; other file systems
// are left alone. No recursion: folders still to visit wait on an explicit
// stack, and only a bounded set of their descriptors stays open (a closed one
// is opened again from a held ancestor, checked to be the same folder).
// `visit(fd, st)` gives false for a failure; the walk gives false when any
// visit or any read of a folder failed.
bool walk_tree(int root_fd, const struct stat& root_st,
               const std::function<bool(int, const struct stat&)>& visit);

// Removes everything below a folder, at any depth, with the same walk:
// `prepare` sees each folder before it is listed (and may make it listable
// again); what it holds goes before it does.
bool remove_tree_contents(int root_fd, const struct stat& root_st,
                          const std::function<void(int, const struct stat&)>& prepare);

}  // namespace orvik::platform::sandbox
