/*
 * Implements the broker's side of sandboxed starts and jobs over one shared ProcessState per
 * child. create_process_suspended checks the attribute list, builds a Plan from the wide texts and
 * the profile, clones the child into its namespaces and returns a ProcessHandle over the child's
 * pidfd with a ThreadHandle over the broker's end of a seqpacket channel. JobObject::assign and
 * ThreadHandle::resume each send one message on that channel and wait for the reply, so assignment
 * has to come before resume: once the program is executed the channel is closed. A job keeps only
 * the states of assigned children, sends its limits at assignment and kills them on terminate or
 * close.
 */
#include "orvik/platform/sandbox/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <orvik/common/cmdline.h>
#include <orvik/common/utf.h>
#include <orvik/common/wipe.h>

#include "child_channel.h"
#include "child_plan.h"
#include "job_limits.h"
#include "orvik/platform/sandbox/syscall_filter.h"
#include "process_count.h"
#include "process_state.h"

namespace orvik::platform::sandbox {

using namespace launch;

int landlock_abi() {
    // With no attribute, size 0 and the version flag, the call returns the highest supported ABI;
    // a kernel without Landlock returns a negative value, reported as 0.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LL_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

int ProcessHandle::pid() const noexcept { return state_ ? state_->pid : -1; }

WaitResult ProcessHandle::wait(std::optional<std::chrono::milliseconds> timeout) const {
    if (!state_ || !state_->pidfd) return WaitResult::Failed;
    if (state_->reaped) return WaitResult::Object0;
    // Without a timeout the deadline is never read, since ms stays -1 and poll blocks.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    while (true) {
        int ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Time left is clamped to poll's int range, e.g. 3,000,000,000 ms left becomes
            // INT_MAX; a passed deadline gives 0, one last check that does not block.
            ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        // A pidfd becomes readable once its process has ended.
        pollfd p{state_->pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return WaitResult::Object0;
        if (r == 0) return WaitResult::Timeout;
        // An interrupted poll goes round again with the time left recomputed.
        if (errno != EINTR) return WaitResult::Failed;
    }
}

std::optional<std::uint32_t> ProcessHandle::exit_code() const {
    if (!state_ || !state_->pidfd) return std::nullopt;
    // A reap that does not wait is tried first; if it finds nothing, a zero-timeout poll tells a
    // running child (STILL_ACTIVE) from an ended one that still needs reaping.
    if (!state_->reaped && !state_->reap(false)) {
        pollfd p{state_->pidfd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return STILL_ACTIVE;
        if (!state_->reap(true)) return std::nullopt;
    }
    // A normal exit reports its own code; a kill that gave a code reports that code; any other
    // signal reports 128 + signal, e.g. SIGKILL (9) gives 137.
    if (state_->code == CLD_EXITED) return static_cast<std::uint32_t>(state_->status);
    if (state_->ended_with) return *state_->ended_with;
    return 128u + static_cast<std::uint32_t>(state_->status);
}

bool ProcessHandle::terminate(std::uint32_t exit_code) const { return state_ && state_->kill(exit_code); }

void ProcessHandle::close() noexcept {
    // Only an ended child can be reaped here; a running one keeps running and only this reference
    // is dropped.
    if (state_ && !state_->reaped) state_->reap(false);
    state_.reset();
}

ResumeResult ThreadHandle::resume() {
    if (!channel_) return ResumeResult::Failed;
    const Message m{MSG_RESUME, 0, 0};
    if (!send_all(channel_.get(), &m, sizeof m)) return ResumeResult::Failed;
    // The channel closes when the program image replaces the child.
    Reply r{};
    const int got = recv_reply(channel_.get(), r);
    // A close with no reply means the exec replaced the child, since the child's end does not
    // survive it.
    if (got == 0) return ResumeResult::Resumed;
    if (got == 1 && r.type == REPLY_EXEC_FAILED) return ResumeResult::ExecFailed;
    return ResumeResult::Failed;
}

// ---- jobs ------------------------------------------------------------------------------
std::optional<JobObject> JobObject::create() {
    JobObject job;
    job.open_ = true;
    return job;
}

// The old job is closed first, so its children are killed before this one takes over the other's.
JobObject& JobObject::operator=(JobObject&& o) noexcept {
    if (this != &o) {
        close();
        // The source loses its open flag, so its destructor does not kill the processes that moved
        // here.
        open_ = std::exchange(o.open_, false);
        limits_set_ = o.limits_set_;
        limits_ = o.limits_;
        processes_ = std::move(o.processes_);
        o.processes_.clear();
    }
    return *this;
}

bool JobObject::set_limits(const JobLimits& limits) {
    // A zero in either field is refused; the limits are kept here and reach a child only when it
    // is assigned.
    if (!open_ || limits.process_memory == 0 || limits.active_processes == 0) return false;
    limits_ = limits;
    limits_set_ = true;
    return true;
}

bool JobObject::assign(const ProcessHandle& process, const ThreadHandle& thread) {
    if (!open_ || !process.valid() || !thread.valid()) return false;
    // A job without limits sends the no-limit values; the child must answer with an ack before it
    // is counted in the job.
    const Message m{MSG_ASSIGN, limits_set_ ? limits_.active_processes : NO_PROCESS_LIMIT,
                    limits_set_ ? limits_.process_memory : NO_MEMORY_LIMIT};
    if (!send_all(thread.channel(), &m, sizeof m)) return false;
    Reply r{};
    if (recv_reply(thread.channel(), r) != 1 || r.type != REPLY_ACK) return false;
    processes_.push_back(process.state());
    return true;
}

bool JobObject::terminate(std::uint32_t exit_code) {
    if (!open_) return false;
    bool ok = true;
    // Every process gets the kill, even after one has failed.
    for (auto& p : processes_) ok = p->kill(exit_code) && ok;
    return ok;
}

void JobObject::close() noexcept {
    if (!open_) return;
    for (auto& p : processes_) p->kill(std::nullopt);
    // The first process of the namespace ends only after every other one has:
    // once it has, nothing of the job can still write into a root that is
    // about to be revoked. Bounded, for a process stuck in the kernel.
    for (auto& p : processes_) {
        // Each wait polls in 100 ms steps for up to 5 s per process, ending early when the pidfd
        // becomes readable.
        if (p->reaped || !p->pidfd) continue;
        pollfd fd{p->pidfd.get(), POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::poll(&fd, 1, 100) == 0 && std::chrono::steady_clock::now() < end) {}
    }
    // The job drops its references only; each ProcessHandle keeps its own, so the first process
    // can still be reaped through it.
    processes_.clear();
    open_ = false;
}

// ---- attribute list ---------------------------------------------------------------------
std::size_t ProcThreadAttributeList::required_size(std::uint32_t attribute_count) {
    // For example 2 attributes give 48 + 48 = 96 bytes.
    return attribute_count == 0 ? 0 : 48 + 24 * static_cast<std::size_t>(attribute_count);
}

bool ProcThreadAttributeList::initialize(std::uint32_t attribute_count) {
    if (attribute_count == 0) return false;
    count_ = attribute_count;
    used_ = 0;
    initialized_ = true;
    return true;
}

bool ProcThreadAttributeList::update_security_capabilities(const AppContainerSid& sid) {
    // Each update uses one of the slots given to initialize; a SID is valid only with a nonzero
    // uid.
    if (!initialized_ || used_ >= count_ || !sid.valid()) return false;
    // Without Landlock nothing would keep the child to its folders, without
    // the filter nothing would keep it from the kernel's riskier calls.
    if (landlock_abi() < 1 || !sandbox_syscall_filter() || !process_creation_filter()) return false;
    sid_ = sid;
    ++used_;
    return true;
}

bool ProcThreadAttributeList::update_handle_list(const int* fds, std::size_t count) {
    if (!initialized_ || used_ >= count_ || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (fds[i] < 0 || ::fcntl(fds[i], F_GETFD) < 0) return false;
    handles_.assign(fds, fds + count);
    ++used_;
    return true;
}

// ---- the broker's side of the set-up: the plan and the start -------------------------------
namespace {

std::optional<std::string> narrow(std::u16string_view s) {
    while (!s.empty() && s.back() == u'\0') s.remove_suffix(1);
    if (s.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    return orvik::utf::from_utf16_strict(s);
}

// The program, its arguments and its working folder, from the wide texts.
bool plan_command(Plan& plan, std::u16string_view application, std::u16string_view command_line,
                  std::u16string_view current_directory) {
    auto app = narrow(application);
    auto line = narrow(command_line);
    auto cwd = narrow(current_directory);
    // An empty application is refused here, an empty command line at the next check because it
    // splits into no arguments.
    if (!app || !line || !cwd || app->empty()) return false;
    plan.application = std::move(*app);
    plan.args = orvik::cmdline::split_command_line(*line);
    if (plan.args.empty()) return false;
    plan.cwd = std::move(*cwd);
    return true;
}

// The block: NAME=value units each ended by a NUL, then one more NUL. Every
// copy on the way is wiped.
bool plan_environment(Plan& plan, std::u16string_view environment_block) {
    std::size_t i = 0;
    // The loop stops at the empty unit that ends the block, or at the view's end; u"A=1\0B=2\0\0"
    // gives two entries, and a block that opens with NUL gives none.
    while (i < environment_block.size() && environment_block[i] != u'\0') {
        const std::size_t end = environment_block.find(u'\0', i);
        // A unit with no NUL before the view ends refuses the block.
        if (end == std::u16string_view::npos) return false;
        std::u16string unit(environment_block.substr(i, end - i));
        auto text = orvik::utf::from_utf16_strict(unit);
        orvik::wipe_string(unit);
        if (!text) return false;
        WipingChars entry(text->begin(), text->end());
        // Each entry is NUL-ended so that envp can point straight into it.
        entry.push_back('\0');
        orvik::wipe_string(*text);
        plan.env.push_back(std::move(entry));
        i = end + 1;
    }
    return true;
}

// What the child reads without allocating: its ids, its three ends and the
// argument and environment arrays.
void plan_process(Plan& plan, const AppContainerSid& sid, const int (&std_fds)[3]) {
    plan.uid = sid.uid;
    plan.gid = sid.gid;
    // argv and envp point into the storage of args and env, so those must not change after this;
    // both arrays end with a null pointer as execve expects.
    for (auto& a : plan.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    for (int k = 0; k < 3; ++k) plan.fds[k] = std_fds[k];
}

}  // namespace

Result<CreatedProcess> create_process_suspended(std::u16string_view application,
                                                std::u16string_view command_line,
                                                std::u16string_view environment_block,
                                                std::u16string_view current_directory,
                                                const StartupInfo& startup,
                                                const ProcThreadAttributeList& attributes) {
    if (!attributes.initialized() || !attributes.sid()) return SysError::Other;
    const AppContainerSid& sid = *attributes.sid();
    const int std_fds[3] = {startup.std_input, startup.std_output, startup.std_error};
    // Every standard descriptor must be in the handle list; as that list holds no negative values,
    // all three must be set.
    for (int fd : std_fds)
        if (std::find(attributes.handles().begin(), attributes.handles().end(), fd) ==
            attributes.handles().end())
            return SysError::Other;

    Plan plan;
    if (!plan_command(plan, application, command_line, current_directory)) return SysError::Other;
    if (!plan_environment(plan, environment_block)) return SysError::Other;
    const auto container = get_app_container_folder_path(sid.text);
    if (!container) return SysError::NotFound;
    plan.abi = landlock_abi();
    plan.filter = sandbox_syscall_filter();
    plan.creation_filter = process_creation_filter();
    // These are what the child applies itself, so the start is refused if any is missing.
    if (plan.abi < 1 || !plan.filter || !plan.creation_filter) return SysError::Other;
    ORVIK_RETURN_IF_ERROR(plan_access(plan, sid, *container));
    plan_process(plan, sid, std_fds);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return last_error();
    Fd mine(pair[0]);
    Fd theirs(pair[1]);
    plan.channel = theirs.get();
    int pidfd = -1;
    const long pid = clone_into_namespaces(plan, pidfd);
    if (pid < 0) return last_error();
    // The broker drops its copy of the child's end so that the child's exec or death shows as a
    // closed channel.
    theirs.reset();

    auto state = std::make_shared<ProcessState>();
    state->pid = static_cast<int>(pid);
    state->pidfd = Fd(pidfd);
    ORVIK_RETURN_IF_ERROR(release_into_setup(*state, mine.get(), sid));
    return CreatedProcess{ProcessHandle(std::move(state)), ThreadHandle(std::move(mine))};
}

}  // namespace orvik::platform::sandbox
