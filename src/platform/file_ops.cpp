/*
 * Wraps POSIX file calls into the services the rest of the program uses, turning errno into
 * SysError through last_error and map_errno. Path-based calls such as write_new_file,
 * rename_durably and list_directory are thin shells over descriptor-based ones that take a held
 * folder and a single name. A folder walked by open_folder_beneath or open_folder_refusing_links
 * is opened component by component without following links, so a link swapped in later cannot
 * redirect later calls made through its descriptor. Changes that must survive a crash pair the
 * operation with an fsync of the file or of each folder whose entries changed. A failed flush
 * after a rename is ignored, because the rename has already happened.
 */
#include "orvik/platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <filesystem>

#include "orvik/platform/unique_fd.h"

namespace orvik::platform::fileio {

// Bytes go to out from `start` on: len counts the bytes held, and out.size() is the end of the
// buffer. With no hint the first buffer is 65536 bytes. When it fills, it grows to twice the bytes
// read plus 4096, so 65536 becomes 135168, each size capped at max. Callers pass the expected
// length plus one, so an unchanged file leaves room and the next read sees end of file without
// another grow.
bool read_up_to(int fd, std::size_t max, std::string& out, std::size_t size_hint) {
    const std::size_t start = out.size();
    std::size_t len = start;
    out.resize(start + std::min(max, size_hint > 0 ? size_hint : std::size_t{65536}));
    while (len - start < max) {
        if (len == out.size()) out.resize(start + std::min(max, 2 * (out.size() - start) + 4096));
        const ssize_t r = ::read(fd, out.data() + len, out.size() - len);
        if (r < 0) {
            if (errno == EINTR) continue;
            // On a failed read, out keeps the bytes read so far, and errno still holds the read's
            // error for the caller.
            out.resize(len);
            return false;
        }
        // A read of zero bytes is end of file. The loop condition also stops once max bytes are
        // held.
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    // Drops the unused tail of the buffer.
    out.resize(len);
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(data);
    // A short write leaves n above zero, and the loop sends the rest from where it stopped. With n
    // of zero, write is never called and the result is true.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

Result<std::string> read_whole_file(const std::string& path) {
    // A failed open or fstat is returned as the errno of whichever call failed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return last_error();
    // The size is a hint: the file may grow or shrink while it is read.
    const std::size_t hint =
        S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
    std::string out;
    // SIZE_MAX as max means no limit, so only end of file or an error ends the read.
    if (!read_up_to(fd.get(), SIZE_MAX, out, hint)) return last_error();
    return out;
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f || !write_all(f.get(), bytes.data(), bytes.size())) return last_error();
    // Taking the descriptor back before closing it lets a failed close be returned here rather
    // than passed over.
    const int fd = f.release();
    if (::close(fd) != 0) return last_error();
    return {};
}

Status write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Only reinterprets the bytes as chars, with the same length.
    return write_whole_file(path,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status remove_tree(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw. A path that does not exist removes nothing and is
    // not an error.
    std::filesystem::remove_all(path, ec);
    if (ec) return map_errno(ec.value());
    return {};
}

Status rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

Status make_directories(const std::string& path, unsigned mode) {
    if (path.empty()) return SysError::NotFound;
    // The whole path first: its parents mostly exist already.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    int e = errno;
    // ENOENT means a parent is missing, so the parents are built recursively and this folder is
    // then tried again. For "a/b/c" where only "a" exists, mkdir of a/b/c fails, the recursion
    // makes a/b, and the retry makes a/b/c.
    if (e == ENOENT) {
        const std::string parent = parent_path(path);
        // A single name (empty parent) or the root (a parent equal to itself) ends the recursion.
        if (parent.empty() || parent == path) return SysError::NotFound;
        ORVIK_RETURN_IF_ERROR(make_directories(parent, mode));
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
        e = errno;
    }
    struct stat st;
    // The name can be held by a folder after EEXIST, or after another process made it first. stat
    // follows a link, so a link to a folder also counts as success.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // EEXIST: something else holds the name; ENOTDIR: something else holds a
    // name on the way.
    return e == EEXIST || e == ENOTDIR ? SysError::AlreadyExists : map_errno(e);
}

Status create_directories(const std::string& path) {
    Status made = make_directories(path, 0755);
    // Unlike make_directories, a name held by something other than a folder is reported as
    // NotFound.
    if (!made && made.error() == SysError::AlreadyExists) return SysError::NotFound;
    return made;
}

Status write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
    // Removing the name first clears a stale file or link; ENOENT just means nothing was there.
    // O_EXCL with O_NOFOLLOW then fails, rather than writing through, if anything appears at the
    // name between the two calls.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    UniqueFd f(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // fsync runs before close, so the content is on the disk before a caller renames the file into
    // place.
    if (!f || !write_all(f.get(), bytes.data(), bytes.size()) || ::fsync(f.get()) != 0) return last_error();
    if (::close(f.release()) != 0) return last_error();
    return {};
}

Status write_new_file(const std::string& path, std::string_view bytes) {
    return write_new_file_at(AT_FDCWD, path, bytes);
}

bool sync_folder(const std::string& path) noexcept {
    // An empty path, which parent_path gives for a bare name, means the current folder.
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

Status rename_durably_at(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return last_error();
    // The rename has happened; a failed flush only weakens its durability.
    (void)::fsync(dir_fd);
    return {};
}

Status rename_durably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    (void)sync_folder(parent_path(to));
    return {};
}

Status rename_no_replace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the check for the target and the rename one step, and EEXIST maps to
    // AlreadyExists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    (void)sync_folder(parent_path(to));
    // A move between folders also removed an entry from the source folder, so that folder is
    // flushed as well.
    if (parent_path(from) != parent_path(to)) (void)sync_folder(parent_path(from));
    return {};
}

Status rename_no_replace_at(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    (void)::fsync(dir_fd);
    return {};
}

Status exchange_entries(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
    (void)sync_folder(parent_path(a));
    if (parent_path(a) != parent_path(b)) (void)sync_folder(parent_path(b));
    return {};
}

bool unlink_at(int dir_fd, const std::string& name) noexcept {
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

Result<UniqueFd> open_folder_no_follow(const std::string& path) {
    // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are still
    // followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_error();
    return fd;
}

namespace {
// The folder `name` beneath `dir_fd`, never through a link; with `create`, made
// first when missing. On failure errno tells why.
UniqueFd open_child_folder(int dir_fd, const std::string& name, bool create) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir_fd, name.c_str(), flags));
    // Only a missing entry is created. A link or file in the way fails with its own errno. EEXIST
    // from mkdirat means another process made the folder in between, and the reopen still
    // proceeds.
    if (!next && errno == ENOENT && create) {
        if (::mkdirat(dir_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return next;
        (void)::fsync(dir_fd);
        next.reset(::openat(dir_fd, name.c_str(), flags));
    }
    return next;
}
}  // namespace

Result<UniqueFd> open_folder_beneath(int root_fd, std::string_view relative, bool create) {
    // Reopening "." gives a descriptor of its own, which the loop replaces step by step while
    // root_fd stays as it was.
    UniqueFd current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return last_error();
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string name(relative.substr(start, slash - start));
        start = slash + 1;
        // Empty names from a leading, trailing or doubled slash are skipped, so "a//b/" walks a,
        // then b.
        if (name.empty()) continue;
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) return SysError::NotFound;
        UniqueFd next = open_child_folder(current.get(), name, create);
        // A link in the way reads as ELOOP or ENOTDIR: the path is not a folder here.
        if (!next) return last_error();
        current = std::move(next);
    }
    return current;
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    return list_directory_at(fd.get());
}

Result<HeldFolder> open_folder_refusing_links(const std::string& path, bool create) {
    if (path.empty() || path.find('\0') != std::string::npos) return SysError::NotFound;
    const bool absolute = path.front() == '/';
    // The walk starts at "/" or at the current folder, and every component after that is opened
    // relative to the previous descriptor.
    UniqueFd current(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return last_error();
    HeldFolder held;
    held.above_safe = true;
    // The folders above a relative path are those of the current folder.
    if (!absolute) {
        const auto cwd = canonical_path(".");
        // For a relative path, the folders above are judged by the canonical path of the current
        // folder, and the current folder itself through the descriptor just opened.
        held.above_safe = cwd && folders_above_are_safe(*cwd) && [&] {
            const auto info = stat_fd(current.get());
            return info && folder_on_the_way_is_safe(*info);
        }();
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) names.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name == "." || name == "..") return SysError::NotFound;
        // Each folder is judged before its child is opened from it. Once one fails, above_safe
        // stays false and no further stat is made.
        if (held.above_safe) {
            const auto info = stat_fd(current.get());
            held.above_safe = info && folder_on_the_way_is_safe(*info);
        }
        UniqueFd next = open_child_folder(current.get(), name, create);
        if (!next) {
            // The failure is recorded before fstatat runs, so the error returned is the open's,
            // not the probe's.
            const SysError failure = last_error();
            // A link in the way is refused, whatever it points to: never "not found".
            struct stat st;
            // The entry is looked at without following it, so a link is refused even when the open
            // failed for some other reason.
            if (errno == ELOOP || (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISLNK(st.st_mode)))
                return SysError::Other;
            return failure;
        }
        current = std::move(next);
    }
    held.fd = std::move(current);
    return held;
}

namespace {
Status remove_contents_below(int dir_fd, int depth) {
    // Depth beyond 4096 fails with Other, which bounds both the recursion and the descriptors held
    // open at once.
    if (depth > 4096) return SysError::Other;
    ORVIK_ASSIGN_OR_RETURN(const std::vector<std::string> names, list_directory_at(dir_fd));
    for (const std::string& name : names) {
        // Files and links go with a plain unlink, and ENOENT means the entry is already gone. A
        // folder makes that unlink fail with EISDIR on Linux, or EPERM as POSIX allows, and is
        // then emptied and removed.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return last_error();
        // O_NOFOLLOW keeps a link swapped in for the folder from being entered.
        UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return last_error();
        ORVIK_RETURN_IF_ERROR(remove_contents_below(sub.get(), depth + 1));
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    }
    return {};
}
}  // namespace

Status remove_contents_at(int dir_fd) { return remove_contents_below(dir_fd, 0); }

Status remove_entry_at(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return last_error();
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return last_error();
    // The depth starts at 1 because sub lies one level below dir_fd.
    ORVIK_RETURN_IF_ERROR(remove_contents_below(sub.get(), 1));
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

Status rename_no_replace_between(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    (void)::fsync(to_dir);
    if (from_dir != to_dir) (void)::fsync(from_dir);
    return {};
}

Status exchange_between(int a_dir, const std::string& a, int b_dir, const std::string& b) {
    if (::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
    (void)::fsync(a_dir);
    if (a_dir != b_dir) (void)::fsync(b_dir);
    return {};
}

Result<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t max, bool follow_link) {
    if (name.find('\0') != std::string::npos) return SysError::NotFound;
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW)));
    if (!fd) return last_error();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_error();
    // O_NONBLOCK lets the open of a fifo return at once instead of waiting for a writer, and this
    // check then refuses it along with every other non-regular file.
    if (!S_ISREG(st.st_mode)) return SysError::Other;
    std::string out;
    const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
    // One byte beyond max is read so that a file that is too large can be told apart. With max 100
    // and a 150-byte file, the hint 151 is capped to 101, 101 bytes are read, and 101 > 100 fails
    // with Other.
    if (!read_up_to(fd.get(), max == SIZE_MAX ? max : max + 1, out,
                    max == SIZE_MAX ? hint : std::min(hint, max + 1)))
        return last_error();
    if (out.size() > max) return SysError::Other;
    return out;
}

Result<std::vector<std::string>> list_directory_at(int dir_fd) {
    // Reopening "." gives fdopendir and closedir a descriptor of their own, so dir_fd stays open
    // and its read position is not touched.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return last_error();
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const SysError failure = last_error();
        ::close(listing);
        return failure;
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                const SysError failure = last_error();
                ::closedir(dir);
                return failure;
            }
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace orvik::platform::fileio
