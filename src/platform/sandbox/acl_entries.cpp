/*
 * Converts ACLs between libacl objects and plain Entries vectors, and edits those vectors for
 * sandbox grants. read_entries and write_entries, through to_acl, handle the file side.
 * with_holders, strip_unrecorded and mode_bits_only only work on the vectors. read_item and
 * write_item cover an item's access ACL and, for a directory, its default ACL, writing back only
 * the lists that differ.
 */
#include "acl_entries.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>

#include "owners.h"

namespace orvik::platform::sandbox::acl {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool read_entries(const std::string& path, acl_type_t type, Entries& out) {
    // Cleared before reading, so after a false return out may still hold the entries read before
    // the failure.
    out.clear();
    const AclOwner acl(::acl_get_file(path.c_str(), type));
    if (!acl) return false;
    acl_entry_t e;
    // acl_get_entry gives 1 for each entry it finds; any other result ends the loop.
    for (int r = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &e); r == 1;
         r = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &e)) {
        AclEntry entry;
        if (::acl_get_tag_type(e, &entry.tag) != 0) return false;
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            // Only ACL_USER and ACL_GROUP entries carry a qualifier; every other entry keeps id 0,
            // which matters because operator== in same_acl compares ids too.
            const AclQualifier q(::acl_get_qualifier(e));
            if (!q) return false;
            entry.id = *static_cast<id_t*>(q.get());
        }
        acl_permset_t ps;
        if (::acl_get_permset(e, &ps) != 0) return false;
        // Packs the permset into bits, e.g. read plus execute gives 4 | 1 = 5.
        entry.perm = (::acl_get_perm(ps, ACL_READ) == 1 ? 4u : 0u) |
                     (::acl_get_perm(ps, ACL_WRITE) == 1 ? 2u : 0u) |
                     (::acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1u : 0u);
        out.push_back(entry);
    }
    return true;
}

namespace {

// Any failing libacl call returns null, which write_entries reports as false.
AclOwner to_acl(const Entries& entries) {
    AclOwner acl(::acl_init(static_cast<int>(entries.size())));
    if (!acl) return nullptr;
    for (const AclEntry& entry : entries) {
        acl_entry_t e;
        acl_permset_t ps;
        // acl_create_entry may move the ACL to grow it.
        acl_t grown = acl.get();
        const int created = ::acl_create_entry(&grown, &e);
        // release drops the old pointer without freeing it, so the owner only ever frees the
        // object that acl_create_entry left in grown.
        if (grown != acl.get()) {
            (void)acl.release();
            acl.reset(grown);
        }
        // created is checked only after the owner is updated, so the grown ACL is still freed when
        // this fails.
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

}  // namespace

bool write_entries(const std::string& path, acl_type_t type, const Entries& entries) {
    if (type == ACL_TYPE_DEFAULT && entries.empty()) return ::acl_delete_def_file(path.c_str()) == 0;
    const AclOwner acl = to_acl(entries);
    if (!acl) return false;
    // acl_valid runs first, so a list missing a base entry or a needed mask is refused before the
    // file is touched.
    return ::acl_valid(acl.get()) == 0 && ::acl_set_file(path.c_str(), type, acl.get()) == 0;
}

// The entries whose effective rights the mask limits.
bool is_group_class(const AclEntry& e) {
    return e.tag == ACL_USER || e.tag == ACL_GROUP || e.tag == ACL_GROUP_OBJ;
}
bool is_named(const AclEntry& e) { return e.tag == ACL_USER || e.tag == ACL_GROUP; }

AclEntry* find(Entries& es, acl_tag_t tag, std::uint32_t id) {
    for (auto& e : es)
        if (e.tag == tag && (!is_named(e) || e.id == id)) return &e;
    return nullptr;
}
unsigned perm_of_user(const Entries& es, std::uint32_t uid) {
    for (const auto& e : es)
        if (e.tag == ACL_USER && e.id == uid) return e.perm;
    return 0;
}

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

Entries with_holders(const Entries& before, const Holders& holders, const Entries& access_before) {
    Holders live;
    for (const auto& h : holders)
        if (h.second != 0) live.push_back(h);
    // Zero-permission holders are ignored; if none remain, before is returned unchanged. An empty
    // before starts from the base entries of access_before.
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
    // Without a mask, one is made from the group class union: group_obj 5 plus a holder with 6
    // gives mask 7. With mask 5 and a holder wanting 6, the other group-class entries are ANDed
    // with 5 and the mask becomes 7.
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

bool strip_unrecorded(Entries& access, Entries& deflt, bool dir, std::uint32_t uid) {
    auto drop = [&](Entries& es) {
        const auto before = es.size();
        std::erase_if(es, [&](const AclEntry& e) { return e.tag == ACL_USER && e.id == uid; });
        if (es.size() == before) return false;
        // Once no named entry remains, the mask is folded into the owning group: group_obj 7 under
        // mask 5 becomes 5, and the mask is removed.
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
    // A default ACL that now equals the access base entries is cleared, so write_entries deletes
    // it.
    if (dir && drop(deflt)) {
        changed = true;
        if (std::none_of(deflt.begin(), deflt.end(),
                         [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
            same_base(deflt, access))
            deflt.clear();
    }
    return changed;
}

Entries mode_bits_only(const Entries& access) {
    Entries out = base_entries(access);
    const AclEntry* mask = nullptr;
    for (const auto& e : access)
        if (e.tag == ACL_MASK) mask = &e;
    if (mask)
        if (AclEntry* g = find(out, ACL_GROUP_OBJ)) g->perm &= mask->perm;
    return out;
}

unsigned perm_for(const struct stat& st, unsigned perm) {
    // 0111 tests every execute bit; directories keep execute. A 0644 file asking for 7 gets 6.
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) perm &= ~PERM_X;
    return perm;
}

bool read_item(const std::string& p, bool dir, ItemAcl& out) {
    if (!read_entries(p, ACL_TYPE_ACCESS, out.access)) return false;
    out.deflt.clear();
    return !dir || read_entries(p, ACL_TYPE_DEFAULT, out.deflt);
}

bool write_item(const std::string& p, bool dir, const ItemAcl& now, const ItemAcl& wanted) {
    bool ok = true;
    if (!same_acl(now.access, wanted.access)) ok = write_entries(p, ACL_TYPE_ACCESS, wanted.access);
    if (dir && !same_acl(now.deflt, wanted.deflt))
        ok = write_entries(p, ACL_TYPE_DEFAULT, wanted.deflt) && ok;
    return ok;
}

bool plain(const ItemAcl& a, bool dir) {
    // A directory with any default ACL is not plain.
    return std::none_of(a.access.begin(), a.access.end(),
                        [](const AclEntry& e) { return e.tag == ACL_MASK || is_named(e); }) &&
           (!dir || a.deflt.empty());
}

}  // namespace orvik::platform::sandbox::acl
