// Runs the built broker as a process with real pipes, and builds request
// lines and secret frames for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <orvik/common/json.h>
#include <orvik/platform/file_ops.h>

#include "orvik_test_dir.h"
#include "orvik_test_wait.h"

extern char** environ;

namespace broker_test {

namespace fs = std::filesystem;

inline const std::string BROKER = ORVIK_SANDBOX_BROKER_PATH;
inline std::string support(const std::string& name) {
    return std::string(ORVIK_TEST_SUPPORT_DIR) + "/" + name;
}

struct RunResult {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
    std::string left_in_stdin;  // bytes the broker did not read (keep_stdin_copy)
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> args;  // after the program name
    std::string input;              // written to standard input
    bool close_stdin = true;        // close after writing; else only when the broker ends
    bool keep_stdin_copy = false;   // keep a read end to see what was left unread
    std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
    std::chrono::milliseconds timeout{20'000};
    bool no_stdin = false, no_stdout = false, no_stderr = false;  // start without that stream
    // Runs on its own thread after start instead of writing `input`: talks
    // through the write end of standard input (it may close it and set it to
    // -1) and reads standard output itself, appending to `out` (it may close
    // that end too, setting it to -1).
    std::function<void(int& in_fd, int& out_fd, std::string& out)> converse;
};

inline std::vector<std::string> make_env(const std::map<std::string, std::optional<std::string>>& over) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (over.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : over) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// Stops early where the broker stopped reading.
inline void write_fully(int fd, std::string_view data) {
    (void)orvik::platform::fileio::write_all(fd, data.data(), data.size());
}

inline RunResult run_program(const std::string& program, RunOptions opt) {
    // a broker that stops reading must show as a failed write, not kill the test
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // Large writes to a small pipe would make the test slower, not wrong.
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opt.no_stdin)
        posix_spawn_file_actions_addclose(&fa, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (opt.no_stdout)
        posix_spawn_file_actions_addclose(&fa, 1);
    else
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (opt.no_stderr)
        posix_spawn_file_actions_addclose(&fa, 2);
    else
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = make_env(opt.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
    int stdin_copy = opt.keep_stdin_copy ? in[0] : -1;
    if (!opt.keep_stdin_copy) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    RunResult result;
    std::thread writer;
    if (opt.converse) {
        writer = std::thread([&] { opt.converse(in[1], out[0], result.out); });
    } else {
        writer = std::thread([&] {
            write_fully(in[1], opt.input);
            if (opt.close_stdin) {
                ::close(in[1]);
                in[1] = -1;
            }
        });
    }
    // Read both outputs until they end; kill on the time-out, which only
    // guards against a hang and so grows with the machine's load.
    const auto deadline = std::chrono::steady_clock::now() + orvik::test_support::patience(opt.timeout);
    bool out_open = !opt.converse, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd p[2];
        int n = 0;
        int out_i = -1, err_i = -1;
        if (out_open) {
            p[n] = {out[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            p[n] = {err[0], POLLIN, 0};
            err_i = n++;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 100)));
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got <= 0) {
                if (i == out_i) out_open = false;
                if (i == err_i) err_open = false;
                continue;
            }
            (i == out_i ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    writer.join();
    if (in[1] >= 0) ::close(in[1]);
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    if (stdin_copy >= 0) {
        ::fcntl(stdin_copy, F_SETFL, O_NONBLOCK);
        for (;;) {
            const ssize_t got = ::read(stdin_copy, buf, sizeof buf);
            if (got <= 0) break;
            result.left_in_stdin.append(buf, static_cast<std::size_t>(got));
        }
        ::close(stdin_copy);
    }
    return result;
}

inline RunResult run_broker(RunOptions opt) { return run_program(BROKER, std::move(opt)); }

// Runs the cases a few at a time; results in the order of the cases.
inline std::vector<RunResult> run_many(const std::vector<RunOptions>& cases,
                                       const std::string& program = BROKER) {
    std::vector<RunResult> results(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    const std::size_t workers = std::min<std::size_t>(6, cases.size());
    for (std::size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++)
                results[i] = run_program(program, cases[i]);
        });
    }
    for (auto& t : pool) t.join();
    return results;
}

// ---- requests and frames ------------------------------------------------------------

inline std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string f;
    f.push_back(static_cast<char>(n >> 24));
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.append(payload);
    return f;
}
inline std::string header(std::uint32_t n) {
    std::string f(4, '\0');
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    return f;
}
inline std::string secrets_payload(const std::vector<std::pair<std::string, std::string>>& secrets) {
    orvik::json::Writer w;
    w.begin_object();
    for (const auto& [k, v] : secrets) w.key(k).string(v);
    w.end_object();
    return w.take();
}

inline void string_array(orvik::json::Writer& w, std::string_view key,
                         const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& a : items) w.string(a);
    w.end_array();
}

struct Launch {
    std::string protocol = "orvik-mcp-broker/2";
    std::string server_id = "srv";
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::string> working_directory;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> read_roots;
    std::vector<std::string> network;
    std::vector<std::string> credentials;

    std::string json() const {
        orvik::json::Writer w;
        w.begin_object();
        w.key("protocol").string(protocol);
        w.key("serverId").string(server_id);
        w.key("executable").string(executable);
        string_array(w, "arguments", arguments);
        if (working_directory) w.key("workingDirectory").string(*working_directory);
        w.key("environment").begin_object();
        for (auto& [k, v] : environment) w.key(k).string(v);
        w.end_object();
        string_array(w, "allowedReadRoots", read_roots);
        string_array(w, "networkAllowlist", network);
        string_array(w, "credentialEnvironmentNames", credentials);
        w.end_object();
        return w.take();
    }
};

struct Exec {
    std::string protocol = "orvik-exec-sandbox/1";
    std::string executable;
    std::vector<std::string> arguments;
    std::string working_directory;
    std::vector<std::string> read_roots;
    std::vector<std::string> write_roots;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> credentials;
    std::uint64_t timeout_ms = 10'000;
    std::uint64_t memory = 1ull << 30;
    std::uint64_t processes = 16;
    std::uint64_t output = 1 << 20;

    std::string json() const {
        orvik::json::Writer w;
        w.begin_object();
        w.key("protocol").string(protocol);
        w.key("executable").string(executable);
        string_array(w, "arguments", arguments);
        w.key("workingDirectory").string(working_directory);
        string_array(w, "allowedReadRoots", read_roots);
        string_array(w, "allowedWriteRoots", write_roots);
        w.key("environment").begin_object();
        for (auto& [k, v] : environment) w.key(k).string(v);
        w.end_object();
        string_array(w, "credentialEnvironmentNames", credentials);
        w.key("wallClockTimeoutMs").u64(timeout_ms);
        w.key("maxMemoryBytes").u64(memory);
        w.key("maxProcesses").u64(processes);
        w.key("maxOutputBytes").u64(output);
        w.end_object();
        return w.take();
    }
};

inline std::string error_line(std::string_view code) {
    return "ORVIK-MCP-BROKER/2 ERROR " + std::string(code) + "\n";
}

// A temporary folder of the test's own, removed at the end.
class TempDir : public orvik::test_support::ScratchDir {
public:
    TempDir() : ScratchDir("broker-test-", 0755) {}
    const fs::path& path() const { return fs_path(); }
    std::string str() const { return text(); }
    std::string operator/(const std::string& rel) const { return (fs_path() / rel).string(); }
};

inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("open " + path);
    write_fully(fd, content);
    ::fchmod(fd, mode);
    ::close(fd);
}

inline std::string read_text(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace broker_test

namespace broker_test {

// The test child: a script for the system's shell, so that it runs the same
// in every build (sanitizer runtimes cannot live under the sandbox's limits).
// The first argument picks what it does:
//   echo                 each input line back as "echo:" + line; ends at the end of input
//   stderr FILE          FILE's bytes to standard error
//   exit CODE [TEXT]     TEXT to standard output, then exit with CODE at once
//   orphan               a descendant keeps standard output open and sleeps
//   flood                standard output until writing fails
//   write OUT ERR SLEEP CODE  OUT bytes of "o" to stdout, ERR bytes of "e" to
//                        stderr, sleep SLEEP seconds, exit CODE
//   raw FORMAT           printf FORMAT (octal escapes) to standard output
//   stdin                "eof" when the first read of standard input ends it
//   env NAME...          NAME=value, or NAME unset, per line
//   connect PORT         "connected" or "refused" for TCP to 127.0.0.1:PORT
//   read FILE            "read" or "denied"
//   create FILE          "created" or "denied"
//   grandchild           a descendant writes "grand" to both streams and keeps them open
//   prompt N             N bytes of "p" without a line feed, then "got " and the first input line
inline constexpr std::string_view CHILD_SCRIPT = R"SH(#!/usr/bin/dash
mode=$1
shift
case $mode in
echo)
  while IFS= read -r line; do printf 'echo:%s\n' "$line"; done
  [ -n "$line" ] && printf 'echo:%s' "$line"
  exit 0 ;;
stderr) /usr/bin/cat "$1" >&2 ;;
exit) [ -n "$2" ] && printf '%s' "$2"; exit "$1" ;;
orphan) /usr/bin/sleep 60 & exit 0 ;;
flood) exec /usr/bin/yes flood 2>/dev/null ;;
write)
  [ "$1" -gt 0 ] && printf "%${1}s" '' | /usr/bin/tr ' ' o
  [ "$2" -gt 0 ] && printf "%${2}s" '' | /usr/bin/tr ' ' e >&2
  /usr/bin/sleep "$3"
  exit "$4" ;;
raw) printf "$1" ;;
stdin) if IFS= read -r x || [ -n "$x" ]; then printf data; else printf eof; fi ;;
env)
  for n in "$@"; do
    if v=$(/usr/bin/printenv "$n"); then printf '%s=%s\n' "$n" "$v"; else printf '%s unset\n' "$n"; fi
  done ;;
connect)
  if /usr/bin/bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; then printf connected; else printf refused; fi ;;
read) if /usr/bin/cat "$1" >/dev/null 2>&1; then printf read; else printf denied; fi ;;
create) if (set -C; : > "$1") 2>/dev/null; then printf created; else printf denied; fi ;;
grandchild)
  # the descendant says when it has written; only then does the command end
  trap 'exit 0' USR1
  (printf 'grand\n'; printf 'grand-err\n' >&2; kill -USR1 $$; exec /usr/bin/sleep 60) &
  while :; do /usr/bin/sleep 0.01; done ;;
prompt)
  printf "%${1}s" '' | /usr/bin/tr ' ' p
  IFS= read -r x
  printf 'got %s\n' "$x" ;;
*) exit 2 ;;
esac
)SH";

// A read root holding the test child, and a ledger folder of its own, for
// runs that really start a sandboxed child (which needs root).
class SandboxFixture {
public:
    SandboxFixture() {
        fs::create_directories(root / "bin");
        fs::create_directories(lad.path());
        write_file(child(), CHILD_SCRIPT, 0755);
    }
    TempDir root;
    TempDir lad;
    std::string child() const { return root / "bin/child"; }

    Launch launch(std::vector<std::string> args) const {
        Launch l;
        l.executable = child();
        l.arguments = std::move(args);
        l.read_roots = {root.str()};
        return l;
    }
    Exec exec(std::vector<std::string> args) const {
        Exec e;
        e.executable = child();
        e.arguments = std::move(args);
        e.working_directory = root.str();
        e.read_roots = {root.str()};
        return e;
    }
    RunOptions options(const std::string& mode, const std::string& input) const {
        RunOptions o;
        o.args = {mode};
        o.input = input;
        o.env = {{"LOCALAPPDATA", lad.str()}};
        return o;
    }
};

}  // namespace broker_test
