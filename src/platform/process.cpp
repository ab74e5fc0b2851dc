/*
 * Starts child processes with fork and execve, and tracks them until they are released. Everything
 * the child needs is built into a Launch before fork, so after fork the child only places
 * descriptors, resets signals, applies limits and executes. An exec failure comes back as an errno
 * over a close-on-exec pipe, which stays silent when exec succeeds. With before_exec, the child
 * waits on a socket pair for one byte that the parent sends only if the callback agrees. A Process
 * watches its child without reaping it until release(), and start_detached() double-forks so that
 * the program is reaped by the system.
 */
#include "orvik/platform/process.h"
#include "orvik/platform/child_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvik::platform {

namespace {

// Gives -1 with ENOSYS where the call number is not defined. The Process then has no pidfd, and
// wait_for sleeps in short slices instead of polling.
int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Everything the child needs, prepared before fork so that the child only makes
// async-signal-safe calls.
struct Launch {
    std::string path;
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    const char* working_dir = nullptr;
    int child_fd[4] = {-1, -1, -1, -1};
    int child_fd_count = 3;
    bool own_job = false;
    bool own_group = false;
    // The parent's id, taken before fork. A child whose getppid() differs once the death signal is
    // armed has already lost its parent.
    pid_t parent = 0;
    int hold_fd = -1;    // the child waits for a byte here before it executes
    int hold_peer = -1;  // the parent's end, which the child closes first
    bool limit_files = false;
    rlim_t max_file_bytes = 0;
};

// A name containing '/' is used as given. Otherwise the PATH entries are tried in order and the
// first executable candidate wins: with PATH "/a::/b" and program "ls", it tries /a/ls, ./ls and
// /b/ls. No match gives nullopt, which prepare turns into NotFound.
std::optional<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry of PATH is the current folder.
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Sends the code to the parent over the error pipe, then ends through _exit, so no atexit handler
// of the parent runs in the child.
[[noreturn]] void child_fail(int err_fd, int code) {
    int e = code;
    ssize_t w;
    do { w = ::write(err_fd, &e, sizeof e); } while (w < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const Launch& l, int err_fd) {
    if (l.own_job || l.own_group) ::setpgid(0, 0);
    if (l.own_job) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the death signal was armed.
        if (::getppid() != l.parent) ::_exit(1);
    }
    // The child closes its copy of the parent's end first. If the parent then closes its own end
    // without sending, the read sees end of file and the child fails with ECANCELED rather than
    // waiting forever.
    if (l.hold_fd >= 0) {
        ::close(l.hold_peer);
        // Signals are blocked until the reset below: nothing interrupts the read.
        char go = 0;
        if (::read(l.hold_fd, &go, 1) != 1) child_fail(err_fd, ECANCELED);
    }
    if (!child::place_descriptors(l.child_fd, l.child_fd_count)) child_fail(err_fd, errno);
    // Only the placed descriptors survive exec; the error pipe is close-on-exec.
    child::close_from(l.child_fd_count, err_fd);
    child::reset_signals();
    // Soft and hard limits are set alike, so the program cannot raise either of them afterwards.
    if (l.limit_files) {
        const rlimit fsize{l.max_file_bytes, l.max_file_bytes};
        const rlimit core{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
            child_fail(err_fd, errno);
        // Ignored, the signal becomes a failing write that the program reports.
        ::signal(SIGXFSZ, SIG_IGN);
    }
    if (l.working_dir && ::chdir(l.working_dir) != 0) child_fail(err_fd, errno);
    ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
    child_fail(err_fd, errno);
}

struct StreamSetup {
    UniqueFd parent_end[3];
    UniqueFd child_end[3];
};

// Fills s for streams 0 to 2: Inherit opens nothing, Null gives the child /dev/null read-write,
// and Pipe gives close-on-exec pipe ends. A Pipe is refused with Other when pipes_allowed is
// false, and ends opened before a failing return close with s.
Status setup_streams(const ProcessOptions& o, StreamSetup& s, bool pipes_allowed) {
    const StdStream kinds[3] = {o.std_input, o.std_output, o.std_error};
    UniqueFd null_fd;
    for (int i = 0; i < 3; ++i) {
        switch (kinds[i]) {
            case StdStream::Inherit: break;
            case StdStream::Null: {
                int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fd < 0) return last_error();
                s.child_end[i].reset(fd);
                break;
            }
            case StdStream::Pipe: {
                if (!pipes_allowed) return SysError::Other;
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) return last_error();
                // Input: the child reads p[0]; output: the child writes p[1].
                if (i == 0) {
                    s.child_end[i].reset(p[0]);
                    s.parent_end[i].reset(p[1]);
                } else {
                    s.child_end[i].reset(p[1]);
                    s.parent_end[i].reset(p[0]);
                }
                break;
            }
        }
    }
    return {};
}

Status prepare(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o,
               Launch& l) {
    auto path = resolve_program(program);
    if (!path) return SysError::NotFound;
    l.path = *path;
    l.arg_storage.reserve(args.size() + 1);
    l.arg_storage.push_back(program);
    l.arg_storage.insert(l.arg_storage.end(), args.begin(), args.end());
    for (auto& a : l.arg_storage) l.argv.push_back(a.data());
    l.argv.push_back(nullptr);
    if (o.environment) {
        l.env_storage = *o.environment;
        for (auto& e : l.env_storage) l.envp.push_back(e.data());
    } else {
        for (char** e = environ; e && *e; ++e) l.envp.push_back(*e);
    }
    l.envp.push_back(nullptr);
    l.working_dir = o.working_dir ? o.working_dir->c_str() : nullptr;
    l.own_job = o.own_job;
    l.own_group = o.own_group;
    if (o.pass_fd) {
        l.child_fd[3] = *o.pass_fd;
        l.child_fd_count = 4;
    }
    l.parent = ::getpid();
    if (o.max_file_bytes) {
        l.limit_files = true;
        l.max_file_bytes = static_cast<rlim_t>(*o.max_file_bytes);
    }
    return {};
}

// Blocks every signal around fork so that no handler of ours runs in the child
// before the child has reset them.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Reads the child's exec error: nothing means exec succeeded.
int read_exec_error(int fd) {
    // The read blocks until every write end is closed, by exec or by exit. A full int is the
    // child's errno, with 0 turned into EIO so that a failure never reads as success; end of file
    // gives 0.
    int e = 0;
    ssize_t n;
    do { n = ::read(fd, &e, sizeof e); } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof e) ? (e == 0 ? EIO : e) : 0;
}

void reap_blocking(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
    Launch l;
    ORVIK_RETURN_IF_ERROR(prepare(program, args, options, l));
    StreamSetup s;
    ORVIK_RETURN_IF_ERROR(setup_streams(options, s, true));
    for (int i = 0; i < 3; ++i) l.child_fd[i] = s.child_end[i].get();

    int ep[2];
    if (::pipe2(ep, O_CLOEXEC) != 0) return last_error();
    UniqueFd err_read(ep[0]), err_write(ep[1]);
    UniqueFd hold_read, hold_write;
    // A socket pair rather than a pipe, so the parent can send with MSG_NOSIGNAL.
    if (options.before_exec) {
        int hp[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hp) != 0) return last_error();
        hold_read.reset(hp[0]);
        hold_write.reset(hp[1]);
        l.hold_fd = hold_read.get();
        l.hold_peer = hold_write.get();
    }

    pid_t pid;
    {
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) exec_child(l, err_write.get());
    }
    if (pid < 0) return last_error();
    // Also here, so the group exists once start returns.
    if (options.own_job || options.own_group) ::setpgid(pid, pid);
    // The parent's copy of the write end must close before read_exec_error, or that read would
    // never see end of file.
    err_write.reset();
    for (auto& c : s.child_end) c.reset();
    if (hold_write) {
        hold_read.reset();
        const char go = 1;
        // A child that ended meanwhile raises no SIGPIPE here.
        if (options.before_exec(pid)) (void)::send(hold_write.get(), &go, 1, MSG_NOSIGNAL);
        // When before_exec gives false, no byte is sent. Closing hold_write then gives the child
        // end of file, the child reports ECANCELED, and start reaps it and returns the mapped
        // error.
        hold_write.reset();
    }

    if (int e = read_exec_error(err_read.get()); e != 0) {
        reap_blocking(pid);
        return map_errno(e);
    }
    Process p;
    p.pid_ = pid;
    // pidfd_open may fail, and wait_for uses the descriptor only while it is valid.
    p.pidfd_.reset(sys_pidfd_open(pid));
    p.own_job_ = options.own_job;
    p.own_group_ = options.own_group;
    p.stdin_ = std::move(s.parent_end[0]);
    p.stdout_ = std::move(s.parent_end[1]);
    p.stderr_ = std::move(s.parent_end[2]);
    return p;
}

Status Process::start_detached(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
    Launch l;
    ProcessOptions o = options;
    // A death signal would fire as soon as the intermediate exits, and the getppid() check would
    // fail in the grandchild, so a detached start never uses a job.
    o.own_job = false;
    ORVIK_RETURN_IF_ERROR(prepare(program, args, o, l));
    StreamSetup s;
    ORVIK_RETURN_IF_ERROR(setup_streams(o, s, false));
    for (int i = 0; i < 3; ++i) l.child_fd[i] = s.child_end[i].get();
    int ep[2];
    if (::pipe2(ep, O_CLOEXEC) != 0) return last_error();
    UniqueFd err_read(ep[0]), err_write(ep[1]);

    pid_t pid;
    {
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            // The intermediate ends at once, so the program is adopted by the
            // system and reaped there.
            ::setsid();
            // The grandchild inherits the new session made by setsid, apart from the parent's
            // terminal and process group. Its exec error travels over the same pipe, and a failed
            // fork is reported by the intermediate.
            pid_t grandchild = ::fork();
            if (grandchild == 0) exec_child(l, err_write.get());
            if (grandchild < 0) child_fail(err_write.get(), errno);
            ::_exit(0);
        }
    }
    if (pid < 0) return last_error();
    err_write.reset();
    for (auto& c : s.child_end) c.reset();
    // Returns only once the intermediate has exited and the grandchild has executed or failed,
    // since both hold a copy of the write end.
    const int e = read_exec_error(err_read.get());
    reap_blocking(pid);
    if (e != 0) return map_errno(e);
    return {};
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      own_job_(other.own_job_),
      own_group_(other.own_group_),
      exited_(other.exited_),
      exit_code_(other.exit_code_),
      terminated_with_(other.terminated_with_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Lets go of the current child first; with a job of its own, that ends every process in
        // the job.
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        own_job_ = other.own_job_;
        own_group_ = other.own_group_;
        exited_ = other.exited_;
        exit_code_ = other.exit_code_;
        terminated_with_ = other.terminated_with_;
    }
    return *this;
}

Process::~Process() { release(); }

// The process is never reaped before release(): its zombie keeps the id, and
// with it the job's process group, from being reused while we may still signal it.
Result<std::optional<int>> Process::peek() {
    // WNOWAIT keeps the child reapable, and a zeroed info keeps si_pid 0 while the child runs. The
    // first end seen is cached. A process killed after terminate(3) reports 3, and one ended by
    // SIGTERM from elsewhere reports 128 + 15 = 143.
    if (pid_ < 0) return SysError::NoSuchProcess;
    if (exited_) return std::optional<int>(exit_code_);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    if (info.si_pid == 0) return std::nullopt;
    exited_ = true;
    if (info.si_code == CLD_EXITED) {
        exit_code_ = info.si_status;
    } else if (terminated_with_) {
        exit_code_ = *terminated_with_;
    } else {
        exit_code_ = 128 + info.si_status;
    }
    return std::optional<int>(exit_code_);
}

Result<std::optional<int>> Process::exit_code() { return peek(); }

Process::WaitStatus Process::wait_for(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    while (true) {
        const auto code = peek();
        if (!code) return WaitStatus::Failed;
        if (*code) return WaitStatus::Exited;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // This check comes after peek, so a timeout of 0 still reports a process that has already
        // ended.
        if (left.count() <= 0 && timeout.count() >= 0) return WaitStatus::TimedOut;
        // Each slice is the time left plus 1 ms, so truncation cannot wake poll just before the
        // deadline, and it is capped at 2^30 to fit poll's int. A slice of -1 waits with no bound,
        // and without a pidfd the loop checks again at most every 5 ms.
        const int slice =
            timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        if (pidfd_) {
            pollfd pfd{pidfd_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, slice) < 0 && errno != EINTR) return WaitStatus::Failed;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice < 0 ? 5 : std::min(slice, 5)));
        }
    }
}

Process::WaitStatus Process::wait() { return wait_for(std::chrono::milliseconds(-1)); }

bool Process::terminate(int exit_code) {
    if (pid_ < 0) return false;
    if (const auto code = peek(); code && *code) return true;
    // Only the first code is kept, so a later terminate() cannot change what exit_code() reports.
    if (!terminated_with_) terminated_with_ = exit_code;
    // ESRCH means the process is already gone, which counts as success.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return false;
    return true;
}

bool Process::terminate_job(int exit_code) {
    const bool main_ok = terminate(exit_code);
    // A negative id signals the whole process group, whose id equals pid_ because the child was
    // made group leader at start.
    if ((!own_job_ && !own_group_) || pid_ < 0) return main_ok;
    // The group outlives its leader only while members remain; an empty group is
    // no failure.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return false;
    return main_ok;
}

void Process::release() noexcept {
    if (pid_ < 0) return;
    if (own_job_) {
        // Sends SIGKILL to the whole job, then reaps; the blocking reap returns soon because the
        // main process was just killed.
        terminate_job(1);
        reap_blocking(pid_);
    } else {
        // Without a job, WNOHANG reaps a process that has already ended and leaves a running one
        // alone.
        int status;
        ::waitpid(pid_, &status, WNOHANG);
    }
    pid_ = -1;
    pidfd_.reset();
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
}

Status process_is_running(int pid) {
    // kill with 0 or a negative id would address process groups, so such ids are refused.
    if (pid <= 0) return SysError::NoSuchProcess;
    // Signal 0 only probes. EPERM means the process exists but may not be signalled.
    if (::kill(pid, 0) == 0 || errno == EPERM) return {};
    return last_error();
}

Status process_is_live(int pid) {
    ORVIK_RETURN_IF_ERROR(process_is_running(pid));
    // The state letter follows the last ')' of the stat line: Z is a zombie,
    // X one being removed. A stat that cannot be read leaves the answer as is.
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // kill found the process above, so a missing stat file means it went away in the meantime;
        // any other open failure keeps the success.
        if (errno == ENOENT) return SysError::NoSuchProcess;
        return {};
    }
    char buf[512];
    ssize_t n;
    do { n = ::read(fd.get(), buf, sizeof buf); } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    const std::string_view line(buf, static_cast<std::size_t>(n));
    // The last ')' is used because the command name inside the parentheses may itself contain ')'
    // or spaces: in "42 (a) b) Z 1", the state Z sits two characters after it.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) return {};
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X') return SysError::NoSuchProcess;
    return {};
}

}  // namespace orvik::platform
