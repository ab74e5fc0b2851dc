#include "orvik/platform/sandbox/access_control.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "orvik/platform/sandbox/fd.h"
#include "orvik/platform/sandbox/identity.h"
#include "owners.h"
#include "tree_walk.h"

namespace orvik::platform::sandbox {

namespace {

struct AclEntry {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    std::uint32_t id = 0;
    unsigned perm = 0;  // 4 read, 2 write, 1 execute
    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};
using Entries = std::vector<AclEntry>;

constexpr unsigned PERM_X = 1;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool read_entries(const std::string& path, acl_type_t type, Entries& out) {
    out.clear();
    const AclOwner acl(::acl_get_file(path.c_str(), type));
    if (!acl) return false;
    acl_entry_t e;
    for (int r = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &e); r == 1;
         r = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &e)) {
        AclEntry entry;
        if (::acl_get_tag_type(e, &entry.tag) != 0) return false;
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            const AclQualifier q(::acl_get_qualifier(e));
            if (!q) return false;
            entry.id = *static_cast<id_t*>(q.get());
        }
        acl_permset_t ps;
        if (::acl_get_permset(e, &ps) != 0) return false;
        entry.perm = (::acl_get_perm(ps, ACL_READ) == 1 ? 4u : 0u) |
                     (::acl_get_perm(ps, ACL_WRITE) == 1 ? 2u : 0u) |
                     (::acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1u : 0u);
        out.push_back(entry);
    }
    return true;
}

AclOwner to_acl(const Entries& entries) {
    AclOwner acl(::acl_init(static_cast<int>(entries.size())));
    if (!acl) return nullptr;
    for (const AclEntry& entry : entries) {
        acl_entry_t e;
        acl_permset_t ps;
        // acl_create_entry may move the ACL to grow it.
        acl_t grown = acl.get();
        const int created = ::acl_create_entry(&grown, &e);
        if (grown != acl.get()) {
            (void)acl.release();
            acl.reset(grown);
        }
        if (created != 0 || ::acl_set_tag_type(e, entry.tag) != 0) return nullptr;
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            id_t id = entry.id;
            if (::acl_set_qualifier(e, &id) != 0) return nullptr;
        }
        if (::acl_get_permset(e, &ps) != 0 || ::acl_clear_perms(ps) != 0) return nullptr;
        if (entry.perm & 4u) ::acl_add_perm(ps, ACL_READ);
        if (entry.perm & 2u) ::acl_add_perm(ps, ACL_WRITE);
        if (entry.perm & 1u) ::acl_add_perm(ps, ACL_EXECUTE);
        if (::acl_set_permset(e, ps) != 0) return nullptr;
    }
    return acl;
}

bool write_entries(const std::string& path, acl_type_t type, const Entries& entries) {
    if (type == ACL_TYPE_DEFAULT && entries.empty()) return ::acl_delete_def_file(path.c_str()) == 0;
    const AclOwner acl = to_acl(entries);
    if (!acl) return false;
    return ::acl_valid(acl.get()) == 0 && ::acl_set_file(path.c_str(), type, acl.get()) == 0;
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
unsigned perm_of_user(const Entries& es, std::uint32_t uid) {
    for (const auto& e : es)
        if (e.tag == ACL_USER && e.id == uid) return e.perm;
    return 0;
}

// Entry order carries no meaning, and an ACL holds each tag and id once.
bool same_acl(const Entries& a, const Entries& b) {
    if (a.size() != b.size()) return false;
    for (const auto& e : a)
        if (std::find(b.begin(), b.end(), e) == b.end()) return false;
    return true;
}

Entries base_entries(const Entries& access) {
    Entries out;
    for (const auto& e : access)
        if (e.tag == ACL_USER_OBJ || e.tag == ACL_GROUP_OBJ || e.tag == ACL_OTHER) out.push_back(e);
    return out;
}

bool same_base(const Entries& a, const Entries& b) { return same_acl(base_entries(a), base_entries(b)); }

using Holders = std::vector<std::pair<std::uint32_t, unsigned>>;  // id, permission bits

// The ACL an item has while the holders' grants last, made from the ACL it
// had before any of them. A wider mask would also widen what other entries of
// the group class get, so those are held to what the earlier mask let them
// have; the earlier ACL is kept apart, so nothing of it is lost.
Entries with_holders(const Entries& before, const Holders& holders, const Entries& access_before) {
    Holders live;
    for (const auto& h : holders)
        if (h.second != 0) live.push_back(h);
    if (live.empty()) return before;
    Entries es = before.empty() ? base_entries(access_before) : before;
    std::erase_if(es, [&](const AclEntry& e) {
        return e.tag == ACL_USER &&
               std::any_of(live.begin(), live.end(), [&](const auto& h) { return h.first == e.id; });
    });
    unsigned wanted = 0;
    for (const auto& [id, perm] : live) {
        es.push_back(AclEntry{ACL_USER, id, perm});
        wanted |= perm;
    }
    AclEntry* mask = find(es, ACL_MASK);
    if (!mask) {
        unsigned m = 0;
        for (const auto& e : es)
            if (is_group_class(e)) m |= e.perm;
        es.push_back(AclEntry{ACL_MASK, 0, m});
    } else if ((mask->perm & wanted) != wanted) {
        const unsigned old_mask = mask->perm;
        for (auto& e : es) {
            const bool holder =
                e.tag == ACL_USER &&
                std::any_of(live.begin(), live.end(), [&](const auto& h) { return h.first == e.id; });
            if (is_group_class(e) && !holder) e.perm &= old_mask;
        }
        find(es, ACL_MASK)->perm = old_mask | wanted;
    }
    return es;
}

// Without an earlier ACL on record (an item the sandbox made): removes the
// id's entries, and a mask and default ACL that only its entries needed.
// Gives back false when the id had no entry.
bool strip_unrecorded(Entries& access, Entries& deflt, bool dir, std::uint32_t uid) {
    auto drop = [&](Entries& es) {
        const auto before = es.size();
        std::erase_if(es, [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == uid; });
        if (es.size() == before) return false;
        if (std::none_of(es.begin(), es.end(), is_named)) {
            if (AclEntry* mask = find(es, ACL_MASK)) {
                const unsigned m = mask->perm;
                if (AclEntry* g = find(es, ACL_GROUP_OBJ)) g->perm &= m;
                std::erase_if(es, [](const AclEntry& e) { return e.tag == ACL_MASK; });
            }
        }
        return true;
    };
    bool changed = drop(access);
    if (dir && drop(deflt)) {
        changed = true;
        if (std::none_of(deflt.begin(), deflt.end(),
                         [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
            same_base(deflt, access))
            deflt.clear();
    }
    return changed;
}

// A file without any execute bit gets no execute right: a default ACL gives a
// new file of that kind none either.
unsigned perm_for(const struct stat& st, unsigned perm) {
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) perm &= ~PERM_X;
    return perm;
}

// ---- records of earlier ACLs ------------------------------------------------------------
//
// Before a grant changes an item, the ACL it had before any sandbox's grant is
// written (and flushed) to a record file, with the ids that hold grants on it.
// A revoke gives the item exactly that ACL back once no holder is left, also
// in a later process after a kill. Items are known by device and inode, so an
// item the sandbox renamed is still found.

struct Key {
    std::uint64_t dev = 0, ino = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        return std::hash<std::uint64_t>()(k.ino * 1000003u ^ k.dev);
    }
};
Key key_of(const struct stat& st) {
    return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct Record {
    std::uint32_t owner = 0;
    std::uint32_t type = 0;  // S_IFMT bits
    Entries access, deflt;
    std::vector<std::uint32_t> holders;
};

constexpr std::string_view RECORD_FILE = "acl-records";
constexpr std::string_view RECORD_LOCK = "acl-records.lock";
constexpr std::string_view RECORD_HEADER = "orvik-acl-records 1\n";

void put_entries(std::string& out, const Entries& es) {
    out += ' ';
    out += std::to_string(es.size());
    for (const auto& e : es) {
        out += ' ';
        out += std::to_string(static_cast<unsigned>(e.tag));
        out += ' ';
        out += std::to_string(e.id);
        out += ' ';
        out += std::to_string(e.perm);
    }
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool number(std::uint64_t& v) {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
        const auto r = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v);
        if (r.ec != std::errc() || r.ptr == s_.data() + pos_) return false;
        pos_ = static_cast<std::size_t>(r.ptr - s_.data());
        return true;
    }
    bool entries(Entries& es) {
        std::uint64_t n = 0;
        if (!number(n) || n > 4096) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t tag = 0, id = 0, perm = 0;
            if (!number(tag) || !number(id) || !number(perm) || id > 0xFFFFFFFFu || perm > 7) return false;
            if (tag != ACL_USER_OBJ && tag != ACL_USER && tag != ACL_GROUP_OBJ && tag != ACL_GROUP &&
                tag != ACL_MASK && tag != ACL_OTHER)
                return false;
            es.push_back(AclEntry{static_cast<acl_tag_t>(tag), static_cast<std::uint32_t>(id),
                                  static_cast<unsigned>(perm)});
        }
        return true;
    }
    bool end_of_line() {
        if (pos_ < s_.size() && s_[pos_] == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }
    bool done() const { return pos_ >= s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

class RecordStore {
public:
    // Takes the records' lock (held until the store is dropped) and reads them.
    static std::optional<RecordStore> open(const std::string& dir) {
        RecordStore store;
        store.dir_ = dir;
        store.lock_ = Fd(::open((dir + "/" + std::string(RECORD_LOCK)).c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!store.lock_) return std::nullopt;
        while (::flock(store.lock_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::nullopt;
        }
        if (!store.load()) return std::nullopt;
        return store;
    }

    Record* find(const Key& k) {
        auto it = records_.find(k);
        return it == records_.end() ? nullptr : &it->second;
    }
    Record* find_for_change(const Key& k) {
        Record* r = find(k);
        if (r) dirty_ = true;
        return r;
    }
    Record& add(const Key& k, Record r) {
        dirty_ = true;
        return records_[k] = std::move(r);
    }
    void erase(const Key& k) { dirty_ = records_.erase(k) != 0 || dirty_; }
    void forget(std::uint32_t uid) {
        for (auto it = records_.begin(); it != records_.end();) {
            const auto before = it->second.holders.size();
            std::erase(it->second.holders, uid);
            dirty_ = dirty_ || it->second.holders.size() != before;
            it = it->second.holders.empty() ? records_.erase(it) : std::next(it);
        }
    }

    // Replaces the record file as a whole and flushes it and its folder.
    bool save() {
        if (!dirty_) return true;
        std::string out(RECORD_HEADER);
        for (const auto& [k, r] : records_) {
            out += std::to_string(k.dev);
            out += ' ';
            out += std::to_string(k.ino);
            out += ' ';
            out += std::to_string(r.owner);
            out += ' ';
            out += std::to_string(r.type);
            out += ' ';
            out += std::to_string(r.holders.size());
            for (auto h : r.holders) {
                out += ' ';
                out += std::to_string(h);
            }
            put_entries(out, r.access);
            put_entries(out, r.deflt);
            out += '\n';
        }
        const std::string file = dir_ + "/" + std::string(RECORD_FILE);
        const std::string temp = file + "-" + std::to_string(::getpid()) + ".tmp";
        {
            Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) return false;
            std::size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::unlink(temp.c_str());
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            if (::fsync(fd.get()) != 0) {
                ::unlink(temp.c_str());
                return false;
            }
        }
        if (::rename(temp.c_str(), file.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d || ::fsync(d.get()) != 0) return false;
        dirty_ = false;
        return true;
    }

private:
    bool load() {
        Fd fd(::open((dir_ + "/" + std::string(RECORD_FILE)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ENOENT;
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // A file that is not ours, or cut short, holds nothing that can be
        // trusted; its items fall back to removing the ids' entries.
        if (text.compare(0, RECORD_HEADER.size(), RECORD_HEADER) != 0) return true;
        Reader rd(std::string_view(text).substr(RECORD_HEADER.size()));
        std::unordered_map<Key, Record, KeyHash> read;
        while (!rd.done()) {
            Key k;
            Record r;
            std::uint64_t owner = 0, type = 0, n = 0;
            if (!rd.number(k.dev) || !rd.number(k.ino) || !rd.number(owner) || !rd.number(type) ||
                !rd.number(n) || n > 65536)
                return true;
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t h = 0;
                if (!rd.number(h)) return true;
                r.holders.push_back(static_cast<std::uint32_t>(h));
            }
            if (!rd.entries(r.access) || !rd.entries(r.deflt) || !rd.end_of_line()) return true;
            r.owner = static_cast<std::uint32_t>(owner);
            r.type = static_cast<std::uint32_t>(type);
            read[k] = std::move(r);
        }
        records_ = std::move(read);
        return true;
    }

    std::string dir_;
    Fd lock_;
    std::unordered_map<Key, Record, KeyHash> records_;
    bool dirty_ = false;
};

// The record of an item, when it is still the item it was made for: an inode
// used again by a file the sandbox made has another owner or type.
Record* record_for(RecordStore* store, const struct stat& st) {
    if (!store) return nullptr;
    Record* r = store->find_for_change(key_of(st));
    if (r && (r->owner != st.st_uid || r->type != (st.st_mode & S_IFMT))) {
        store->erase(key_of(st));
        return nullptr;
    }
    return r;
}

Holders holders_in(const Entries& current, const std::vector<std::uint32_t>& ids) {
    Holders out;
    for (auto id : ids) out.emplace_back(id, perm_of_user(current, id));
    return out;
}

// ---- one item ------------------------------------------------------------------------

struct ItemAcl {
    Entries access, deflt;
};

bool read_item(const std::string& p, bool dir, ItemAcl& out) {
    if (!read_entries(p, ACL_TYPE_ACCESS, out.access)) return false;
    out.deflt.clear();
    return !dir || read_entries(p, ACL_TYPE_DEFAULT, out.deflt);
}

// Writes what differs from the current ACL.
bool write_item(const std::string& p, bool dir, const ItemAcl& now, const ItemAcl& wanted) {
    bool ok = true;
    if (!same_acl(now.access, wanted.access)) ok = write_entries(p, ACL_TYPE_ACCESS, wanted.access);
    if (dir && !same_acl(now.deflt, wanted.deflt))
        ok = write_entries(p, ACL_TYPE_DEFAULT, wanted.deflt) && ok;
    return ok;
}

std::vector<std::uint32_t> with_id(std::vector<std::uint32_t> ids, std::uint32_t uid) {
    if (std::find(ids.begin(), ids.end(), uid) == ids.end()) ids.push_back(uid);
    return ids;
}

// The item is what the record and the ids' entries make of it.
bool matches(const Record& r, const ItemAcl& now, bool dir, const std::vector<std::uint32_t>& ids) {
    return same_acl(with_holders(r.access, holders_in(now.access, ids), r.access), now.access) &&
           (!dir || same_acl(with_holders(r.deflt, holders_in(now.deflt, ids), r.access), now.deflt));
}

// An item whose ACL is nothing but its mode bits: taking the ids' entries
// away again (strip_unrecorded) gives it back exactly, so its record need not
// reach the disk before the change.
bool plain(const ItemAcl& a, bool dir) {
    return std::none_of(a.access.begin(), a.access.end(),
                        [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
           (!dir || a.deflt.empty());
}

struct GrantPlan {
    std::optional<ItemAcl> wanted;  // nothing when the item stays as it is
    bool record_first = false;      // its record must be on disk before the change
};

// What a grant of access_perm (and default_perm on folders) for the id makes
// of an item; notes its earlier ACL in the records.
GrantPlan plan_grant(RecordStore* store, const struct stat& st, const ItemAcl& now, std::uint32_t uid,
                     unsigned access_perm, unsigned default_perm) {
    const bool dir = S_ISDIR(st.st_mode);
    GrantPlan plan;
    Record* r = record_for(store, st);
    if (r) {
        if (!matches(*r, now, dir, with_id(r->holders, uid))) {
            // Changed by someone else since it was recorded: what it is now,
            // without the holders' own entries, is what it had.
            Record fresh{st.st_uid, st.st_mode & S_IFMT, now.access, now.deflt, r->holders};
            for (auto id : with_id(r->holders, uid)) {
                std::erase_if(fresh.access,
                              [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == id; });
                std::erase_if(fresh.deflt,
                              [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == id; });
            }
            *r = std::move(fresh);
            plan.record_first = true;
        }
    } else if (store && !plain(now, dir)) {
        // The id's own entries there are left of an earlier grant of it.
        Record fresh{st.st_uid, st.st_mode & S_IFMT, now.access, now.deflt, {}};
        strip_unrecorded(fresh.access, fresh.deflt, dir, uid);
        r = &store->add(key_of(st), std::move(fresh));
        plan.record_first = true;
    }
    Holders access_holders, default_holders;
    if (r) {
        r->holders = with_id(std::move(r->holders), uid);
        access_holders = holders_in(now.access, r->holders);
        default_holders = holders_in(now.deflt, r->holders);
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
        if (matches(*r, now, dir, with_id(r->holders, uid))) {
            wanted.access = with_holders(r->access, holders_in(now.access, left), r->access);
            if (dir) wanted.deflt = with_holders(r->deflt, holders_in(now.deflt, left), r->access);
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

std::mutex registry_mutex;
std::map<std::uint32_t, std::vector<GrantedRoot>>& registry() {
    static std::map<std::uint32_t, std::vector<GrantedRoot>> r;
    return r;
}

// Traverse (--x) on a closed folder above a root. Only a grant that is
// nothing but traverse is taken away again: a folder the id reaches as part
// of another root keeps its entry.
void grant_traverse(RecordStore* store, int fd, const struct stat& st, std::uint32_t uid) {
    if (st.st_mode & S_IXOTH) return;
    const std::string p = fd_path(fd);
    const bool dir = S_ISDIR(st.st_mode);
    ItemAcl now;
    if (!read_item(p, dir, now)) return;
    if (perm_of_user(now.access, uid) & PERM_X) return;
    GrantPlan plan = plan_grant(store, st, now, uid, PERM_X, 0);
    if (!plan.wanted) return;
    // An earlier ACL that only its record can tell reaches the disk first.
    if (plan.record_first && store && !store->save()) return;
    write_item(p, dir, now, *plan.wanted);
}

bool revoke_traverse(RecordStore* store, int fd, const struct stat& st, std::uint32_t uid) {
    const std::string p = fd_path(fd);
    const bool dir = S_ISDIR(st.st_mode);
    ItemAcl now;
    if (!read_item(p, dir, now)) return false;
    if (perm_of_user(now.access, uid) != PERM_X || perm_of_user(now.deflt, uid) != 0) return true;
    auto wanted = plan_revoke(store, st, now, uid);
    return !wanted || write_item(p, dir, now, *wanted);
}

SysError failure() {
    const SysError e = last_error();
    return e == SysError::None ? SysError::Other : e;
}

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

Status revoke_tree(const std::string& path, const NewAcl& acl, RecordStore* store);

Status grant_tree(const std::string& path, const NewAcl& acl, RecordStore* store) {
    const unsigned perm = static_cast<unsigned>(acl.mask);
    const std::uint32_t uid = acl.uid;
    struct stat st;
    auto opened = open_no_links(path, nullptr, st);
    if (!opened) return failure();
    const Fd root = std::move(opened).value();
    if (S_ISLNK(st.st_mode) || st.st_ino != acl.st.st_ino || st.st_dev != acl.st.st_dev)
        return SysError::Other;
    const bool dir = S_ISDIR(st.st_mode);

    // Items whose earlier ACL only its record can tell wait until the records
    // are on disk; the others change at once.
    struct Change {
        ItemAcl now, wanted;
    };
    std::unordered_map<Key, Change, KeyHash> waiting;
    std::unordered_map<Key, bool, KeyHash> seen;  // an item linked twice is planned once
    // Gives false when the item's ACL could not be read or written.
    auto grant_item = [&](int fd, const struct stat& s, unsigned access_perm, unsigned default_perm) {
        if (S_ISLNK(s.st_mode) || !seen.emplace(key_of(s), true).second) return true;
        const std::string p = fd_path(fd);
        const bool d = S_ISDIR(s.st_mode);
        ItemAcl now;
        if (!read_item(p, d, now)) return false;
        GrantPlan plan = plan_grant(store, s, now, uid, access_perm, default_perm);
        if (!plan.wanted) return true;
        if (plan.record_first) {
            waiting.emplace(key_of(s), Change{std::move(now), std::move(*plan.wanted)});
            return true;
        }
        return write_item(p, d, now, *plan.wanted);
    };
    // A file the id cannot be given stays closed to it: nothing is opened
    // wider than asked, so the grant goes on.
    auto grant_child = [&](int fd, const struct stat& s) {
        grant_item(fd, s, perm_for(s, perm), perm);
        return true;
    };
    auto traverse = [&](int fd, const struct stat& a) {
        if (a.st_mode & S_IXOTH) return;
        ItemAcl now;
        if (!read_item(fd_path(fd), S_ISDIR(a.st_mode), now) || (perm_of_user(now.access, uid) & PERM_X))
            return;
        grant_item(fd, a, PERM_X, 0);
    };

    auto apply = [&](int fd, const struct stat& s) {
        auto it = waiting.find(key_of(s));
        if (it == waiting.end() || S_ISLNK(s.st_mode)) return true;
        const bool ok = write_item(fd_path(fd), S_ISDIR(s.st_mode), it->second.now, it->second.wanted);
        waiting.erase(it);
        return ok;
    };

    // The root itself first: when it cannot be granted, nothing is kept.
    std::optional<Record> root_record;
    if (store)
        if (const Record* r = store->find(key_of(st))) root_record = *r;
    if (!grant_item(root.get(), st, perm_for(st, perm), perm)) return failure();
    if (waiting.count(key_of(st))) {
        if (store && !store->save()) return SysError::Other;
        if (!apply(root.get(), st)) {
            const SysError e = failure();
            if (store) {
                if (root_record)
                    store->add(key_of(st), *root_record);
                else
                    store->erase(key_of(st));
                (void)store->save();
            }
            return e;
        }
    }
    if (dir) walk_tree(root.get(), st, grant_child);
    struct stat ignored;
    (void)open_no_links(path, traverse, ignored);
    if (store && !store->save()) {
        // What changed at once is taken back again; without its records
        // nothing else is changed.
        NewAcl undo = acl;
        undo.mode = AccessMode::Revoke;
        (void)revoke_tree(path, undo, nullptr);
        return SysError::Other;
    }
    if (waiting.empty()) return {};
    if (dir && !waiting.empty()) walk_tree(root.get(), st, apply);
    if (!waiting.empty())
        (void)open_no_links(
            path, [&](int fd, const struct stat& a) { apply(fd, a); }, ignored);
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
    std::unordered_map<Key, bool, KeyHash> seen;  // an item linked twice is restored once
    auto revoke = [&](int fd, const struct stat& s) {
        if (!seen.emplace(key_of(s), true).second) return true;
        bool ok = true;
        // What the sandbox created belongs to the root's owner again, before
        // its ACL is changed: only the owner may change that.
        if (s.st_uid == uid && !hand_back_to_owner(fd, s, owner_uid, owner_gid)) ok = false;
        if (!S_ISLNK(s.st_mode)) {
            const std::string p = fd_path(fd);
            const bool d = S_ISDIR(s.st_mode);
            ItemAcl now;
            if (!read_item(p, d, now)) return false;
            if (auto wanted = plan_revoke(store, s, now, uid)) ok = write_item(p, d, now, *wanted) && ok;
        }
        return ok;
    };
    bool ok = revoke(root.get(), st);
    if (S_ISDIR(st.st_mode) && !walk_tree(root.get(), st, revoke)) ok = false;
    struct stat ignored;
    (void)open_no_links(
        path,
        [&](int fd, const struct stat& a) {
            if (!revoke_traverse(store, fd, a, uid)) ok = false;
        },
        ignored);
    if (store && !store->save()) ok = false;
    if (!ok) return SysError::Other;
    return {};
}

}  // namespace

Status set_named_security_info(const std::string& path, const NewAcl& acl, const std::string& record_dir) {
    std::optional<RecordStore> store;
    if (!record_dir.empty()) {
        store = RecordStore::open(record_dir);
        if (!store) return SysError::Other;
    }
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
    std::optional<RecordStore> store;
    if (!record_dir.empty()) store = RecordStore::open(record_dir);
    RecordStore* records = store ? &*store : nullptr;
    struct stat st;
    (void)open_no_links(
        path, [&](int fd, const struct stat& a) { grant_traverse(records, fd, a, uid); }, st);
    if (records) (void)records->save();
}

void remove_traverse_entries(const std::string& path, std::uint32_t uid, const std::string& record_dir) {
    std::optional<RecordStore> store;
    if (!record_dir.empty()) store = RecordStore::open(record_dir);
    RecordStore* records = store ? &*store : nullptr;
    struct stat st;
    (void)open_no_links(
        path, [&](int fd, const struct stat& a) { revoke_traverse(records, fd, a, uid); }, st);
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
