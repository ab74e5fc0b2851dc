#include "orvik/platform/sandbox/access_control.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "orvik/platform/sandbox/fd.h"
#include "orvik/platform/sandbox/identity.h"

namespace orvik::platform::sandbox {

namespace {

struct AclEntry {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    std::uint32_t id = 0;
    unsigned perm = 0;   // 4 read, 2 write, 1 execute
};
using Entries = std::vector<AclEntry>;

constexpr unsigned PERM_X = 1;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool read_entries(const std::string& path, acl_type_t type, Entries& out) {
    out.clear();
    acl_t acl = ::acl_get_file(path.c_str(), type);
    if (!acl) return false;
    acl_entry_t e;
    for (int r = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
        AclEntry entry;
        if (::acl_get_tag_type(e, &entry.tag) != 0) {
            ::acl_free(acl);
            return false;
        }
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            void* q = ::acl_get_qualifier(e);
            if (!q) {
                ::acl_free(acl);
                return false;
            }
            entry.id = *static_cast<id_t*>(q);
            ::acl_free(q);
        }
        acl_permset_t ps;
        if (::acl_get_permset(e, &ps) != 0) {
            ::acl_free(acl);
            return false;
        }
        entry.perm = (::acl_get_perm(ps, ACL_READ) == 1 ? 4u : 0u) | (::acl_get_perm(ps, ACL_WRITE) == 1 ? 2u : 0u) |
                     (::acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1u : 0u);
        out.push_back(entry);
    }
    ::acl_free(acl);
    return true;
}

acl_t to_acl(const Entries& entries) {
    acl_t acl = ::acl_init(static_cast<int>(entries.size()));
    if (!acl) return nullptr;
    for (const AclEntry& entry : entries) {
        acl_entry_t e;
        acl_permset_t ps;
        if (::acl_create_entry(&acl, &e) != 0 || ::acl_set_tag_type(e, entry.tag) != 0) {
            ::acl_free(acl);
            return nullptr;
        }
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            id_t id = entry.id;
            if (::acl_set_qualifier(e, &id) != 0) {
                ::acl_free(acl);
                return nullptr;
            }
        }
        if (::acl_get_permset(e, &ps) != 0 || ::acl_clear_perms(ps) != 0) {
            ::acl_free(acl);
            return nullptr;
        }
        if (entry.perm & 4u) ::acl_add_perm(ps, ACL_READ);
        if (entry.perm & 2u) ::acl_add_perm(ps, ACL_WRITE);
        if (entry.perm & 1u) ::acl_add_perm(ps, ACL_EXECUTE);
        if (::acl_set_permset(e, ps) != 0) {
            ::acl_free(acl);
            return nullptr;
        }
    }
    return acl;
}

bool write_entries(const std::string& path, acl_type_t type, const Entries& entries) {
    if (type == ACL_TYPE_DEFAULT && entries.empty()) return ::acl_delete_def_file(path.c_str()) == 0;
    acl_t acl = to_acl(entries);
    if (!acl) return false;
    const bool ok = ::acl_valid(acl) == 0 && ::acl_set_file(path.c_str(), type, acl) == 0;
    ::acl_free(acl);
    return ok;
}

bool is_group_class(const AclEntry& e) {
    return e.tag == ACL_USER || e.tag == ACL_GROUP || e.tag == ACL_GROUP_OBJ;
}
bool is_named(const AclEntry& e) { return e.tag == ACL_USER || e.tag == ACL_GROUP; }

AclEntry* find(Entries& es, acl_tag_t tag, std::uint32_t id = 0) {
    for (auto& e : es)
        if (e.tag == tag && (!is_named(e) || e.id == id)) return &e;
    return nullptr;
}

// Adds perm for the id. A wider mask would also widen what other entries of
// the group class get, so those are held to what the old mask let them have.
void grant_entries(Entries& es, std::uint32_t uid, unsigned perm) {
    AclEntry* mask = find(es, ACL_MASK);
    const bool had_mask = mask != nullptr;
    const unsigned old_mask = had_mask ? mask->perm : 7u;
    if (AclEntry* mine = find(es, ACL_USER, uid)) {
        mine->perm |= perm;
        perm = mine->perm;
    } else {
        es.push_back(AclEntry{ACL_USER, uid, perm});
    }
    if (!had_mask) {
        unsigned m = 0;
        for (const auto& e : es)
            if (is_group_class(e)) m |= e.perm;
        es.push_back(AclEntry{ACL_MASK, 0, m});
    } else if ((old_mask & perm) != perm) {
        for (auto& e : es)
            if (is_group_class(e) && !(e.tag == ACL_USER && e.id == uid)) e.perm &= old_mask;
        find(es, ACL_MASK)->perm = old_mask | perm;
    }
}

// Removes the id's entries (only --x ones when traverse_only). Gives back true
// when something was removed.
bool revoke_entries(Entries& es, std::uint32_t uid, bool traverse_only) {
    const auto before = es.size();
    std::erase_if(es, [&](const AclEntry& e) {
        return e.tag == ACL_USER && e.id == uid && (!traverse_only || e.perm == PERM_X);
    });
    if (es.size() == before) return false;
    if (std::none_of(es.begin(), es.end(), is_named)) {
        if (AclEntry* mask = find(es, ACL_MASK)) {
            const unsigned m = mask->perm;
            if (AclEntry* g = find(es, ACL_GROUP_OBJ)) g->perm &= m;
            std::erase_if(es, [](const AclEntry& e) { return e.tag == ACL_MASK; });
        }
    }
    return true;
}

Entries base_entries(const Entries& access) {
    Entries out;
    for (const auto& e : access)
        if (e.tag == ACL_USER_OBJ || e.tag == ACL_GROUP_OBJ || e.tag == ACL_OTHER) out.push_back(e);
    return out;
}

bool same_base(const Entries& a, const Entries& b) {
    auto perm_of = [](const Entries& es, acl_tag_t t) -> int {
        for (const auto& e : es)
            if (e.tag == t) return static_cast<int>(e.perm);
        return -1;
    };
    for (acl_tag_t t : {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER})
        if (perm_of(a, t) != perm_of(b, t)) return false;
    return true;
}

// A file without any execute bit gets no execute right: a default ACL gives a
// new file of that kind none either.
unsigned perm_for(const struct stat& st, unsigned perm) {
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) perm &= ~PERM_X;
    return perm;
}

// Applies the change to one object; false when a write failed.
bool apply_grant(const std::string& p, const struct stat& st, std::uint32_t uid, unsigned perm) {
    Entries access;
    if (!read_entries(p, ACL_TYPE_ACCESS, access)) return false;
    grant_entries(access, uid, perm_for(st, perm));
    bool ok = write_entries(p, ACL_TYPE_ACCESS, access);
    if (S_ISDIR(st.st_mode)) {
        Entries def;
        if (!read_entries(p, ACL_TYPE_DEFAULT, def)) return false;
        if (def.empty()) def = base_entries(access);
        grant_entries(def, uid, perm);
        ok = write_entries(p, ACL_TYPE_DEFAULT, def) && ok;
    }
    return ok;
}

bool apply_revoke(const std::string& p, const struct stat& st, std::uint32_t uid) {
    Entries access;
    if (!read_entries(p, ACL_TYPE_ACCESS, access)) return false;
    bool ok = true;
    if (revoke_entries(access, uid, false)) ok = write_entries(p, ACL_TYPE_ACCESS, access);
    if (S_ISDIR(st.st_mode)) {
        Entries def;
        if (!read_entries(p, ACL_TYPE_DEFAULT, def)) return false;
        if (revoke_entries(def, uid, false)) {
            if (std::none_of(def.begin(), def.end(), [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
                same_base(def, base_entries(access)))
                def.clear();   // only the entries a grant added were left
            ok = write_entries(p, ACL_TYPE_DEFAULT, def) && ok;
        }
    }
    return ok;
}

struct Walk {
    AccessMode mode;
    std::uint32_t uid;
    unsigned perm;
    dev_t dev;
    uid_t owner_uid;
    gid_t owner_gid;
    bool failed = false;
};

void visit(Walk& w, int fd, const struct stat& st) {
    const std::string p = fd_path(fd);
    if (w.mode == AccessMode::Grant) {
        // A file the id cannot be given stays closed to it: nothing is opened
        // wider than asked, so the grant goes on.
        apply_grant(p, st, w.uid, w.perm);
    } else {
        // What the sandbox created belongs to the root's owner again, before
        // its ACL is changed: only the owner may change that.
        if (st.st_uid == w.uid && give_back_ownership(fd, w.owner_uid, w.owner_gid) != SysError::None) w.failed = true;
        if (!apply_revoke(p, st, w.uid)) w.failed = true;
    }
}

void walk_children(Walk& w, int dirfd, int depth) {
    if (depth > 512) {
        if (w.mode == AccessMode::Revoke) w.failed = true;
        return;
    }
    const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) {
        if (w.mode == AccessMode::Revoke) w.failed = true;
        return;
    }
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        if (w.mode == AccessMode::Revoke) w.failed = true;
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        Fd fd(::openat(dirfd, n, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            if (w.mode == AccessMode::Revoke) w.failed = true;
            continue;
        }
        if (st.st_dev != w.dev) continue;
        if (S_ISLNK(st.st_mode)) {
            // Never followed; a link the sandbox made is given back all the same.
            if (w.mode == AccessMode::Revoke && st.st_uid == w.uid &&
                give_back_ownership(fd.get(), w.owner_uid, w.owner_gid) != SysError::None)
                w.failed = true;
            continue;
        }
        visit(w, fd.get(), st);
        if (S_ISDIR(st.st_mode)) walk_children(w, fd.get(), depth + 1);
    }
    ::closedir(d);
}

std::vector<std::string> ancestors(const std::string& path) {
    std::vector<std::string> out;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    while (true) {
        const auto slash = p.rfind('/');
        if (slash == std::string::npos) break;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
        out.push_back(p);
        if (p == "/") break;
    }
    return out;
}

bool traverse_one(const std::string& folder, std::uint32_t uid, bool add) {
    Fd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return !add ? errno == ENOENT : false;
    const std::string p = fd_path(fd.get());
    Entries access;
    if (!read_entries(p, ACL_TYPE_ACCESS, access)) return false;
    if (add) {
        if (st.st_mode & S_IXOTH) return true;
        if (const AclEntry* mine = find(access, ACL_USER, uid); mine && (mine->perm & PERM_X)) return true;
        grant_entries(access, uid, PERM_X);
        return write_entries(p, ACL_TYPE_ACCESS, access);
    }
    if (!revoke_entries(access, uid, true)) return true;
    return write_entries(p, ACL_TYPE_ACCESS, access);
}

std::mutex registry_mutex;
std::map<std::uint32_t, std::vector<GrantedRoot>>& registry() {
    static std::map<std::uint32_t, std::vector<GrantedRoot>> r;
    return r;
}

}  // namespace

struct SecurityInfo {
    std::string path;
    struct stat st {};
    Entries access;
    Entries deflt;
};

struct NewAcl {
    std::uint32_t uid = 0;
    AccessMode mode = AccessMode::Grant;
    AccessMask mask = AccessMask::None;
    struct stat st {};
    Entries access;
    Entries deflt;
};

void SecurityInfoDeleter::operator()(SecurityInfo* p) const noexcept { delete p; }
void NewAclDeleter::operator()(NewAcl* p) const noexcept { delete p; }

SecurityInfoPtr get_named_security_info(const std::string& path, SysError* err) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    SecurityInfoPtr info(new SecurityInfo);
    if (!fd || ::fstat(fd.get(), &info->st) != 0) {
        if (err) *err = last_error();
        return nullptr;
    }
    // Links are never granted through: their own ACL cannot be read here.
    if (S_ISLNK(info->st.st_mode)) {
        if (err) *err = SysError::AccessDenied;
        return nullptr;
    }
    const std::string p = fd_path(fd.get());
    if (!read_entries(p, ACL_TYPE_ACCESS, info->access) ||
        (S_ISDIR(info->st.st_mode) && !read_entries(p, ACL_TYPE_DEFAULT, info->deflt))) {
        if (err) *err = last_error();
        return nullptr;
    }
    info->path = path;
    if (err) *err = SysError::None;
    return info;
}

NewAclPtr set_entries_in_acl(const SecurityInfo& current, const AppContainerSid& sid, AccessMode mode,
                             AccessMask mask) {
    if (!sid.valid()) return nullptr;
    if (mode == AccessMode::Grant && mask == AccessMask::None) return nullptr;
    NewAclPtr acl(new NewAcl);
    acl->uid = sid.uid;
    acl->mode = mode;
    acl->mask = mask;
    acl->st = current.st;
    acl->access = current.access;
    acl->deflt = current.deflt;
    const bool dir = S_ISDIR(current.st.st_mode);
    if (mode == AccessMode::Grant) {
        const unsigned perm = static_cast<unsigned>(mask);
        grant_entries(acl->access, sid.uid, perm_for(current.st, perm));
        if (dir) {
            if (acl->deflt.empty()) acl->deflt = base_entries(current.access);
            grant_entries(acl->deflt, sid.uid, perm);
        }
    } else {
        revoke_entries(acl->access, sid.uid, false);
        if (dir && revoke_entries(acl->deflt, sid.uid, false) &&
            std::none_of(acl->deflt.begin(), acl->deflt.end(),
                         [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
            same_base(acl->deflt, base_entries(acl->access)))
            acl->deflt.clear();
    }
    return acl;
}

SysError set_named_security_info(const std::string& path, const NewAcl& acl) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISLNK(st.st_mode) || st.st_ino != acl.st.st_ino || st.st_dev != acl.st.st_dev) return SysError::Other;
    const std::string p = fd_path(fd.get());
    const bool dir = S_ISDIR(st.st_mode);
    if (!write_entries(p, ACL_TYPE_ACCESS, acl.access)) return last_error();
    if (dir) {
        Entries now;
        const bool had = read_entries(p, ACL_TYPE_DEFAULT, now) && !now.empty();
        if ((had || !acl.deflt.empty()) && !write_entries(p, ACL_TYPE_DEFAULT, acl.deflt)) return last_error();
    }

    Walk w{acl.mode, acl.uid, static_cast<unsigned>(acl.mask), st.st_dev, st.st_uid, st.st_gid};
    if (acl.mode == AccessMode::Revoke && st.st_uid == acl.uid &&
        give_back_ownership(fd.get(), st.st_uid, st.st_gid) != SysError::None)
        w.failed = true;
    if (dir) walk_children(w, fd.get(), 0);

    const auto above = ancestors(path);
    for (const auto& a : above) {
        const bool ok = traverse_one(a, acl.uid, acl.mode == AccessMode::Grant);
        if (!ok && acl.mode == AccessMode::Revoke) w.failed = true;
    }

    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto& roots = registry()[acl.uid];
        if (acl.mode == AccessMode::Grant) {
            const bool writable = acl.mask == AccessMask::ReadWriteExecute;
            auto it = std::find_if(roots.begin(), roots.end(), [&](const GrantedRoot& r) { return r.path == path; });
            if (it == roots.end()) {
                roots.push_back(GrantedRoot{path, writable});
            } else {
                it->writable = it->writable || writable;
            }
        } else {
            std::erase_if(roots, [&](const GrantedRoot& r) { return r.path == path; });
            if (roots.empty()) registry().erase(acl.uid);
        }
    }
    return w.failed ? SysError::Other : SysError::None;
}

std::vector<GrantedRoot> granted_roots(std::uint32_t uid) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(uid);
    return it == registry().end() ? std::vector<GrantedRoot>{} : it->second;
}

void add_traverse_entries(const std::string& path, std::uint32_t uid) {
    for (const auto& a : ancestors(path)) traverse_one(a, uid, true);
}

void remove_traverse_entries(const std::string& path, std::uint32_t uid) {
    for (const auto& a : ancestors(path)) traverse_one(a, uid, false);
}

int acl_entry_permissions(const std::string& path, std::uint32_t uid, bool default_acl) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    Entries es;
    if (!read_entries(fd_path(fd.get()), default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, es)) return -1;
    for (const auto& e : es)
        if (e.tag == ACL_USER && e.id == uid) return static_cast<int>(e.perm);
    return -1;
}

}  // namespace orvik::platform::sandbox
