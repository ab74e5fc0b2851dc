// Folder grants for a profile, the counterpart of DACL reads and writes.
//
// A grant is a POSIX ACL entry for the profile's id, written as the access and
// the default ACL of the root and of everything the root already holds (the
// way Windows propagates inheritable entries); a revoke gives every item back
// the ACL it had before. Links are never followed, in any component, and other
// file systems inside a root are left alone. Other principals keep their
// effective rights while a grant lasts and their stored rights for good.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <orvik/common/result.h>

#include "orvik/platform/sandbox/app_container.h"

namespace orvik::platform::sandbox {

enum class AccessMode : std::uint8_t { Grant, Revoke };

// GENERIC_READ | GENERIC_EXECUTE, and with GENERIC_WRITE.
enum class AccessMask : std::uint8_t { None = 0, ReadExecute = 5, ReadWriteExecute = 7 };

// The current ACL of a root (GetNamedSecurityInfoW with the DACL).
struct SecurityInfo;
struct SecurityInfoDeleter {
    void operator()(SecurityInfo* p) const noexcept;
};
using SecurityInfoPtr = std::unique_ptr<SecurityInfo, SecurityInfoDeleter>;

// The new ACL built for a root (SetEntriesInAclW).
struct NewAcl;
struct NewAclDeleter {
    void operator()(NewAcl* p) const noexcept;
};
using NewAclPtr = std::unique_ptr<NewAcl, NewAclDeleter>;

Result<SecurityInfoPtr> get_named_security_info(const std::string& path);
NewAclPtr set_entries_in_acl(const SecurityInfo& current, const AppContainerSid& sid, AccessMode mode,
                             AccessMask mask);
// Writes the new ACL to the root, then to what the root holds, at any depth,
// never through a link in any component. A grant also lets the profile pass
// through closed folders above the root; a revoke takes that away again and
// gives files the sandbox created back to the root's owner.
//
// With a record folder, a grant first records (and flushes) each item's
// earlier ACL there, and a revoke gives every item exactly that ACL back
// (entries, mask, mode) once no profile holds a grant on it any more; items
// changed by someone else meanwhile only lose the profile's own entries.
// Without one, the profile's entries are added to and removed from what is
// there.
Status set_named_security_info(const std::string& path, const NewAcl& acl,
                               const std::string& record_dir = {});

// Drops a profile's id from the records (a profile that is gone holds nothing,
// whatever was left of items deleted while it ran).
Status forget_acl_holder(const std::string& record_dir, std::uint32_t uid);

// Gives an item the sandbox made back to the root's owner and clears the
// set-uid, set-gid and world-writable bits on it. `fd` may be an O_PATH one.
bool hand_back_to_owner(int fd, const struct stat& st, std::uint32_t owner_uid, std::uint32_t owner_gid);

// The roots granted to a profile's id in this process, newest last, as the
// sandbox's file-system rules (which the child's ruleset is built from).
struct GrantedRoot {
    std::string path;
    bool writable = false;
};
std::vector<GrantedRoot> granted_roots(std::uint32_t uid);

// Lets the id pass through (--x) the closed folders above a path, and takes it
// away again; used for the profile's own folder. With a record folder the
// folders get exactly their earlier ACLs back, as with grants.
void add_traverse_entries(const std::string& path, std::uint32_t uid, const std::string& record_dir = {});
void remove_traverse_entries(const std::string& path, std::uint32_t uid, const std::string& record_dir = {});

// The id's own ACL entries on one file (for tests and diagnostics): the
// permission bits of its access entry, -1 when there is none.
int acl_entry_permissions(const std::string& path, std::uint32_t uid, bool default_acl = false);

}  // namespace orvik::platform::sandbox
