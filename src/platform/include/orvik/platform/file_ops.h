// Whole-file reading and writing, directory listing and creation, rename with
// replace: the Windows file services the updater's tree and chunk code uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::platform::fileio {

// Reads from fd until the end of the file or until `max` bytes are there,
// appending to out; `size_hint` (the expected length, when known) sizes the
// buffer once. False on a read error.
bool read_up_to(int fd, std::size_t max, std::string& out, std::size_t size_hint = 0);
// Writes every byte, through short writes and interruptions; false on an error.
bool write_all(int fd, const void* data, std::size_t n) noexcept;

// The whole content of a file (a link is followed).
Result<std::string> read_whole_file(const std::string& path);
// Creates or truncates the file and writes the bytes with one whole write,
// without flushing.
Status write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes);
Status write_whole_file(const std::string& path, std::string_view bytes);
// Renames, replacing a file of the target name; no write-through.
Status rename_replace(const std::string& from, const std::string& to);
// Removes a directory with everything in it (links inside are removed, not
// followed); success when nothing is left.
Status remove_tree(const std::string& path);
// Removes a file (not a directory).
Status remove_file(const std::string& path);
// Creates the directory and every missing parent; success when it exists as a
// directory afterwards (a link to a directory counts).
Status create_directories(const std::string& path);
// The same with each new folder made with `mode` (before the umask); the
// error is AlreadyExists when something other than a folder holds the name
// or a name on the way to it.
Status make_directories(const std::string& path, unsigned mode);

// A temporary file of one's own: whatever holds the name (a file or link
// left behind) is unlinked first, then the file is created exclusively and
// without following a link, written whole and flushed to the disk.
Status write_new_file(const std::string& path, std::string_view bytes);
Status write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes);
// Rename with replace, then a flush of the folder, so that the new name
// survives a power loss.
Status rename_durably(const std::string& from, const std::string& to);
Status rename_durably_at(int dir_fd, const std::string& from, const std::string& to);
// Rename that fails with AlreadyExists when the target name is taken (also by
// an empty folder, which a plain rename would replace).
Status rename_no_replace(const std::string& from, const std::string& to);
Status rename_no_replace_at(int dir_fd, const std::string& from, const std::string& to);
// Swaps two entries in one step, so that each name always holds one of them.
Status exchange_entries(const std::string& a, const std::string& b);
// Flushes a folder's entries to the disk.
bool sync_folder(const std::string& path) noexcept;
bool unlink_at(int dir_fd, const std::string& name) noexcept;

// Opens a folder itself; a link in its place is refused.
Result<UniqueFd> open_folder_no_follow(const std::string& path);
// Opens the folder at a "/"-separated relative path below root_fd, refusing a
// link in every component; with `create`, missing folders are made (mode
// 0755 before the umask) and each parent that gained one is flushed.
Result<UniqueFd> open_folder_beneath(int root_fd, std::string_view relative, bool create);

// A folder opened by a path in which no component may be a link (each one is
// opened without following), with whether every folder on the way can be
// changed only by the user or root (folder_on_the_way_is_safe, judged on the
// descriptors walked, so a name swapped afterwards changes nothing). With
// `create`, missing folders are made as open_folder_beneath makes them. A
// relative path starts at the current folder; "." and ".." are refused.
struct HeldFolder {
    UniqueFd fd;
    bool above_safe = false;
};
Result<HeldFolder> open_folder_refusing_links(const std::string& path, bool create);
// Removes everything inside a held folder, which stays; links inside are
// removed, never followed, and no path is ever built, so depth and length do
// not matter.
Status remove_contents_at(int dir_fd);
// Removes a held folder's entry `name`: a file or link, or a folder with
// everything in it.
Status remove_entry_at(int dir_fd, const std::string& name);
// Renames between two held folders: without replacing (AlreadyExists when the
// target name is taken), or exchanging the two entries in one step. Each
// folder that changed is flushed.
Status rename_no_replace_between(int from_dir, const std::string& from, int to_dir, const std::string& to);
Status exchange_between(int a_dir, const std::string& a, int b_dir, const std::string& b);
// The whole content of a regular file of a held folder (AT_FDCWD: the current
// folder), opened without waiting on a pipe and, unless `follow_link`,
// without following a link; something other than a regular file, or one of
// more than `max` bytes, fails with Other.
Result<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t max,
                                 bool follow_link = false);

// Names of a directory's entries, without "." and "..", in the order the
// system lists them.
Result<std::vector<std::string>> list_directory(const std::string& path);
// The same for a held folder.
Result<std::vector<std::string>> list_directory_at(int dir_fd);

std::uint32_t current_process_id() noexcept;

}  // namespace orvik::platform::fileio
