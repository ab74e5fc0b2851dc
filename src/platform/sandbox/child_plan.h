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
struct Rebind {
    std::string source;
    std::string target;
    std::vector<std::string> make;  // folders to make in the empty tmpfs, parents first
};
struct Mask {
    std::string folder;
    std::vector<Rebind> rebinds;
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
    std::vector<Mask> masks;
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
// The child's side.
void make_mounts_private(int channel);
void mask_folders(const Plan& plan, int channel);
void mount_own_proc(int channel, int ruleset, const LlRulesetAttr& attr);

// ---- the clone and the id map (id_map.cpp) ----
long clone_into_namespaces(Plan& plan, int& pidfd);
Status release_into_setup(ProcessState& state, int channel, const AppContainerSid& sid);
void await_id_map(int channel);

// ---- the child's steps (child_steps.cpp) ----
[[noreturn]] void child_main(Plan& plan);

}  // namespace orvik::platform::sandbox::launch
