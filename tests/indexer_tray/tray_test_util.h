// Fixtures shared by the tray's test programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik/platform/process.h"
#include "orvik_test_files.h"
#include "orvik_test_wait.h"

extern char** environ;

namespace tray_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits, on an idle machine, for something that should happen
// within a fraction of a second; the waits below stretch it with the load.
inline constexpr std::chrono::milliseconds kPatience = 30s;

using orvik::test_support::patience;

class TempDir : public orvik::test_support::ScratchDir {
public:
    TempDir() : ScratchDir("orvik-tray-") {}
    const std::string& path() const { return text(); }
    std::string operator/(const std::string& name) const { return text() + "/" + name; }
};

using orvik::test_support::read_file;

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// `timeout` is the idle machine's; a loaded one gets more.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return orvik::test_support::wait_until(pred, timeout);
}

// The exit code once the process has ended; nothing while it runs or when
// the query fails.
inline std::optional<int> exit_code_of(orvik::platform::Process& p) {
    const auto code = p.exit_code();
    return code ? *code : std::nullopt;
}

// A started process, kept where it may be absent.
inline std::optional<orvik::platform::Process> started(orvik::platform::Result<orvik::platform::Process> p) {
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Whether the process ended within `timeout` (the idle machine's; a loaded one gets more).
inline bool ends_within(orvik::platform::Process& p, std::chrono::milliseconds timeout) {
    return wait_until([&] { return exit_code_of(p).has_value(); }, timeout);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

inline int count_prefix(const std::string& path, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines_of(read_file(path)))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

inline std::string support(const std::string& name) {
    return std::string(ORVIK_TEST_SUPPORT_DIR) + "/" + name;
}

// A helper program that says one word when it is ready and then runs until
// its standard input closes (or it is destroyed); what it printed after that
// is kept.
class HelperProcess {
public:
    HelperProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& ready) {
        orvik::platform::ProcessOptions o;
        o.std_input = o.std_output = orvik::platform::StdStream::Pipe;
        proc_ = started(orvik::platform::Process::start(support(program), args, o));
        if (!proc_) return;
        std::string said;
        char c;
        while (said.size() < 64 && ::read(proc_->std_output().get(), &c, 1) == 1 && c != '\n') said += c;
        ready_ = said == ready;
    }
    ~HelperProcess() { finish(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool ready() const { return ready_; }
    // Closes its input and waits for it; returns the rest of its output.
    std::string finish() {
        if (!proc_) return rest_;
        proc_->std_input().reset();
        rest_ = orvik::test_support::read_to_end(proc_->std_output().get());
        ends_within(*proc_, kPatience);
        proc_.reset();
        return rest_;
    }

private:
    std::optional<orvik::platform::Process> proc_;
    bool ready_ = false;
    std::string rest_;
};

// Another process that holds lock files until it is destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::vector<std::string>& paths) : proc_("tray_lock_holder", paths, "held") {}
    bool held() const { return proc_.ready(); }
    void release() { proc_.finish(); }

private:
    HelperProcess proc_;
};

// Another tray's probes of the stop lock of `data_dir`, in a tight loop until
// it is destroyed.
class StopProber {
public:
    explicit StopProber(const std::string& data_dir) : proc_("tray_stop_prober", {data_dir}, "probing") {}
    bool probing() const { return proc_.ready(); }
    // Ends the probes; the number of them that found the stop lock held.
    long finish() {
        const std::string out = proc_.finish();
        return out.rfind("held ", 0) == 0 ? std::atol(out.c_str() + 5) : -1;
    }

private:
    HelperProcess proc_;
};

// Environment of the current process plus overrides ("NAME=value"; "NAME" alone removes).
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::map<std::string, std::optional<std::string>> final;  // the last change of a name wins
    for (const auto& c : changes)
        final[name_of(c)] = c.find('=') != std::string::npos ? std::optional<std::string>(c) : std::nullopt;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!final.count(name_of(entry))) env.push_back(entry);
    }
    for (const auto& [name, entry] : final)
        if (entry) env.push_back(*entry);
    return env;
}

// Reads of one file of a folder from now on: each open for reading that was
// closed again (a probe of a lock file, a read of the status file).
class FileReads {
public:
    FileReads(const std::string& folder, std::string_view name)
        : name_(name),
          fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_.valid() ? ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CLOSE_NOWRITE) : -1) {}

    // Whether `n` reads have been seen within the patience.
    bool wait(int n) {
        return watch_ >= 0 && wait_until(
                                  [&] {
                                      pollfd p{fd_.get(), POLLIN, 0};
                                      if (::poll(&p, 1, 0) > 0) take_events();
                                      return seen_ >= n;
                                  },
                                  kPatience);
    }

private:
    void take_events() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string_view(e->name) == name_) ++seen_;
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    std::string name_;
    orvik::platform::UniqueFd fd_;
    int watch_;
    int seen_ = 0;
};

inline bool process_gone(int pid) {
    // A zombie still answers kill(pid, 0); its state in /proc tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return true;
    const auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

}  // namespace tray_test

namespace tray_test {

// One line of the fake worker's log.
struct LogEntry {
    std::string kind;  // "start" or "exit"
    long long ms = 0;  // monotonic clock
    int pid = 0;
    std::string rest;  // argv for a start, the exit code for an exit
};

inline std::vector<LogEntry> read_log(const std::string& path) {
    std::vector<LogEntry> out;
    for (const auto& l : lines_of(read_file(path))) {
        std::stringstream ss(l);
        LogEntry e;
        ss >> e.kind >> e.ms >> e.pid;
        std::getline(ss, e.rest);
        if (!e.rest.empty() && e.rest.front() == ' ') e.rest.erase(0, 1);
        out.push_back(e);
    }
    return out;
}

inline std::vector<LogEntry> entries_of(const std::vector<LogEntry>& log, const std::string& kind) {
    std::vector<LogEntry> out;
    for (const auto& e : log)
        if (e.kind == kind) out.push_back(e);
    return out;
}

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tray_test

namespace tray_test {
inline std::string platform_path(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}
}  // namespace tray_test
