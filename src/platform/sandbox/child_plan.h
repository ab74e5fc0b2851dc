// What the broker prepares for a sandboxed child before the clone, and the
// steps on either side of it. The child's root and mounts live in
// child_root.cpp, the clone and the id map in id_map.cpp, the child's own
// steps in child_steps.cpp.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

#include <orvik/common/result.h>
#include <orvik/common/wipe.h>

#include "landlock.h"
#include "orvik/platform/sandbox/app_container.h"
#include "orvik/platform/sandbox/fd.h"

namespace orvik::platform::sandbox {
struct ProcessState;
}

namespace orvik::platform::sandbox::launch {

// A rule's folder or file, opened by the broker: the child adds it to its
// ruleset before anything else, whatever its own ids could open.
struct OpenRule {
    Fd fd;
    std::uint64_t rights;
};
// One step of building the child's root, in a fresh tmpfs that the child has
// made its root, with the host's tree still below SOURCE_PREFIX. Targets are
// paths of the new root; `make` are the folders to make first, parents first.
struct RootStep {
    enum Kind : std::uint8_t {
        Folder,  // an empty folder
        Link,    // a symbolic link whose text is `source`
        Bind,    // the host's tree at `source`, with `attrs` (MOUNT_ATTR_*)
        Tmpfs,   // an empty file system of its own, with `attrs`
        Proc,    // the PID namespace's own /proc
        Pts,     // a private instance of devpts
        Seal,    // the mount at `target` made read-only
        Cover,   // an empty file over the socket or FIFO at `target`
    };
    Kind kind = Folder;
    std::string source;
    std::string target;
    std::vector<std::string> make;
    std::uint64_t attrs = 0;
    bool file = false;      // a Bind of a file: its mount point is an empty file
    bool required = false;  // a Bind whose source is gone fails the start
};
// Everything the child needs, prepared before the clone: the child itself
// allocates nothing.
struct Plan {
    std::string application;
    std::vector<std::string> args;
    std::vector<WipingChars> env;
    std::string cwd;
    int fds[3] = {-1, -1, -1};
    int channel = -1;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    int abi = 0;
    std::vector<OpenRule> rules;
    std::vector<RootStep> root;
    const sock_fprog* filter = nullptr;
    const sock_fprog* creation_filter = nullptr;  // the job's process count (process_count.h)
    std::vector<char*> argv;
    std::vector<char*> envp;
};

enum Stage : std::int32_t {
    STAGE_FDS = 1,
    STAGE_MOUNT_PRIVATE,
    STAGE_MASK,
    STAGE_PROC,
    STAGE_LANDLOCK_CREATE,
    STAGE_LANDLOCK_RULE,
    STAGE_LIMITS,
    STAGE_IDS,
    STAGE_DEATH_SIGNAL,
    STAGE_NO_NEW_PRIVS,
    STAGE_LANDLOCK_RESTRICT,
    STAGE_CWD,
    STAGE_MAPPED,
    STAGE_KEYRING,
    STAGE_FILTER,
};

// Reports the failed stage and errno to the broker and ends the child.
[[noreturn]] void child_fail(int channel, std::int32_t stage);

// ---- the child's root and mounts (child_root.cpp) ----
// The broker's side: the rules of the folders the child may reach and the
// masks that hide the rest.
Status plan_access(Plan& plan, const AppContainerSid& sid, const std::string& container);
// The child's side: a root of its own with only the planned entries, and the
// rules of the file systems made there (its /proc and its terminals).
void make_mounts_private(int channel);
void build_root(const Plan& plan, int channel, int ruleset, const LlRulesetAttr& attr);

// ---- the clone and the id map (id_map.cpp) ----
long clone_into_namespaces(Plan& plan, int& pidfd);
Status release_into_setup(ProcessState& state, int channel, const AppContainerSid& sid);
void await_id_map(int channel);

// ---- the child's steps (child_steps.cpp) ----
[[noreturn]] void child_main(Plan& plan);

}  // namespace orvik::platform::sandbox::launch
