/*
 * Manages named sandbox profiles kept as folders in a per-user store: each name hashes to an id
 * text, and that text maps to a uid and gid in the range this process may give.
 * create_app_container_profile checks that no other stored profile maps to the same uid, then
 * makes the profile folder, a profile file (name, id text, display name, description) and an inner
 * container folder given to the profile's ids, undoing all of it on failure.
 * delete_app_container_profile removes that folder again, and get_app_container_folder_path finds
 * a container by the id text read back from the profile files.
 */
#include "orvik/platform/sandbox/app_container.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <orvik/common/digest.h>
#include <orvik/common/utf.h>

#include "orvik/platform/file_ops.h"
#include "orvik/platform/sandbox/access_control.h"
#include "orvik/platform/sandbox/fd.h"
#include "orvik/platform/sandbox/identity.h"
#include "owners.h"
#include "tree_walk.h"

namespace orvik::platform::sandbox {

namespace {

constexpr std::string_view STORE_FOLDER = "AppContainerProfiles";
constexpr std::string_view PROFILE_FILE = "profile";
constexpr std::string_view CONTAINER_FOLDER = "AC";
constexpr std::string_view SID_PREFIX = "S-1-15-2-";

// Allows 1 to 64 ASCII letters, digits, dots, dashes and underscores, but not "." or "..", so a
// name is always one path component below the store.
bool valid_profile_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// An ordinary user cannot give a folder to another id: the profile gets an
// ACL entry on it instead, for the folder and for what is made in it.
bool open_to_profile(const std::string& path, const AppContainerSid& sid) {
    // The mask is rwx so the named user's rwx takes effect, while group and others get nothing; if
    // the default ACL fails, the access ACL set just before stays.
    const std::string text = "u::rwx,g::---,o::---,m::rwx,u:" + std::to_string(sid.uid) + ":rwx";
    const AclOwner acl(::acl_from_text(text.c_str()));
    if (!acl) return false;
    return ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) == 0 &&
           ::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl.get()) == 0;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// What the profile's id made in its folder: given back to the caller first, so
// that an ordinary user can list and remove it. Root needs none of this.
void take_back(int fd, const struct stat& st) {
    // Nothing is done as root, or when the caller already owns the folder with full owner bits.
    const uid_t me = ::geteuid();
    if (me == 0 || (st.st_uid == me && (st.st_mode & 0700) == 0700)) return;
    // A folder of another owner is first given back to the caller; if that fails it is left as it
    // is.
    if (st.st_uid != me && !give_back_ownership(fd, me, ::getegid())) return;
    // Never through a link: the descriptor is the folder itself.
    ::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), 0700, 0);
}

// Removes a folder's contents below an open descriptor, at any depth, without
// following links: the walk that revokes use.
bool remove_contents(int dirfd) {
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return false;
    // Returns false when the folder cannot be examined; otherwise the result of
    // remove_tree_contents, which gets take_back as its callback.
    return remove_tree_contents(dirfd, st, take_back);
}

struct StoredProfile {
    std::string name;
    std::string sid_text;
};

std::optional<StoredProfile> read_profile_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    // A single read of at most 1024 bytes: only the first two lines, name and id text, are
    // returned, and a file whose second newline is not within that read is rejected.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<std::size_t>(n));
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const auto nl2 = text.find('\n', nl + 1);
    if (nl2 == std::string_view::npos) return std::nullopt;
    return StoredProfile{std::string(text.substr(0, nl)), std::string(text.substr(nl + 1, nl2 - nl - 1))};
}

// Needs the fixed prefix and then exactly seven decimal numbers joined by single dashes, each
// fitting 32 bits; an empty part or any other character fails. Only the first number is kept.
std::optional<AppContainerSid> parse_sid_text(std::string_view text) {
    if (text.substr(0, SID_PREFIX.size()) != SID_PREFIX) return std::nullopt;
    std::string_view rest = text.substr(SID_PREFIX.size());
    std::uint32_t first = 0;
    int parts = 0;
    while (!rest.empty()) {
        std::uint64_t v = 0;
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(rest[i] - '0');
            // Checked at each digit, so the 64-bit sum never overflows.
            if (v > 0xFFFFFFFFull) return std::nullopt;
            ++i;
        }
        if (i == 0) return std::nullopt;
        if (parts == 0) first = static_cast<std::uint32_t>(v);
        ++parts;
        rest.remove_prefix(i);
        if (!rest.empty()) {
            if (rest[0] != '-') return std::nullopt;
            rest.remove_prefix(1);
            // A dash at the very end fails here instead of ending the loop as if the text were
            // complete.
            if (rest.empty()) return std::nullopt;
        }
    }
    if (parts != 7) return std::nullopt;
    // The ids come from what this broker may give: as root a range of its
    // own, otherwise the caller's subordinate ranges.
    const auto range = profile_id_range();
    if (!range) return std::nullopt;
    AppContainerSid sid;
    sid.text = std::string(text);
    // The first number picks an offset within each range: with uid_first 100000, uid_count 65536
    // and a first number of 70000, uid is 100000 + 4464 = 104464. Both ids come from the same
    // number, so different numbers can share a uid.
    sid.uid = range->uid_first + first % range->uid_count;
    sid.gid = range->gid_first + first % range->gid_count;
    return sid;
}

}  // namespace

// The name is lowercased before hashing, so names that differ only in case get the same id. Each
// of the seven words is read little-endian from the next four digest bytes, using the first 28,
// and the text then goes through parse_sid_text to get uid and gid.
std::optional<AppContainerSid> derive_app_container_sid(std::string_view name) {
    if (!valid_profile_name(name)) return std::nullopt;
    const auto digest = orvik::digest::sha256(orvik::utf::ascii_lower(name));
    std::string text(SID_PREFIX);
    for (int i = 0; i < 7; ++i) {
        const std::uint32_t w = static_cast<std::uint32_t>(digest[4 * i]) |
                                (static_cast<std::uint32_t>(digest[4 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(digest[4 * i + 2]) << 16) |
                                (static_cast<std::uint32_t>(digest[4 * i + 3]) << 24);
        if (i) text += '-';
        text += std::to_string(w);
    }
    return parse_sid_text(text);
}

std::optional<std::string> convert_sid_to_string(const AppContainerSid& sid) {
    // Gives the stored text only for an id that reports itself valid and has text.
    if (!sid.valid() || sid.text.empty()) return std::nullopt;
    return sid.text;
}

// The store lies under the first non-empty of LOCALAPPDATA, XDG_DATA_HOME or HOME/.local/share;
// with none of them set there is no store.
std::optional<std::string> profile_store_dir() {
    std::string base = env_or_empty("LOCALAPPDATA");
    if (base.empty()) base = env_or_empty("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string home = env_or_empty("HOME");
        if (home.empty()) return std::nullopt;
        base = join_path(home, ".local/share");
    }
    return join_path(base, STORE_FOLDER);
}

Result<AppContainerSid> create_app_container_profile(std::string_view name, std::string_view display_name,
                                                     std::string_view description) {
    auto sid = derive_app_container_sid(name);
    if (!sid) return SysError::Other;
    const auto store = profile_store_dir();
    if (!store) return SysError::NotFound;
    // The store is made 0711: others may pass through it but not list it.
    ORVIK_RETURN_IF_ERROR(fileio::make_directories(*store, 0711));

    // Each profile needs an id of its own: its grants and its process count are
    // the id's.
    if (const DirOwner d(::opendir(store->c_str())); d) {
        bool taken = false;
        while (dirent* e = ::readdir(d.get())) {
            if (e->d_name[0] == '.') continue;
            const auto other = read_profile_file(join_path(join_path(*store, e->d_name), PROFILE_FILE));
            if (!other) continue;
            const auto other_sid = parse_sid_text(other->sid_text);
            if (other_sid && other_sid->uid == sid->uid && other->name != name) taken = true;
        }
        if (taken) return SysError::AlreadyExists;
    }

    const std::string folder = join_path(*store, name);
    // An existing folder is reported before anything is written, so undo never removes a profile
    // this call did not make.
    if (::mkdir(folder.c_str(), 0711) != 0) return errno == EEXIST ? SysError::AlreadyExists : last_error();
    // Empties and removes the new folder, opening it without following links, and passes the given
    // error through.
    auto undo = [&](SysError e) {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) remove_contents(dir.get());
        ::rmdir(folder.c_str());
        return e;
    };
    {
        const std::string file = join_path(folder, PROFILE_FILE);
        // O_EXCL refuses a file that already exists in the new folder.
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return undo(last_error());
        // read_profile_file keeps only the first two lines, so the display name and description
        // play no part in lookups.
        std::string text(name);
        text += '\n';
        text += sid->text;
        text += '\n';
        text += display_name;
        text += '\n';
        text += description;
        text += '\n';
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return undo(last_error());
    }
    const std::string container = join_path(folder, CONTAINER_FOLDER);
    // As root the container is handed to the profile's uid and gid; otherwise it stays the
    // caller's and the profile gets ACL entries on it.
    if (::mkdir(container.c_str(), 0700) != 0) return undo(last_error());
    if (::geteuid() == 0) {
        if (::lchown(container.c_str(), sid->uid, sid->gid) != 0) return undo(last_error());
    } else if (!open_to_profile(container, *sid)) {
        return undo(last_error());
    }
    // The result of add_traverse_entries is not checked, so the profile is returned either way.
    add_traverse_entries(container, sid->uid);
    return *sid;
}

Status delete_app_container_profile(std::string_view name) {
    const auto sid = derive_app_container_sid(name);
    if (!sid) return SysError::Other;
    const auto store = profile_store_dir();
    if (!store) return SysError::NotFound;
    const std::string folder = join_path(*store, name);
    struct stat st;
    // A name with no folder counts as deleted; lstat does not follow a link, so a link there
    // reports Other below.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return last_error();
    }
    if (!S_ISDIR(st.st_mode)) return SysError::Other;
    // The traverse entries are removed before the contents, and their result is not checked.
    remove_traverse_entries(join_path(folder, CONTAINER_FOLDER), sid->uid);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return last_error();
    const bool ok = remove_contents(dir.get());
    // The descriptor is closed before rmdir, and rmdir is tried even when emptying failed; either
    // failure reports Other.
    dir.reset();
    if (::rmdir(folder.c_str()) != 0 || !ok) return SysError::Other;
    return {};
}

std::optional<std::string> get_app_container_folder_path(std::string_view sid_text) {
    const auto store = profile_store_dir();
    if (!store) return std::nullopt;
    const DirOwner d(::opendir(store->c_str()));
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string folder = join_path(*store, e->d_name);
        const auto p = read_profile_file(join_path(folder, PROFILE_FILE));
        // A match needs both the stored id text and the stored name to equal the folder's own
        // name, so a profile file copied into another folder is not taken; the first match ends
        // the scan.
        if (p && p->sid_text == sid_text && p->name == e->d_name) {
            found = join_path(folder, CONTAINER_FOLDER);
            break;
        }
    }
    return found;
}

// Without root the profile gets the ACL entries of open_to_profile on the path; as root the path
// changes owner through lchown, which does not follow a final link.
Status give_to_profile(const std::string& path, const AppContainerSid& sid) {
    if (::geteuid() != 0) {
        if (!open_to_profile(path, sid)) return last_error();
        return {};
    }
    if (::lchown(path.c_str(), sid.uid, sid.gid) != 0) return last_error();
    return {};
}

}  // namespace orvik::platform::sandbox
