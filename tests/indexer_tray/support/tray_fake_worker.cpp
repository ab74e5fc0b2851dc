// A stand-in for the indexer worker, steered by its environment:
//   TRAY_FAKE_LOG             file that gets "start <ms> <pid> <argv0> <args>" and "exit <ms> <pid> <code>"
//                             lines (<ms>: the monotonic clock in milliseconds)
//   TRAY_FAKE_EXIT_CODES      comma list: the exit code of the first, second, ... run (the last repeats)
//   TRAY_FAKE_SLEEP_MS        how long a run lasts
//   TRAY_FAKE_STATUS_DIR      data folder to write the status file into, with
//   TRAY_FAKE_STATUS          its text ("\n" stands for a line feed)
//   TRAY_FAKE_CHILD_PID_FILE  start a child that sleeps a minute and write its pid here
//   TRAY_FAKE_WATCH_STOP_DIR  data folder whose stop lock it watches while it runs: once the lock
//                             is held it logs "stopping <ms> <pid>" and exits 0 at once, as a
//                             worker that honours a stop does
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

std::string now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::to_string(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

bool stop_lock_held(const std::string& dir) {
    const int fd = ::open((dir + "/.orvik-indexer-stop.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

int previous_starts(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.rfind("start ", 0) == 0) ++n;
    return n;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string log = env("TRAY_FAKE_LOG");
    const int run = log.empty() ? 0 : previous_starts(log);
    std::string args = argv[0];
    for (int i = 1; i < argc; ++i) args += " " + std::string(argv[i]);
    append_line(log, "start " + now_ms() + " " + std::to_string(::getpid()) + " " + args);

    if (const std::string pid_file = env("TRAY_FAKE_CHILD_PID_FILE"); !pid_file.empty()) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        std::ofstream(pid_file) << child << "\n";
    }
    if (const std::string dir = env("TRAY_FAKE_STATUS_DIR"); !dir.empty()) {
        std::string text = env("TRAY_FAKE_STATUS");
        for (std::size_t p; (p = text.find("\\n")) != std::string::npos;) text.replace(p, 2, "\n");
        std::ofstream(dir + "/.orvik-indexer-status.properties", std::ios::binary) << text;
    }
    const std::string watched = env("TRAY_FAKE_WATCH_STOP_DIR");
    if (const std::string ms = env("TRAY_FAKE_SLEEP_MS"); !ms.empty()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoll(ms.c_str()));
        while (std::chrono::steady_clock::now() < end) {
            if (!watched.empty() && stop_lock_held(watched)) {
                append_line(log, "stopping " + now_ms() + " " + std::to_string(::getpid()));
                append_line(log, "exit " + now_ms() + " " + std::to_string(::getpid()) + " 0");
                ::_exit(0);
            }
            const auto step = std::chrono::milliseconds(watched.empty() ? 1000 : 10);
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(step, end - std::chrono::steady_clock::now()));
        }
    }

    std::vector<int> codes;
    std::stringstream ss(env("TRAY_FAKE_EXIT_CODES"));
    for (std::string item; std::getline(ss, item, ',');) codes.push_back(std::atoi(item.c_str()));
    const int code = codes.empty() ? 0 : codes[std::min<std::size_t>(run, codes.size() - 1)];
    append_line(log, "exit " + now_ms() + " " + std::to_string(::getpid()) + " " + std::to_string(code));
    // _exit: the sanitizer builds' exit-time checks would delay the exit that
    // the tests time.
    ::_exit(code);
}
