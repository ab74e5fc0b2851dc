// What a revoke must give back, item by item: the fixtures of folders with
// ACLs of every kind, and their state read without following links.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace orvik::broker::testing {

namespace gfs = std::filesystem;

// Mode bits, owner, and both ACLs as text, of an open item.
inline std::string item_state(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "?";
    std::string out = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) return out + " link";
    const std::string p = "/proc/self/fd/" + std::to_string(fd);
    for (acl_type_t t : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        if (t == ACL_TYPE_DEFAULT && !S_ISDIR(st.st_mode)) break;
        acl_t a = ::acl_get_file(p.c_str(), t);
        char* text = a ? ::acl_to_any_text(a, nullptr, ',', TEXT_NUMERIC_IDS) : nullptr;
        out += " | ";
        out += text ? text : "?";
        if (text) ::acl_free(text);
        if (a) ::acl_free(a);
    }
    return out;
}

inline std::string item_state(const gfs::path& p) {
    const int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "missing";
    std::string s = item_state(fd);
    ::close(fd);
    return s;
}

// The state of a folder and of everything in it, links not followed.
inline std::map<std::string, std::string> tree_state(const gfs::path& root) {
    std::map<std::string, std::string> out;
    out["."] = item_state(root);
    for (const auto& e : gfs::recursive_directory_iterator(root))
        out[gfs::relative(e.path(), root).string()] = item_state(e.path());
    return out;
}

// When each item's metadata last changed: a write of an ACL moves it even
// when the ACL stays the same.
inline std::map<std::string, std::int64_t> tree_ctimes(const gfs::path& root) {
    std::map<std::string, std::int64_t> out;
    auto add = [&](const gfs::path& p, const std::string& rel) {
        struct stat st;
        out[rel] =
            ::lstat(p.c_str(), &st) == 0 ? st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec : -1;
    };
    add(root, ".");
    for (const auto& e : gfs::recursive_directory_iterator(root))
        add(e.path(), gfs::relative(e.path(), root).string());
    return out;
}

inline void set_acl(const gfs::path& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t a = ::acl_from_text(text);
    ASSERT_NE(a, nullptr) << text;
    EXPECT_EQ(::acl_set_file(p.c_str(), type, a), 0) << p << " " << text;
    ::acl_free(a);
}

inline void make_file(const gfs::path& p, mode_t mode) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::fchmod(fd, mode);
    ::close(fd);
}

// Items whose ACLs a careless grant and revoke would change for good: another
// principal held back by the mask, a mask with no named entry, a default ACL
// of the user's own, a set-gid folder, and plain items.
inline void make_acl_fixture(const gfs::path& r) {
    gfs::create_directories(r);
    make_file(r / "masked.txt", 0640);
    set_acl(r / "masked.txt", "u::rw-,u:65534:rwx,g::r--,m::r--,o::---");
    gfs::create_directories(r / "maskonly");
    set_acl(r / "maskonly", "u::rwx,g::r-x,m::rwx,o::---");
    gfs::create_directories(r / "inherits");
    set_acl(r / "inherits", "u::rwx,u:65534:r-x,g::---,m::r-x,o::---", ACL_TYPE_DEFAULT);
    make_file(r / "inherits" / "old.txt", 0600);
    set_acl(r / "inherits" / "old.txt", "u::rw-,u:65534:rw-,g::---,m::---,o::---");
    gfs::create_directories(r / "setgid");
    ::chmod((r / "setgid").c_str(), 02750);
    make_file(r / "plain.txt", 0600);
    make_file(r / "tool.sh", 0750);
}

// The permission bits an id really gets from an item's access ACL (its entry
// held by the mask), -1 without an entry.
inline int effective(const gfs::path& p, std::uint32_t id, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t a = ::acl_get_file(p.c_str(), type);
    if (!a) return -1;
    int perm = -1, mask = 7;
    acl_entry_t e;
    for (int r = ::acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1;
         r = ::acl_get_entry(a, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t t;
        ::acl_get_tag_type(e, &t);
        acl_permset_t ps;
        ::acl_get_permset(e, &ps);
        const int bits = (::acl_get_perm(ps, ACL_READ) ? 4 : 0) | (::acl_get_perm(ps, ACL_WRITE) ? 2 : 0) |
                         (::acl_get_perm(ps, ACL_EXECUTE) ? 1 : 0);
        if (t == ACL_MASK) mask = bits;
        if (t == ACL_USER) {
            auto* q = static_cast<id_t*>(::acl_get_qualifier(e));
            if (*q == id) perm = bits;
            ::acl_free(q);
        }
    }
    ::acl_free(a);
    return perm < 0 ? -1 : (perm & mask);
}

struct ProcessResult {
    int exit_code = -1;
    std::string out;
};

// Runs a program to its end, its standard output collected.
inline ProcessResult run_process(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    ProcessResult r;
    if (rc != 0) {
        ::close(p[0]);
        return r;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace orvik::broker::testing
