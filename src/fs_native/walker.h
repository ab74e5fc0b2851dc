// The one directory walk of search, discovery and glob: links are never
// followed, listed or entered; hidden entries are walked; ".git" entries and,
// unless includeIgnored, what the ignore files ignore are dropped; the depth
// limit is maxDepth + 1 levels below the root.
//
// The pieces are public so that a parallel walk can be built from them: a
// FolderTask is one folder still to list, list_folder lists it and derives its
// ignore context, judge_entry decides over each of its entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_context.h"
#include "orvik/common/result.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::fs {

struct WalkerConfig {
    std::string root;               // canonical root
    std::uint64_t depth_limit = 0;  // deepest level yielded; the root is level 0
    bool include_ignored = false;
    std::size_t threads = 1;  // parallel walks only
};

// threads as given (0: logical processors, at most 12, 1 when unknown);
// null: logical processors within 2..8, 4 when unknown.
std::size_t walker_thread_count(std::optional<std::uint64_t> threads);
WalkerConfig build_walker(std::string canonical_root, std::uint64_t max_depth, bool include_ignored,
                          std::optional<std::uint64_t> threads = std::nullopt);

// maxDepth + 1, saturating.
inline std::uint64_t depth_limit_for(std::uint64_t max_depth) noexcept {
    return max_depth == UINT64_MAX ? UINT64_MAX : max_depth + 1;
}
// An entry at depth is yielded when depth <= limit; a folder is entered when
// its children would still be within the limit.
inline bool may_enter(std::uint64_t depth, std::uint64_t limit) noexcept { return depth < limit; }

enum class EntryType : std::uint8_t { File, Dir, Link, Other };

// Keep or drop an entry before it is yielded or entered: the root is kept,
// links are dropped always, everything else is kept with includeIgnored,
// and otherwise ".git" (file or folder) is dropped.
bool walk_entry_filter(const WalkerConfig& cfg, bool is_root, std::string_view name, EntryType type) noexcept;

// An entry of a walk. The views are valid during the visit only.
struct WalkEntry {
    std::string_view path;  // absolute path
    std::string_view rel;   // relative to the root, raw bytes, "/"-separated; "" for the root
    std::string_view name;  // file name, "" for the root
    EntryType type = EntryType::Other;
    std::uint64_t depth = 0;
    int dir_fd = -1;  // open folder that holds the entry (-1 for the root), for openat
};

// An entry the walk could not read: a folder it could not list, or an entry
// whose type it could not learn. The view is valid during the visit only.
struct WalkError {
    int code = 0;           // errno of the failure
    std::string_view path;  // absolute path of the entry
};

// What a walk yields for each item: the entry, or why it could not be read.
using WalkItem = Result<WalkEntry, WalkError>;

// ---- pieces of a walk -------------------------------------------------------
struct FolderTask {
    std::string rel;                   // "" for the root
    std::uint64_t depth = 0;           // the folder's own level
    IgnoreContext::Ptr parent_ignore;  // context of the folder above (null for the root)
    // The open folder above, when it is still held: the folder is opened by
    // its name there, else by rel below the root.
    std::shared_ptr<const platform::UniqueFd> parent_fd;
};

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Other;
    int type_error = 0;  // errno when the type could not be learnt
};

class FolderListing {
public:
    platform::UniqueFd fd;             // the open folder
    std::vector<FolderEntry> entries;  // in the file system's order
    IgnoreContext::Ptr ignore;         // rules in force for the entries
};

// Opens the folder task.rel below the root without following any link
// (by its name in task.parent_fd, else relative to root_fd, which may be -1
// to open by path), reads all its entries and derives its ignore context.
// On failure, none and errno in err.
std::optional<FolderListing> list_folder(const WalkerConfig& cfg, int root_fd, const FolderTask& task,
                                         int& err);

// The context for the root task (parent_ignore of the root task).
IgnoreContext::Ptr root_ignore_context(const WalkerConfig& cfg);

// The item for one listed entry; an entry whose type could not be learnt
// comes as an error.
inline WalkItem entry_item(std::string_view path, std::string_view rel, const FolderEntry& entry,
                           std::uint64_t depth, int dir_fd) noexcept {
    if (entry.type_error != 0) return WalkError{entry.type_error, path};
    return WalkEntry{path, rel, entry.name, entry.type, depth, dir_fd};
}

enum class Verdict : std::uint8_t { Drop, Yield, YieldAndEnter };
// What happens to one entry at depth (its folder's depth + 1) of a listing:
// dropped by the filter, the ignore rules or the depth limit, yielded, or
// yielded and then entered (folders only). rel is the entry's relative path.
Verdict judge_entry(const WalkerConfig& cfg, const FolderListing& listing, std::string_view rel,
                    const FolderEntry& entry, std::uint64_t depth);

// Joins a folder's relative path and an entry name.
std::string child_rel(std::string_view folder_rel, std::string_view name);

// Opens the walk root as a folder (O_DIRECTORY, close-on-exec); -1 on failure.
int open_root_fd(const WalkerConfig& cfg);

// Opens the folder rel ("/"-separated names from listings) below base_fd
// without following links, a piece at a time when rel is longer than one
// path may be; -1 with errno on failure.
int open_beneath(int base_fd, std::string_view rel);

// How many open folders one walk may keep for later use: a small share of
// the process's descriptor limit, so that no tree can use them up.
std::size_t walk_fd_budget();

// ---- sequential walk -----------------------------------------------------------
enum class WalkControl : std::uint8_t { Continue, Quit };

// Yields the root, then entries depth-first in the order each folder lists
// them, and walk errors, on the calling thread.
void walk_sequential(const WalkerConfig& cfg, const std::function<WalkControl(const WalkItem&)>& visit);

}  // namespace orvik::fs
