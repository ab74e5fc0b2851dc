/*
 * Builds and owns the sandbox a child program runs in: an app-container profile with access to the
 * requested roots, a job object with memory and process limits, three pipes for the child's
 * standard streams, and the child itself. start_sandboxed_run takes these steps in that order and,
 * if one fails, undoes the earlier ones in reverse. On success it hands all four to a
 * SandboxedRun, whose teardown closes the child, then the job, the profile and the pipes. The
 * child is created suspended with an environment block built in wiping buffers, placed in the job,
 * and only then resumed.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <orvik/common/cmdline.h>
#include <orvik/common/scope_exit.h>
#include <orvik/common/utf.h>
#include <orvik/platform/file_ops.h>
#include <orvik/platform/fs.h>
#include <orvik/platform/sandbox/access_control.h>

#include "ledger.h"
#include "validation.h"

namespace orvik::broker {

namespace ps = orvik::platform::sandbox;

namespace {

// Counts the profiles made by this process, so names built from the process id and this number do
// not repeat within one process.
std::atomic<std::uint64_t> profile_counter{0};

// UTF-8 to UTF-16 straight into the destination, so that no copy of a secret
// is left in a temporary; an ill-formed byte becomes U+FFFD.
template <class Out>
void append_utf16(Out& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // For a lead byte outside the valid ranges, or a sequence that fails the check, U+FFFD is
        // emitted and only one byte is consumed.
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            std::size_t need = 0;
            if (c >= 0xC2 && c <= 0xDF)
                need = 1;
            else if (c >= 0xE0 && c <= 0xEF)
                need = 2;
            else if (c >= 0xF0 && c <= 0xF4)
                need = 3;
            // The slice must hold the lead byte and all its continuation bytes and be valid UTF-8;
            // a sequence cut off at the end of the text fails here.
            if (need && orvik::utf::is_valid_utf8(s.substr(i, need + 1))) {
                std::size_t j = i;
                cp = orvik::utf::next_code_point(s, j);
                len = need + 1;
            }
        }
        // Code points above the basic plane become a surrogate pair; for example U+1F600 leaves
        // 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
}

using platform::join_path;

}  // namespace

// ---- profile and job ----------------------------------------------------------
std::string next_profile_name() {
    // fetch_add returns the old value, so in a process with id 4120 the first name ends in 4120-0
    // and the next in 4120-1.
    const std::uint64_t n = profile_counter.fetch_add(1);
    return std::string(PROFILE_NAME_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(n);
}

Result<SandboxProfile> create_sandbox_profile() {
    SandboxProfile profile;
    profile.name = next_profile_name();
    profile.wide_name = to_wide_nul(profile.name);
    const auto sid =
        ps::create_app_container_profile(profile.name, PROFILE_DISPLAY_NAME, PROFILE_DESCRIPTION);
    if (!sid || !sid->valid()) return fail(APPCONTAINER_CREATE_FAILED);
    profile.sid = *sid;
    return profile;
}

Result<SandboxJob> create_sandbox_job(std::uint64_t process_memory_limit,
                                      std::uint32_t active_process_limit) {
    auto job = ps::JobObject::create();
    if (!job) return fail(JOB_CREATE_FAILED);
    // A job whose limits cannot be set is closed here, so callers only receive a job that carries
    // its limits.
    if (!job->set_limits(ps::JobLimits{process_memory_limit, active_process_limit})) {
        job->close();
        return fail(JOB_LIMITS_FAILED);
    }
    return SandboxJob{std::move(*job)};
}

Status terminate_sandbox_job(SandboxJob& job, std::uint32_t exit_code) {
    if (!job.handle.terminate(exit_code)) return fail(JOB_TERMINATE_FAILED);
    return {};
}

void close_sandbox_job(SandboxJob& job) noexcept { job.handle.close(); }

// ---- pipes ----------------------------------------------------------------------
Result<PipeEnds> create_inheritable_pipe() {
    int fds[2];
    // Flags of zero leave both ends inheritable; create_child_pipes then marks the parent's three
    // ends close-on-exec.
    if (::pipe2(fds, 0) != 0) return fail(PIPE_CREATE_FAILED);
    return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

Result<ChildPipes> create_child_pipes() {
    ORVIK_ASSIGN_OR_RETURN(PipeEnds in, create_inheritable_pipe());
    ORVIK_ASSIGN_OR_RETURN(PipeEnds out, create_inheritable_pipe());
    ORVIK_ASSIGN_OR_RETURN(PipeEnds err, create_inheritable_pipe());
    ChildPipes pipes;
    pipes.child_stdin = std::move(in.read);
    pipes.parent_stdin = std::move(in.write);
    pipes.parent_stdout = std::move(out.read);
    pipes.child_stdout = std::move(out.write);
    pipes.parent_stderr = std::move(err.read);
    pipes.child_stderr = std::move(err.write);
    // F_SETFD replaces the descriptor flags with FD_CLOEXEC alone; if any call fails, all six ends
    // are closed.
    for (Fd* end : {&pipes.parent_stdin, &pipes.parent_stdout, &pipes.parent_stderr}) {
        if (::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0) {
            close_child_pipes(pipes);
            return fail(PIPE_HANDLE_CONFIG_FAILED);
        }
    }
    return pipes;
}

void close_child_pipes(ChildPipes& pipes) noexcept {
    pipes.child_stdin.reset();
    pipes.parent_stdin.reset();
    pipes.parent_stdout.reset();
    pipes.child_stdout.reset();
    pipes.parent_stderr.reset();
    pipes.child_stderr.reset();
}

// ---- command line and environment -------------------------------------------------
bool is_node_executable(std::string_view executable) {
    // Only the last path component is compared, ignoring ASCII case; an empty, "." or ".."
    // component never matches.
    const auto slash = executable.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return false;
    return orvik::utf::equals_ignore_ascii_case(last, NODE_EXECUTABLE_NAME);
}

std::string build_command_line(const LaunchRequest& request) {
    std::vector<std::string> items;
    items.reserve(request.arguments.size() + 3);
    items.push_back(request.executable);
    // For a node executable the extra node arguments sit between the executable and the request's
    // own arguments.
    if (is_node_executable(request.executable))
        for (auto extra : NODE_EXTRA_ARGUMENTS) items.emplace_back(extra);
    for (const auto& a : request.arguments) items.push_back(a);
    return orvik::cmdline::join_quoted(items);
}

std::string sandbox_system_root() {
    // The host's SystemRoot is used only when it is valid UTF-8; otherwise the default applies.
    const char* v = std::getenv("SystemRoot");
    if (v && orvik::utf::is_valid_utf8(v)) return v;
    return std::string(DEFAULT_SYSTEM_ROOT);
}

std::string system_drive(std::string_view working_directory) {
    // An absolute working folder gives "/"; otherwise the text before the first slash is used, so
    // "C:/work" gives "C:", and only an empty working folder falls back to the default.
    if (!working_directory.empty() && working_directory[0] == '/') return "/";
    const std::string_view first = working_directory.substr(0, working_directory.find('/'));
    if (first.empty()) return std::string(DEFAULT_SYSTEM_DRIVE);
    return std::string(first);
}

std::optional<std::string> executable_folder(std::string_view executable) {
    while (executable.size() > 1 && executable.back() == '/') executable.remove_suffix(1);
    if (executable == "/" || executable.empty()) return std::nullopt;
    const auto slash = executable.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(executable.substr(0, slash));
}

void insert_environment(SandboxEnvironment& env, std::string_view name, std::string_view value) {
    // A name already present has its value replaced, so the last insertion of a name wins.
    auto it = env.find(std::string(name));
    if (it == env.end()) {
        env.emplace(std::string(name), SecretString(value));
    } else {
        it->second = SecretString(value);  // move-assignment wipes the old value
    }
}

Result<SandboxEnvironment> build_sandbox_environment(const LaunchRequest& request, const SecretMap& secrets,
                                                     std::string_view system_root,
                                                     std::string_view container_folder) {
    const std::string working = default_working_directory(request);
    const auto folder = executable_folder(request.executable);
    if (!folder) return fail(EXECUTABLE_PATH_INVALID);
    SandboxEnvironment env;
    // Insertion order sets precedence: request environment entries may replace these fixed
    // entries, and secrets replace anything inserted before them.
    insert_environment(env, "SystemRoot", system_root);
    insert_environment(env, "windir", system_root);
    insert_environment(env, "SystemDrive", system_drive(working));
    insert_environment(env, "LOCALAPPDATA", container_folder);
    const std::string temp = join_path(container_folder, CONTAINER_TEMP_FOLDER);
    insert_environment(env, "TEMP", temp);
    insert_environment(env, "TMP", temp);
    // PATH is the executable's own folder followed by the system programs folder under the system
    // root.
    std::string path = *folder;
    path += PATH_LIST_SEPARATOR;
    path += join_path(system_root, SYSTEM_PROGRAMS_FOLDER);
    insert_environment(env, "PATH", path);
    for (const auto& [name, value] : request.environment) insert_environment(env, name, value);
    for (const auto& [name, value] : secrets) insert_environment(env, name, value.view());
    return env;
}

// ASCII letters are folded to upper case before each byte comparison, and when one name is a
// prefix of the other the shorter sorts first, so "Path" comes before "PATHEXT".
bool env_key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto up = [](char c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
        const unsigned char x = up(a[i]);
        const unsigned char y = up(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

SecretWideBuffer build_environment_block(const SandboxEnvironment& env) {
    std::vector<const SandboxEnvironment::value_type*> order;
    order.reserve(env.size());
    for (const auto& entry : env) order.push_back(&entry);
    // The stable sort keeps map order among names that differ only in ASCII case.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return env_key_less(a->first, b->first); });
    // Each UTF-8 byte yields at most one UTF-16 unit (four bytes give two units, an ill-formed
    // byte one), so this count is an upper bound and the buffer never grows; for example A=xy
    // needs 1 + 2 + 2 = 5 units, and 6 with the final NUL.
    std::size_t units = 1;
    for (const auto* e : order) units += e->first.size() + e->second.size() + 2;
    SecretWideBuffer block;
    block.reserve(units);  // one allocation: no stale copy left by growth
    for (const auto* e : order) {
        append_utf16(block, e->first);
        block.push_back(u'=');
        append_utf16(block, e->second.view());
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

std::u16string to_wide_nul(std::string_view text) {
    std::u16string out;
    // text.size() + 1 is enough by the same byte-to-unit bound as the environment block.
    out.reserve(text.size() + 1);
    append_utf16(out, text);
    out.push_back(u'\0');
    return out;
}

// ---- the child --------------------------------------------------------------------
Result<ChildProcess> launch_sandboxed_child(const LaunchRequest& request, const SecretMap& secrets,
                                            const SandboxProfile& profile, SandboxJob& job,
                                            const ChildPipes& pipes) {
    // The attribute list: the container, and the three ends the child inherits.
    if (ps::ProcThreadAttributeList::required_size(2) == 0) return fail(ATTRIBUTE_LIST_SIZE_FAILED);
    // Two attributes are set: the container's security capabilities and the list of inheritable
    // handles.
    ps::ProcThreadAttributeList attributes;
    if (!attributes.initialize(2)) return fail(ATTRIBUTE_LIST_INIT_FAILED);
    if (!attributes.update_security_capabilities(profile.sid)) return fail(APPCONTAINER_CAPABILITIES_FAILED);
    const int handles[3] = {pipes.child_stdin.get(), pipes.child_stdout.get(), pipes.child_stderr.get()};
    // Only the child's three pipe ends are listed, and the same three become its standard input,
    // output and error below.
    if (!attributes.update_handle_list(handles, 3)) return fail(PIPE_HANDLE_ALLOWLIST_FAILED);

    // The child's standard handles, program, command line and working folder.
    const ps::StartupInfo startup{handles[0], handles[1], handles[2]};
    const std::u16string application = to_wide_nul(request.executable);
    std::u16string command_line = to_wide_nul(build_command_line(request));
    const std::string working = default_working_directory(request);
    const std::u16string current_directory = to_wide_nul(working);
    const std::string system_root = sandbox_system_root();

    // The container's own folder and its Temp, which the child owns.
    const auto sid_text = ps::convert_sid_to_string(profile.sid);
    if (!sid_text) return fail(APPCONTAINER_SID_FORMAT_FAILED);
    const auto container = ps::get_app_container_folder_path(*sid_text);
    if (!container) return fail(APPCONTAINER_FOLDER_UNAVAILABLE);
    if (!orvik::utf::is_valid_utf8(*container)) return fail(APPCONTAINER_FOLDER_INVALID);
    const std::string temp = join_path(*container, CONTAINER_TEMP_FOLDER);
    // Temp is created with mode 0700 and handed to the profile before TEMP and TMP are pointed at
    // it.
    if (!platform::fileio::make_directories(temp, 0700) || !ps::give_to_profile(temp, profile.sid))
        return fail(APPCONTAINER_TEMP_UNAVAILABLE);

    // The environment block, built from values that are wiped once it exists.
    ORVIK_ASSIGN_OR_RETURN(SandboxEnvironment env,
                           build_sandbox_environment(request, secrets, system_root, *container));
    SecretWideBuffer block = build_environment_block(env);
    // The block is dropped on every return from here on, including failures after creation.
    const ScopeExit drop_block([&]() noexcept { block.drop(); });
    env.clear();  // every value wiped before the child is created

    // The child, created suspended; the block and the command line are wiped
    // at once whatever the outcome.
    auto created = ps::create_process_suspended(application, command_line, block.view(), current_directory,
                                                startup, attributes);
    block.wipe();
    orvik::wipe_string(command_line);
    if (!created) return fail(CHILD_CREATE_FAILED);
    ChildProcess child{std::move(created->process), std::move(created->thread)};

    // Into the job, before the child runs a single instruction of the program.
    if (!job.handle.assign(child.process, child.thread)) {
        // The process is terminated and waited for before its handles close, so a child outside
        // the job's limits is not left behind.
        child.process.terminate(ABORT_EXIT_CODE);
        child.process.wait(std::nullopt);
        close_child_process(child);
        return fail(JOB_ASSIGN_FAILED);
    }
    // Resumed: the program starts. One that cannot be executed is found only
    // now, and is reported as a failed creation.
    const auto resumed = child.thread.resume();
    if (resumed != ps::ResumeResult::Resumed) {
        // The child is already in the job, so the whole job is terminated and the child waited for
        // before its handles close.
        job.handle.terminate(ABORT_EXIT_CODE);
        child.process.wait(std::nullopt);
        close_child_process(child);
        return fail(resumed == ps::ResumeResult::ExecFailed ? CHILD_CREATE_FAILED : CHILD_RESUME_FAILED);
    }
    return child;
}

void close_child_process(ChildProcess& child) noexcept {
    child.process.close();
    child.thread.close();
}

WaitResult wait_for_child(const ChildProcess& child, std::optional<std::chrono::milliseconds> timeout) {
    return child.process.wait(timeout);
}

std::optional<std::uint32_t> child_exit_code(const ChildProcess& child) { return child.process.exit_code(); }

// ---- the whole sandbox of a run ------------------------------------------------------
SandboxedRun::SandboxedRun(SandboxProfile p, SandboxJob j, ChildPipes c, ChildProcess ch) noexcept
    : profile(std::move(p)), job(std::move(j)), pipes(std::move(c)), child(std::move(ch)) {}

// The moved-from run gets an empty profile, whose empty name makes its later teardown skip the
// profile step.
SandboxedRun::SandboxedRun(SandboxedRun&& other) noexcept
    : profile(std::exchange(other.profile, SandboxProfile{})),
      job(std::move(other.job)),
      pipes(std::move(other.pipes)),
      child(std::move(other.child)) {}

SandboxedRun& SandboxedRun::operator=(SandboxedRun&& other) noexcept {
    if (this != &other) {
        // The current run is torn down before another's parts are taken over, so assigning onto a
        // live run does not leak it.
        teardown();
        profile = std::exchange(other.profile, SandboxProfile{});
        job = std::move(other.job);
        pipes = std::move(other.pipes);
        child = std::move(other.child);
    }
    return *this;
}

void SandboxedRun::teardown() noexcept {
    close_child_process(child);
    close_sandbox_job(job);
    // An empty name: torn down already, or moved away.
    if (!profile.name.empty()) teardown_sandbox_profile(profile);
    close_child_pipes(pipes);
}

Result<SandboxedRun> start_sandboxed_run(const LaunchRequest& request, SecretMap& secrets,
                                         const std::vector<std::string>& write_roots,
                                         std::uint64_t process_memory_limit,
                                         std::uint32_t active_process_limit) {
    // The secrets go on every path, last.
    ScopeExit drop_secrets([&]() noexcept { drop_secret_map(secrets); });
    ORVIK_ASSIGN_OR_RETURN(SandboxProfile profile, create_sandbox_profile());
    ScopeExit undo_profile([&]() noexcept { teardown_sandbox_profile(profile); });
    // Grants stop at the first root that fails, and undo_profile then tears the profile down.
    auto grant_all = [&](const std::vector<std::string>& roots, bool writable) -> Status {
        for (const std::string& root : roots)
            ORVIK_RETURN_IF_ERROR(grant_root_access(profile, root, writable));
        return {};
    };
    // Read roots are granted without write access; the write roots, which run_stdio_broker passes
    // empty, are granted with it.
    ORVIK_RETURN_IF_ERROR(grant_all(request.allowed_read_roots, false));
    ORVIK_RETURN_IF_ERROR(grant_all(write_roots, true));
    ORVIK_ASSIGN_OR_RETURN(SandboxJob job, create_sandbox_job(process_memory_limit, active_process_limit));
    ScopeExit undo_job([&]() noexcept { close_sandbox_job(job); });
    ORVIK_ASSIGN_OR_RETURN(ChildPipes pipes, create_child_pipes());
    ScopeExit undo_pipes([&]() noexcept { close_child_pipes(pipes); });
    // If launching fails, the guards run in reverse order of creation: pipes, job, profile, then
    // the secrets.
    ORVIK_ASSIGN_OR_RETURN(ChildProcess child, launch_sandboxed_child(request, secrets, profile, job, pipes));
    // On success ownership passes to the returned run, so the guards are dismissed, but the
    // secrets are still dropped because the child has already been created with its environment.
    undo_pipes.dismiss();
    undo_job.dismiss();
    undo_profile.dismiss();
    drop_secrets.dismiss();
    drop_secret_map(secrets);
    // The parent's copies of the child's ends are closed so that reads on the parent's ends see
    // end of input once the child and its descendants have exited.
    pipes.child_stdin.reset();
    pipes.child_stdout.reset();
    pipes.child_stderr.reset();
    return SandboxedRun{std::move(profile), std::move(job), std::move(pipes), std::move(child)};
}
}  // namespace orvik::broker
