// The sandbox of one run: its profile, its job, the child's pipes and the
// start of the child itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvik/platform/sandbox/app_container.h>
#include <orvik/platform/sandbox/fd.h>
#include <orvik/platform/sandbox/job.h>

#include "errors.h"
#include "protocol.h"
#include "secrets.h"

namespace orvik::broker {

inline constexpr std::string_view PROFILE_NAME_PREFIX = "Orvik-";
inline constexpr std::string_view PROFILE_DISPLAY_NAME = "Orvik isolated tool";
inline constexpr std::string_view PROFILE_DESCRIPTION = "No network; explicit workspace access only";
inline constexpr std::string_view NODE_EXECUTABLE_NAME = "node";
inline constexpr std::array<std::string_view, 2> NODE_EXTRA_ARGUMENTS = {"--preserve-symlinks",
                                                                         "--preserve-symlinks-main"};
// The system folder and the folder of its programs below it.
inline constexpr std::string_view DEFAULT_SYSTEM_ROOT = "/usr";
inline constexpr std::string_view SYSTEM_PROGRAMS_FOLDER = "bin";
inline constexpr std::string_view DEFAULT_SYSTEM_DRIVE = "/";
inline constexpr char PATH_LIST_SEPARATOR = ':';
inline constexpr std::string_view CONTAINER_TEMP_FOLDER = "Temp";
// Given to the job's processes when a launch is abandoned.
inline constexpr std::uint32_t ABORT_EXIT_CODE = 1;

using Fd = platform::sandbox::Fd;
using Sid = platform::sandbox::AppContainerSid;

// One profile of this broker run; released only by teardown_sandbox_profile
// (by hand, or by the SandboxedRun that holds it).
struct SandboxProfile {
    std::string name;
    std::u16string wide_name;
    // Roots whose ledger record and access entry exist, in grant order; a root
    // granted twice is listed twice.
    std::vector<std::string> granted_paths;
    Sid sid;
};

// The job of one run. Closing it ends every process still in it.
struct SandboxJob {
    platform::sandbox::JobObject handle;
};

// Two ends of each of the child's three pipes; a field is empty once taken.
struct ChildPipes {
    Fd child_stdin;
    Fd parent_stdin;
    Fd parent_stdout;
    Fd child_stdout;
    Fd parent_stderr;
    Fd child_stderr;
};

struct ChildProcess {
    platform::sandbox::ProcessHandle process;
    platform::sandbox::ThreadHandle thread;
};

// ---- profile and job ----------------------------------------------------------
// "Orvik-" pid "-" counter; the counter is process-wide and starts at 0.
std::string next_profile_name();
Result<SandboxProfile> create_sandbox_profile();
Result<SandboxJob> create_sandbox_job(std::uint64_t process_memory_limit, std::uint32_t active_process_limit);
Status terminate_sandbox_job(SandboxJob& job, std::uint32_t exit_code);
// CloseHandle on the job: ends every process still in it, and returns once
// they have ended.
void close_sandbox_job(SandboxJob& job) noexcept;

// ---- pipes ----------------------------------------------------------------------
struct PipeEnds {
    Fd read;
    Fd write;
};
Result<PipeEnds> create_inheritable_pipe();
Result<ChildPipes> create_child_pipes();
void close_child_pipes(ChildPipes& pipes) noexcept;

// ---- the child --------------------------------------------------------------------
// Starts the child suspended inside the profile's container, assigns it to the
// job and resumes it. Reads the pipes and the secrets; owns neither.
Result<ChildProcess> launch_sandboxed_child(const LaunchRequest& request, const SecretMap& secrets,
                                            const SandboxProfile& profile, SandboxJob& job,
                                            const ChildPipes& pipes);
// CloseHandle on process, then on thread.
void close_child_process(ChildProcess& child) noexcept;

// WaitForSingleObject on the child's main process; nullopt is INFINITE.
using platform::sandbox::WaitResult;
WaitResult wait_for_child(const ChildProcess& child, std::optional<std::chrono::milliseconds> timeout);
// GetExitCodeProcess: the 32-bit exit code (STILL_ACTIVE while it runs).
std::optional<std::uint32_t> child_exit_code(const ChildProcess& child);

// ---- the whole sandbox of a run ------------------------------------------------------
// Owns everything of one run and tears it down, once, in this order: the
// child's handles, the job (which ends what still runs in it), the profile
// (its grants, records and folder), and the pipe ends nobody has taken. Each
// step may have been done already by hand; it is then skipped.
struct SandboxedRun {
    SandboxProfile profile;
    SandboxJob job;
    ChildPipes pipes;
    ChildProcess child;

    SandboxedRun(SandboxProfile p, SandboxJob j, ChildPipes c, ChildProcess ch) noexcept;
    SandboxedRun(SandboxedRun&& other) noexcept;
    SandboxedRun& operator=(SandboxedRun&& other) noexcept;
    SandboxedRun(const SandboxedRun&) = delete;
    SandboxedRun& operator=(const SandboxedRun&) = delete;
    ~SandboxedRun() { teardown(); }

    void teardown() noexcept;
};
// Creates the profile, grants the request's read roots and then write_roots,
// creates the job with the two limits and the pipes, and launches the child;
// a failure undoes, in reverse, what was set up before it. The secrets are
// dropped either way, and once the child runs the parent closes its ends of
// the child's pipes.
Result<SandboxedRun> start_sandboxed_run(const LaunchRequest& request, SecretMap& secrets,
                                         const std::vector<std::string>& write_roots,
                                         std::uint64_t process_memory_limit,
                                         std::uint32_t active_process_limit);

// ---- command line and environment -------------------------------------------------
// The last path component is a normal file name equal to "node" under ASCII
// case folding.
bool is_node_executable(std::string_view executable);
std::string build_command_line(const LaunchRequest& request);
// `SystemRoot` of the broker's environment when set and valid UTF-8, else
// DEFAULT_SYSTEM_ROOT.
std::string sandbox_system_root();
// The text of the first component of a path: the root "/" for an absolute
// path, DEFAULT_SYSTEM_DRIVE when there is none.
std::string system_drive(std::string_view working_directory);
// The folder that holds the executable; nullopt when it has none.
std::optional<std::string> executable_folder(std::string_view executable);

using SandboxEnvironment = std::map<std::string, SecretString>;
// An insert of a name present with exactly the same text replaces (and wipes)
// the value; names differing in letter case are separate entries.
void insert_environment(SandboxEnvironment& env, std::string_view name, std::string_view value);
Result<SandboxEnvironment> build_sandbox_environment(const LaunchRequest& request, const SecretMap& secrets,
                                                     std::string_view system_root,
                                                     std::string_view container_folder);
// a < b when their copies with a-z turned to A-Z compare less, bytes first,
// then length.
bool env_key_less(std::string_view a, std::string_view b);
// NAME=value NUL per entry in env_key_less order (stable, so byte order among
// equals), then one more NUL.
SecretWideBuffer build_environment_block(const SandboxEnvironment& env);
// UTF-16 of a text or path followed by one NUL unit.
std::u16string to_wide_nul(std::string_view text);

}  // namespace orvik::broker
