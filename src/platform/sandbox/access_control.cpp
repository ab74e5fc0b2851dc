#include "orvik/platform/sandbox/access_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "acl_entries.h"
#include "acl_records.h"
#include "orvik/platform/sandbox/fd.h"
#include "orvik/platform/sandbox/identity.h"
#include "tree_walk.h"

namespace orvik::platform::sandbox {

using namespace acl;

namespace {

std::vector<std::uint32_t> with_id(std::vector<std::uint32_t> ids, std::uint32_t uid) {
    if (std::find(ids.begin(), ids.end(), uid) == ids.end()) ids.push_back(uid);
    return ids;
}

// Sockets, FIFOs and device nodes are not files a grant is for.
bool special(const struct stat& st) {
    return S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

bool names_user(const Entries& es, std::uint32_t id) {
    return std::any_of(es.begin(), es.end(),
                       [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == id; });
}

// Grant entries on an item that this record store knows nothing of: another
// store's (another user, or another data folder of this user). Neither their
// store nor this one can restore what the other recorded, so they are told
// apart from the owner's own entries by their ids.
std::vector<std::uint32_t> foreign_holders(const ItemAcl& now, const Record* r,
                                           const std::vector<std::uint32_t>& known) {
    std::vector<std::uint32_t> out;
    for (const Entries* es : {&now.access, &now.deflt})
        for (const auto& e : *es) {
            if (e.tag != ACL_USER || !is_profile_id(e.id)) continue;
            if (std::find(known.begin(), known.end(), e.id) != known.end()) continue;
            if (r && (names_user(r->access, e.id) || names_user(r->deflt, e.id))) continue;
            if (std::find(out.begin(), out.end(), e.id) == out.end()) out.push_back(e.id);
        }
    return out;
}

std::vector<std::uint32_t> joined(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    for (auto id : b) a = with_id(std::move(a), id);
    return a;
}

// The item is what the record and the ids' entries make of it.
bool matches(const Record& r, const ItemAcl& now, bool dir, const std::vector<std::uint32_t>& ids) {
    return same_acl(with_holders(r.access, holders_in(now.access, ids), r.access), now.access) &&
           (!dir || same_acl(with_holders(r.deflt, holders_in(now.deflt, ids), r.access), now.deflt));
}

// An item that other stores' grants alone made other than plain: taking
// their entries away gives what it had, which any store can give back.
std::optional<ItemAcl> plain_beneath(const ItemAcl& now, bool dir,
                                     const std::vector<std::uint32_t>& foreign) {
    // A grant on a plain item makes its mask exactly what the group class
    // needs; any other mask was the item's own.
    for (const Entries* es : {&now.access, &now.deflt}) {
        unsigned group_class = 0;
        const AclEntry* mask = nullptr;
        for (const auto& e : *es) {
            if (is_group_class(e)) group_class |= e.perm;
            if (e.tag == ACL_MASK) mask = &e;
        }
        if (mask && mask->perm != group_class) return std::nullopt;
    }
    ItemAcl a = now;
    for (auto id : foreign) strip_unrecorded(a.access, a.deflt, dir, id);
    if (!plain(a, dir)) return std::nullopt;
    return a;
}

struct GrantPlan {
    std::optional<ItemAcl> wanted;  // nothing when the item stays as it is
    bool record_changed = false;    // the change needs the record on disk first
};

// What a grant of access_perm (and default_perm on folders) for the id makes
// of an item; notes its earlier ACL in the records.
GrantPlan plan_grant(RecordStore* store, const struct stat& st, const ItemAcl& now, std::uint32_t uid,
                     unsigned access_perm, unsigned default_perm) {
    const bool dir = S_ISDIR(st.st_mode);
    GrantPlan plan;
    Record* r = record_for(store, st);
    const std::optional<Record> before = r ? std::optional<Record>(*r) : std::nullopt;
    std::vector<std::uint32_t> foreign;
    if (r) {
        foreign = foreign_holders(now, r, with_id(r->holders, uid));
        if (!matches(*r, now, dir, joined(with_id(r->holders, uid), foreign))) {
            // Changed by someone else since it was recorded: what it is now,
            // without the holders' own entries, is what it had.
            Record fresh{st.st_uid, st.st_mode & S_IFMT, now.access, now.deflt, r->holders};
            for (auto id : joined(with_id(r->holders, uid), foreign)) {
                std::erase_if(fresh.access,
                              [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == id; });
                std::erase_if(fresh.deflt,
                              [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == id; });
            }
            *r = std::move(fresh);
        }
    } else if (store && !plain(now, dir)) {
        foreign = foreign_holders(now, nullptr, {uid});
        Record fresh{st.st_uid, st.st_mode & S_IFMT, now.access, now.deflt, {}};
        if (auto beneath = plain_beneath(now, dir, foreign)) {
            fresh.access = std::move(beneath->access);
            fresh.deflt = std::move(beneath->deflt);
        } else {
            foreign.clear();  // what they changed is part of what it had
        }
        // The id's own entries there are left of an earlier grant of it.
        strip_unrecorded(fresh.access, fresh.deflt, dir, uid);
        r = &store->add(key_of(st), std::move(fresh));
    }
    Holders access_holders, default_holders;
    if (r) {
        r->holders = with_id(std::move(r->holders), uid);
        // Other stores' grants stay in force while they last.
        access_holders = holders_in(now.access, joined(r->holders, foreign));
        default_holders = holders_in(now.deflt, joined(r->holders, foreign));
    } else {
        access_holders = {{uid, perm_of_user(now.access, uid)}};
        default_holders = {{uid, perm_of_user(now.deflt, uid)}};
    }
    for (auto& h : access_holders)
        if (h.first == uid) h.second |= access_perm;
    for (auto& h : default_holders)
        if (h.first == uid) h.second |= default_perm;
    // Without a record folder the entries are added to what is there.
    const Entries& access_before = r ? r->access : now.access;
    const Entries& default_before = r ? r->deflt : now.deflt;
    ItemAcl wanted;
    wanted.access = with_holders(access_before, access_holders, access_before);
    if (dir) wanted.deflt = with_holders(default_before, default_holders, access_before);
    if (!same_acl(wanted.access, now.access) || (dir && !same_acl(wanted.deflt, now.deflt)))
        plan.wanted = std::move(wanted);
    const Record* after = store ? store->find(key_of(st)) : nullptr;
    plan.record_changed = (after != nullptr) != before.has_value() || (after && !(*after == *before));
    return plan;
}

// What the revoke of the id makes of an item; updates its record.
std::optional<ItemAcl> plan_revoke(RecordStore* store, const struct stat& st, const ItemAcl& now,
                                   std::uint32_t uid) {
    const bool dir = S_ISDIR(st.st_mode);
    ItemAcl wanted = now;
    if (Record* r = record_for(store, st)) {
        // An id whose grant was killed before its records were written may
        // sit in a record another grant made later: it goes from there too.
        if (std::find(r->holders.begin(), r->holders.end(), uid) == r->holders.end() &&
            (perm_of_user(r->access, uid) != 0 || perm_of_user(r->deflt, uid) != 0))
            strip_unrecorded(r->access, r->deflt, dir, uid);
        std::vector<std::uint32_t> left = r->holders;
        std::erase(left, uid);
        const auto foreign = foreign_holders(now, r, with_id(r->holders, uid));
        if (matches(*r, now, dir, joined(with_id(r->holders, uid), foreign))) {
            // Other stores' entries stay only where what the item had is
            // plain: those stores take theirs away without a record. Where it
            // is not, their records hold this store's entries as part of
            // what the item had, and the item gets exactly its own back.
            const bool keep = plain(ItemAcl{r->access, r->deflt}, dir);
            const auto live = keep ? joined(left, foreign) : left;
            wanted.access = with_holders(r->access, holders_in(now.access, live), r->access);
            if (dir) wanted.deflt = with_holders(r->deflt, holders_in(now.deflt, live), r->access);
        } else {
            // Changed by someone else meanwhile: only the id's own entries go.
            std::erase_if(wanted.access, [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == uid; });
            std::erase_if(wanted.deflt, [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == uid; });
        }
        if (left.empty())
            store->erase(key_of(st));
        else
            r->holders = std::move(left);
    } else if (!strip_unrecorded(wanted.access, wanted.deflt, dir, uid)) {
        return std::nullopt;
    }
    if (same_acl(wanted.access, now.access) && (!dir || same_acl(wanted.deflt, now.deflt)))
        return std::nullopt;
    return wanted;
}

// An item the sandbox made comes back with its mode bits alone: whatever
// entries and default ACL it put there go (a default ACL of its making would
// open what the owner makes there later). Only other grants' entries, which
// their own revokes take away, stay while they last.
ItemAcl made_by_sandbox(const ItemAcl& now, bool dir, std::uint32_t uid) {
    ItemAcl out;
    out.access = mode_bits_only(now.access);
    if (AclEntry* o = find(out.access, ACL_OTHER)) o->perm &= ~2u;
    Holders access_holders, default_holders;
    for (const auto& e : now.access)
        if (e.tag == ACL_USER && e.id != uid && is_profile_id(e.id))
            access_holders.emplace_back(e.id, e.perm);
    for (const auto& e : now.deflt)
        if (e.tag == ACL_USER && e.id != uid && is_profile_id(e.id))
            default_holders.emplace_back(e.id, e.perm);
    const Entries base = out.access;
    out.access = with_holders(base, access_holders, base);
    if (dir && !default_holders.empty()) out.deflt = with_holders({}, default_holders, base);
    return out;
}

std::mutex registry_mutex;
std::map<std::uint32_t, std::vector<GrantedRoot>>& registry() {
    static std::map<std::uint32_t, std::vector<GrantedRoot>> r;
    return r;
}

SysError failure() {
    const SysError e = last_error();
    return e == SysError::None ? SysError::Other : e;
}

// The grant of one id over a set of items, in two passes: the first plans
// every change and brings the records to the disk, the second makes the
// changes. A broker killed at any point leaves records that describe every
// change it made.
class GrantPass {
public:
    GrantPass(RecordStore* store, std::uint32_t uid) : store_(store), uid_(uid) {}

    // First pass. Gives false when the item's ACL could not be read.
    bool plan(int fd, const struct stat& s, unsigned access_perm, unsigned default_perm) {
        if (S_ISLNK(s.st_mode) || special(s)) return true;
        if (!wants_.emplace(key_of(s), Want{access_perm, default_perm}).second) return true;
        ItemAcl now;
        if (!read_item(fd_path(fd), S_ISDIR(s.st_mode), now)) return false;
        GrantPlan p = plan_grant(store_, s, now, uid_, access_perm, default_perm);
        changes_.emplace(key_of(s), Change{std::move(now), std::move(p.wanted)});
        return true;
    }
    // Traverse (--x) on a closed folder above a root. Only a grant that is
    // nothing but traverse is taken away again: a folder the id reaches as
    // part of another root keeps its entry.
    void plan_traverse(int fd, const struct stat& a) {
        if (a.st_mode & S_IXOTH) return;
        ItemAcl now;
        if (!read_item(fd_path(fd), S_ISDIR(a.st_mode), now) || (perm_of_user(now.access, uid_) & PERM_X))
            return;
        plan(fd, a, PERM_X, 0);
    }

    bool save() { return !store_ || store_->save(); }

    // Second pass. An item that changed since it was planned, or that is new,
    // is planned again; when that changes its record it waits for a third
    // pass, after the records are on disk again. Gives false when the change
    // could not be written.
    bool apply(int fd, const struct stat& s) {
        if (S_ISLNK(s.st_mode) || special(s)) return true;
        const Key k = key_of(s);
        if (done_.count(k)) return true;
        const auto want = wants_.find(k);
        if (want == wants_.end()) return true;  // not the grant's (a new item inherits)
        const bool dir = S_ISDIR(s.st_mode);
        const std::string p = fd_path(fd);
        ItemAcl now;
        if (!read_item(p, dir, now)) return false;
        auto planned = changes_.find(k);
        if (planned != changes_.end() && same_acl(planned->second.now.access, now.access) &&
            same_acl(planned->second.now.deflt, now.deflt)) {
            done_.insert(k);
            return !planned->second.wanted || write_item(p, dir, now, *planned->second.wanted);
        }
        GrantPlan again = plan_grant(store_, s, now, uid_, want->second.access, want->second.deflt);
        if (!again.wanted) {
            done_.insert(k);
            return true;
        }
        if (again.record_changed) {
            changes_[k] = Change{std::move(now), std::move(again.wanted)};
            waiting_ = true;
            return true;
        }
        done_.insert(k);
        return write_item(p, dir, now, *again.wanted);
    }
    bool waiting() const { return waiting_; }
    void next_round() { waiting_ = false; }

private:
    struct Want {
        unsigned access = 0, deflt = 0;
    };
    struct Change {
        ItemAcl now;
        std::optional<ItemAcl> wanted;  // nothing when the item stays as it is
    };
    RecordStore* store_;
    std::uint32_t uid_;
    std::unordered_map<Key, Want, KeyHash> wants_;  // an item linked twice is planned once
    std::unordered_map<Key, Change, KeyHash> changes_;
    std::unordered_set<Key, KeyHash> done_;
    bool waiting_ = false;
};

}  // namespace

// What the sandbox made is given back to the root's owner, without the
// set-uid, set-gid and world-writable bits it may have put on it.
bool hand_back_to_owner(int fd, const struct stat& st, std::uint32_t owner_uid, std::uint32_t owner_gid) {
    if (!give_back_ownership(fd, owner_uid, owner_gid)) return false;
    if (S_ISLNK(st.st_mode)) return true;
    struct stat now;
    if (::fstat(fd, &now) != 0) return false;
    const mode_t unsafe = S_ISUID | S_ISGID | S_IWOTH;
    if ((now.st_mode & unsafe) == 0) return true;
    return ::fchmodat(AT_FDCWD, fd_path(fd).c_str(), now.st_mode & 07777 & ~unsafe, 0) == 0;
}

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
};

void SecurityInfoDeleter::operator()(SecurityInfo* p) const noexcept { delete p; }
void NewAclDeleter::operator()(NewAcl* p) const noexcept { delete p; }

Result<SecurityInfoPtr> get_named_security_info(const std::string& path) {
    SecurityInfoPtr info(new SecurityInfo);
    // Links are never granted through, in any component.
    ORVIK_ASSIGN_OR_RETURN(const Fd fd, open_no_links(path, nullptr, info->st));
    const std::string p = fd_path(fd.get());
    if (!read_entries(p, ACL_TYPE_ACCESS, info->access) ||
        (S_ISDIR(info->st.st_mode) && !read_entries(p, ACL_TYPE_DEFAULT, info->deflt)))
        return last_error();
    info->path = path;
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
    return acl;
}

namespace {

Status grant_tree(const std::string& path, const NewAcl& acl, RecordStore* store) {
    const unsigned perm = static_cast<unsigned>(acl.mask);
    struct stat st;
    auto opened = open_no_links(path, nullptr, st);
    if (!opened) return failure();
    const Fd root = std::move(opened).value();
    if (S_ISLNK(st.st_mode) || special(st) || st.st_ino != acl.st.st_ino || st.st_dev != acl.st.st_dev)
        return SysError::Other;
    const bool dir = S_ISDIR(st.st_mode);
    GrantPass pass(store, acl.uid);

    // The plan: the root itself first, which must be readable; a file the id
    // cannot be given stays closed to it, nothing is opened wider than asked,
    // and the grant goes on.
    if (!pass.plan(root.get(), st, perm_for(st, perm), perm)) return failure();
    if (dir)
        walk_tree(root.get(), st, [&](int fd, const struct stat& s) {
            pass.plan(fd, s, perm_for(s, perm), perm);
            return true;
        });
    struct stat ignored;
    (void)open_no_links(
        path, [&](int fd, const struct stat& a) { pass.plan_traverse(fd, a); }, ignored);
    if (!pass.save()) return SysError::Other;

    // The changes, with the records already on disk; the root first: when
    // it cannot be granted, nothing else changes (its records name the id
    // until the profile goes, and describe no change).
    auto apply_all = [&] {
        if (dir) walk_tree(root.get(), st, [&](int fd, const struct stat& s) { return pass.apply(fd, s); });
        (void)open_no_links(
            path, [&](int fd, const struct stat& a) { pass.apply(fd, a); }, ignored);
    };
    if (!pass.apply(root.get(), st)) return failure();
    apply_all();
    // Items that changed meanwhile, a bounded number of times.
    for (int round = 0; round < 3 && pass.waiting(); ++round) {
        if (!pass.save()) return SysError::Other;
        pass.next_round();
        (void)pass.apply(root.get(), st);
        apply_all();
    }
    return {};
}

Status revoke_tree(const std::string& path, const NewAcl& acl, RecordStore* store) {
    const std::uint32_t uid = acl.uid;
    struct stat st;
    auto opened = open_no_links(path, nullptr, st);
    if (!opened) return failure();
    const Fd root = std::move(opened).value();
    if (S_ISLNK(st.st_mode) || st.st_ino != acl.st.st_ino || st.st_dev != acl.st.st_dev)
        return SysError::Other;
    const uid_t owner_uid = st.st_uid;
    const gid_t owner_gid = st.st_gid;
    std::unordered_set<Key, KeyHash> seen;  // an item linked twice is restored once
    auto revoke = [&](int fd, const struct stat& s) {
        if (!seen.insert(key_of(s)).second) return true;
        bool ok = true;
        // What the sandbox created belongs to the root's owner again, before
        // its ACL is changed: only the owner may change that.
        const bool made = s.st_uid == uid;
        if (made && !hand_back_to_owner(fd, s, owner_uid, owner_gid)) ok = false;
        if (!S_ISLNK(s.st_mode)) {
            const std::string p = fd_path(fd);
            const bool d = S_ISDIR(s.st_mode);
            ItemAcl now;
            if (!read_item(p, d, now)) return false;
            if (made) {
                if (record_for(store, s)) store->erase(key_of(s));
                ok = write_item(p, d, now, made_by_sandbox(now, d, uid)) && ok;
            } else if (auto wanted = plan_revoke(store, s, now, uid)) {
                ok = write_item(p, d, now, *wanted) && ok;
            }
        }
        return ok;
    };
    bool ok = revoke(root.get(), st);
    if (S_ISDIR(st.st_mode) && !walk_tree(root.get(), st, revoke)) ok = false;
    struct stat ignored;
    (void)open_no_links(
        path,
        [&](int fd, const struct stat& a) {
            const std::string p = fd_path(fd);
            const bool d = S_ISDIR(a.st_mode);
            ItemAcl now;
            if (!read_item(p, d, now)) {
                ok = false;
                return;
            }
            if (perm_of_user(now.access, uid) != PERM_X || perm_of_user(now.deflt, uid) != 0) return;
            auto wanted = plan_revoke(store, a, now, uid);
            if (wanted && !write_item(p, d, now, *wanted)) ok = false;
        },
        ignored);
    if (store && !store->save()) ok = false;
    if (!ok) return SysError::Other;
    return {};
}

std::optional<RecordStore> open_store(const std::string& record_dir) {
    if (record_dir.empty()) return std::nullopt;
    return RecordStore::open(record_dir);
}

}  // namespace

Status set_named_security_info(const std::string& path, const NewAcl& acl, const std::string& record_dir) {
    std::optional<RecordStore> store = open_store(record_dir);
    if (!record_dir.empty() && !store) return SysError::Other;
    RecordStore* records = store ? &*store : nullptr;
    const Status result =
        acl.mode == AccessMode::Grant ? grant_tree(path, acl, records) : revoke_tree(path, acl, records);
    if (acl.mode == AccessMode::Grant && !result) return result;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto& roots = registry()[acl.uid];
        if (acl.mode == AccessMode::Grant) {
            const bool writable = acl.mask == AccessMask::ReadWriteExecute;
            auto it = std::find_if(roots.begin(), roots.end(),
                                   [&](const GrantedRoot& r) { return r.path == path; });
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
    return result;
}

Status forget_acl_holder(const std::string& record_dir, std::uint32_t uid) {
    auto store = RecordStore::open(record_dir);
    if (!store) return SysError::Other;
    store->forget(uid);
    if (!store->save()) return SysError::Other;
    return {};
}

std::vector<GrantedRoot> granted_roots(std::uint32_t uid) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(uid);
    return it == registry().end() ? std::vector<GrantedRoot>{} : it->second;
}

void add_traverse_entries(const std::string& path, std::uint32_t uid, const std::string& record_dir) {
    std::optional<RecordStore> store = open_store(record_dir);
    GrantPass pass(store ? &*store : nullptr, uid);
    struct stat st;
    (void)open_no_links(
        path, [&](int fd, const struct stat& a) { pass.plan_traverse(fd, a); }, st);
    if (!pass.save()) return;
    for (int round = 0; round < 4; ++round) {
        pass.next_round();
        (void)open_no_links(
            path, [&](int fd, const struct stat& a) { pass.apply(fd, a); }, st);
        if (!pass.waiting() || !pass.save()) return;
    }
}

void remove_traverse_entries(const std::string& path, std::uint32_t uid, const std::string& record_dir) {
    std::optional<RecordStore> store = open_store(record_dir);
    RecordStore* records = store ? &*store : nullptr;
    struct stat st;
    (void)open_no_links(
        path,
        [&](int fd, const struct stat& a) {
            const std::string p = fd_path(fd);
            const bool dir = S_ISDIR(a.st_mode);
            ItemAcl now;
            if (!read_item(p, dir, now)) return;
            if (perm_of_user(now.access, uid) != PERM_X || perm_of_user(now.deflt, uid) != 0) return;
            if (auto wanted = plan_revoke(records, a, now, uid)) write_item(p, dir, now, *wanted);
        },
        st);
    if (records) (void)records->save();
}

int acl_entry_permissions(const std::string& path, std::uint32_t uid, bool default_acl) {
    struct stat st;
    const auto fd = open_no_links(path, nullptr, st);
    if (!fd) return -1;
    Entries es;
    if (!read_entries(fd_path(fd->get()), default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, es)) return -1;
    for (const auto& e : es)
        if (e.tag == ACL_USER && e.id == uid) return static_cast<int>(e.perm);
    return -1;
}

}  // namespace orvik::platform::sandbox
