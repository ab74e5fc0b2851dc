// ACL edits of one item: its entries read and written as plain values, and
// the rules by which grants add holders to them and take them away again.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvik::platform::sandbox::acl {

struct AclEntry {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    std::uint32_t id = 0;
    unsigned perm = 0;  // 4 read, 2 write, 1 execute
    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};
using Entries = std::vector<AclEntry>;

inline constexpr unsigned PERM_X = 1;

// The path through which an open (also O_PATH) descriptor's item is reached.
std::string fd_path(int fd);

bool read_entries(const std::string& path, acl_type_t type, Entries& out);
// An empty default ACL is removed.
bool write_entries(const std::string& path, acl_type_t type, const Entries& entries);

bool is_group_class(const AclEntry& e);
bool is_named(const AclEntry& e);
AclEntry* find(Entries& es, acl_tag_t tag, std::uint32_t id = 0);
unsigned perm_of_user(const Entries& es, std::uint32_t uid);
// Entry order carries no meaning, and an ACL holds each tag and id once.
bool same_acl(const Entries& a, const Entries& b);
Entries base_entries(const Entries& access);
bool same_base(const Entries& a, const Entries& b);

using Holders = std::vector<std::pair<std::uint32_t, unsigned>>;  // id, permission bits

// The ACL an item has while the holders' grants last, made from the ACL it
// had before any of them. A wider mask would also widen what other entries of
// the group class get, so those are held to what the earlier mask let them
// have; the earlier ACL is kept apart, so nothing of it is lost.
Entries with_holders(const Entries& before, const Holders& holders, const Entries& access_before);

// Without an earlier ACL on record (an item the sandbox made): removes the
// id's entries, and a mask and default ACL that only its entries needed.
// Gives back false when the id had no entry.
bool strip_unrecorded(Entries& access, Entries& deflt, bool dir, std::uint32_t uid);

// The access ACL that its mode bits alone make: the owner, the owning group
// with what the mask let it have, and others.
Entries mode_bits_only(const Entries& access);

// A file without any execute bit gets no execute right: a default ACL gives a
// new file of that kind none either.
unsigned perm_for(const struct stat& st, unsigned perm);

struct ItemAcl {
    Entries access, deflt;
};

bool read_item(const std::string& p, bool dir, ItemAcl& out);
// Writes what differs from the current ACL.
bool write_item(const std::string& p, bool dir, const ItemAcl& now, const ItemAcl& wanted);
// An item whose ACL is nothing but its mode bits.
bool plain(const ItemAcl& a, bool dir);

}  // namespace orvik::platform::sandbox::acl
