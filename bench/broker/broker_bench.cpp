// Relay throughput of the tool-server mode against a plain pipe through cat,
// and the time from starting the broker to its ready line against a bare
// fork and exec. As root or as an ordinary user with a subordinate id range.
//   broker_bench [MIB] [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <orvik/common/json.h>

// Declared here so that spawn can pass this process's environment to every child, including the
// LOCALAPPDATA that main sets before the first run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Spawned {
    pid_t pid = -1;
};

// Starts argv_s[0] by its path, without a PATH search. Each of in, out and err that is 0 or more
// is dup'ed onto 0, 1 or 2, and a negative one leaves that stream inherited. Any failure ends the
// whole bench, so callers always get a real pid.
pid_t spawn(const std::vector<std::string>& argv_s, int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
    // posix_spawn wants mutable char pointers, and argv_s is const, so the strings are copied
    // first.
    std::vector<std::string> copy = argv_s;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Both ends are close-on-exec, so a child keeps only the ends dup'ed onto 0 to 2. A write end held
// open by a stray child would keep drain from reaching end of file.
void pipe_cloexec(int p[2]) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
}

int wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A normal exit gives its code, and a signal gives 128 plus its number, so SIGKILL (9) gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads fd to its end; gives the byte count.
unsigned long long drain(int fd) {
    static char buf[1 << 17];
    unsigned long long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file. Other errors also end the loop, so a failed read shows up only
        // as a short count, which callers compare against the expected size.
        if (n <= 0) break;
        total += static_cast<unsigned long long>(n);
    }
    return total;
}

// The explicit length of 6 is needed because of the NUL bytes. A string built from a C string
// would stop at the first one.
std::string frame_empty() { return std::string("\0\0\0\2{}", 6); }

struct Setup {
    fs::path root, local;
    std::string writer;
};

// Gives one JSON line, a newline, then frame_empty. The writer gets the byte count as its only
// argument. The only read root is the folder that holds the writer.
std::string launch_request(const Setup& s, unsigned long long bytes) {
    orvik::json::Writer w;
    w.begin_object();
    w.key("protocol").string("orvik-mcp-broker/2");
    w.key("serverId").string("bench");
    w.key("executable").string(s.writer);
    w.key("arguments").begin_array().string(std::to_string(bytes)).end_array();
    w.key("environment").begin_object().end_object();
    w.key("allowedReadRoots").begin_array().string(s.root.string()).end_array();
    w.key("networkAllowlist").begin_array().end_array();
    w.key("credentialEnvironmentNames").begin_array().end_array();
    w.end_object();
    return w.take() + "\n" + frame_empty();
}

// Must match the broker's first output byte for byte, newline included, because run_broker reads
// exactly this many bytes.
const std::string READY = "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n";

// One broker run; gives the seconds from start to the ready line and from the
// ready line to the end of the relayed output.
struct BrokerRun {
    double to_ready = 0;
    double relay = 0;
    unsigned long long bytes = 0;
};

BrokerRun run_broker(const Setup& s, unsigned long long bytes) {
    int in[2], out[2];
    pipe_cloexec(in);
    pipe_cloexec(out);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto t0 = Clock::now();
    // t0 is taken before the spawn, so to_ready includes process start. The parent then closes its
    // copies of the child's ends; otherwise it would still hold out[1] and drain could never reach
    // end of file.
    const pid_t pid = spawn({BROKER_PATH, "--stdio-broker-v2"}, in[0], out[1], null);
    ::close(in[0]);
    ::close(out[1]);
    ::close(null);
    const std::string req = launch_request(s, bytes);
    // Closing in[1] right after the request lets the broker see end of input once the empty frame
    // is read.
    if (::write(in[1], req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
    ::close(in[1]);
    // the ready line, byte by byte so nothing of the relay is read with it
    std::string got;
    char c;
    while (got.size() < READY.size() && ::read(out[0], &c, 1) == 1) got.push_back(c);
    const auto t1 = Clock::now();
    if (got != READY) {
        std::fprintf(stderr, "no ready line (is this root?)\n");
        std::exit(1);
    }
    BrokerRun r;
    // Counts only the relayed bytes, because the ready line was already consumed.
    r.bytes = drain(out[0]);
    const auto t2 = Clock::now();
    ::close(out[0]);
    if (wait_pid(pid) != 0) {
        std::fprintf(stderr, "broker failed\n");
        std::exit(1);
    }
    r.to_ready = std::chrono::duration<double>(t1 - t0).count();
    r.relay = std::chrono::duration<double>(t2 - t1).count();
    return r;
}

// writer | cat | this: the same two pipe hops as writer | broker | this.
double run_cat(const Setup& s, unsigned long long bytes) {
    int a[2], b[2];
    pipe_cloexec(a);
    pipe_cloexec(b);
    // This clock covers starting both processes, while the broker's relay time starts only at its
    // ready line.
    const auto t0 = Clock::now();
    const pid_t w = spawn({s.writer, std::to_string(bytes)}, -1, a[1], -1);
    const pid_t c = spawn({"/usr/bin/cat"}, a[0], b[1], -1);
    ::close(a[0]);
    ::close(a[1]);
    ::close(b[1]);
    // The parent closed every write end above, so drain ends when cat exits.
    const unsigned long long got = drain(b[0]);
    const auto t1 = Clock::now();
    ::close(b[0]);
    wait_pid(w);
    wait_pid(c);
    if (got != bytes) std::exit(1);
    return std::chrono::duration<double>(t1 - t0).count();
}

// fork and exec of the writer with nothing to write, until it has ended.
double run_bare(const Setup& s) {
    const auto t0 = Clock::now();
    const pid_t w = spawn({s.writer, "0"}, -1, -1, -1);
    wait_pid(w);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts a copy and takes the upper middle, so 4 values give the element at index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // For example, the default 1024 MiB is 1024 << 20 = 1073741824 bytes.
    const unsigned long long bytes = mib << 20;
    ::signal(SIGPIPE, SIG_IGN);

    // SIGPIPE is ignored above, so writing to a pipe whose reader is gone fails with an error
    // instead of killing the bench.
    Setup s;
    char tmpl[] = "/tmp/broker-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    // canonical resolves symlinks, so the paths given to the broker are absolute and real.
    s.root = fs::canonical(tmpl) / "root";
    s.local = fs::canonical(tmpl) / "local";
    fs::create_directories(s.root);
    fs::create_directories(s.local);
    ::chmod(tmpl, 0755);
    // The writer is placed inside root, the folder named in allowedReadRoots. The chmod above
    // widens the folder that mkdtemp created with mode 0700.
    s.writer = (s.root / "writer").string();
    fs::copy_file(WRITER_PATH, s.writer);
    ::setenv("LOCALAPPDATA", s.local.c_str(), 1);

    std::vector<double> relay, cat, ready, bare;
    // Broker and cat runs alternate, so drift on the machine touches both series alike.
    for (int i = 0; i < runs; ++i) {
        const BrokerRun r = run_broker(s, bytes);
        if (r.bytes != bytes) {
            std::fprintf(stderr, "relayed %llu of %llu bytes\n", r.bytes, bytes);
            return 1;
        }
        relay.push_back(r.relay);
        cat.push_back(run_cat(s, bytes));
    }
    // Always 30 start-up samples whatever RUNS is; the broker runs with 0 bytes so it has nothing
    // to relay.
    for (int i = 0; i < 30; ++i) {
        ready.push_back(run_broker(s, 0).to_ready);
        bare.push_back(run_bare(s));
    }
    // Rates are in MiB/s; a ratio above 1 means the broker relayed faster than cat.
    const double mb = static_cast<double>(bytes) / (1 << 20);
    const double relay_rate = mb / median(relay);
    const double cat_rate = mb / median(cat);
    std::printf("relay of %llu MiB (median of %d): broker %.0f MiB/s, cat %.0f MiB/s, ratio %.2f\n", mib,
                runs, relay_rate, cat_rate, relay_rate / cat_rate);
    std::printf("start to ready line (median of 30): broker %.2f ms, bare fork and exec %.2f ms\n",
                median(ready) * 1000, median(bare) * 1000);
    fs::remove_all(fs::path(tmpl));
    return 0;
}
