// The host identities of sandbox profiles, and how they are mapped into a
// sandbox's user namespace.
//
// As root a profile's ids come from a range no account uses and the maps are
// written directly. An ordinary user has no such power: its profiles take ids
// from its subordinate ranges (/etc/subuid, /etc/subgid), mapped by the
// system's setuid helpers newuidmap and newgidmap. Either way the sandbox's
// namespace maps its id 0 to the broker's own ids (for the set-up before the
// program starts) and the profile's ids to themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <orvik/common/result.h>
#include <orvik/platform/fs.h>

namespace orvik::platform::sandbox {

struct IdRange {
    std::uint32_t uid_first = 0;
    std::uint32_t uid_count = 0;
    std::uint32_t gid_first = 0;
    std::uint32_t gid_count = 0;
};

// The ids this broker may give its profiles; nullopt when it may give none
// (not root and no subordinate range, or no map helpers).
std::optional<IdRange> profile_id_range();

// Whether a user id is one that sandbox profiles are given: the range of
// root's profiles, or a subordinate range of any account. Entries of such ids
// are grants, whichever broker or record store made them.
bool is_profile_id(std::uint32_t uid);

// Writes the uid and gid maps of a process that has just been cloned into a
// new user namespace: 0 to the broker's ids, uid and gid to themselves.
Status map_sandbox_ids(pid_t pid, std::uint32_t uid, std::uint32_t gid);

// Gives one file that a profile's id owns back to an owner, without following
// a link (fd may be an O_PATH descriptor). As root a plain chown; otherwise a
// helper process in a user namespace that maps both the caller's and the
// file's ids does it. When the group cannot be given, the file gets the
// caller's own primary group instead.
Status give_back_ownership(int fd, std::uint32_t uid, std::uint32_t gid);

}  // namespace orvik::platform::sandbox
