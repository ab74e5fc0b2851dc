// Owners for the C handles the sandbox layer takes from libacl, libseccomp and
// the directory stream calls: each is released once, on every path.
#pragma once

#include <dirent.h>
#include <seccomp.h>
#include <sys/acl.h>

#include <memory>
#include <type_traits>

namespace orvik::platform::sandbox {

struct AclFree {
    void operator()(void* p) const noexcept { ::acl_free(p); }
};
// An ACL, or anything else libacl hands out for acl_free (a qualifier).
using AclOwner = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using AclQualifier = std::unique_ptr<void, AclFree>;

struct DirClose {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirOwner = std::unique_ptr<DIR, DirClose>;

struct SeccompRelease {
    void operator()(void* ctx) const noexcept { ::seccomp_release(ctx); }
};
using SeccompOwner = std::unique_ptr<void, SeccompRelease>;

}  // namespace orvik::platform::sandbox
