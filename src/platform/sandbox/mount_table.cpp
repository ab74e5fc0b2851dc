/*
 * Tells whether a path lies on a pseudo file system: on_pseudo_file_system takes the path's mount
 * id from statx and follows parent ids through the table that read_mount_table parses, until it
 * meets a listed type, a root or an unknown id.
 */
#include "orvik/platform/sandbox/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace orvik::platform::sandbox {

namespace {

// The kernel writes space, tab, newline and backslash in a mount point as
// three octal digits after a backslash.
std::string unescaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // All three digits must lie within the string; a backslash without them is copied
        // unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            // Octal to a byte: \040 gives 0*64 + 4*8 + 0 = 32, a space.
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::vector<MountEntry> read_mount_table() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, options, word;
        if (!(fields >> id >> parent >> dev >> root >> point >> options)) continue;
        // Skips any number of optional fields up to the lone '-'; a line without it, or with no
        // type after it, is dropped.
        while (fields >> word && word != "-") {}
        std::string type;
        if (word != "-" || !(fields >> type)) continue;
        MountEntry e;
        try {
            // A non-numeric id drops the line instead of throwing out of the read.
            e.id = std::stoull(id);
            e.parent = std::stoull(parent);
        } catch (...) { continue; }
        e.point = unescaped(point);
        e.type = std::move(type);
        out.push_back(std::move(e));
    }
    return out;
}

bool is_pseudo_file_system(std::string_view type) {
    static constexpr std::string_view PSEUDO[] = {
        "proc",    "sysfs",       "devtmpfs",  "devpts",    "cgroup", "cgroup2",    "securityfs",
        "debugfs", "tracefs",     "configfs",  "bpf",       "pstore", "efivarfs",   "fusectl",
        "mqueue",  "binfmt_misc", "hugetlbfs", "selinuxfs", "nsfs",   "rpc_pipefs", "nfsd"};
    for (std::string_view p : PSEUDO)
        if (type == p) return true;
    return false;
}

std::optional<bool> on_pseudo_file_system(const std::string& path) {
    struct statx stx;
    // A final symlink is judged by its own mount, not by its target's; a reply without a mount id
    // leaves the answer unknown.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
        !(stx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    std::map<std::uint64_t, MountEntry> by_id;
    for (auto& e : read_mount_table()) by_id.emplace(e.id, std::move(e));
    std::uint64_t id = stx.stx_mnt_id;
    if (by_id.find(id) == by_id.end()) return std::nullopt;
    // Up to the namespace's root, whose parent lies outside the table.
    for (std::size_t depth = 0; depth < by_id.size(); ++depth) {
        // The walk takes at most one step per entry, so a loop of parent ids cannot spin forever.
        const auto it = by_id.find(id);
        // A parent id missing from the table ends the walk as not pseudo.
        if (it == by_id.end()) return false;
        if (is_pseudo_file_system(it->second.type)) return true;
        if (it->second.parent == id) return false;
        id = it->second.parent;
    }
    return false;
}

}  // namespace orvik::platform::sandbox
