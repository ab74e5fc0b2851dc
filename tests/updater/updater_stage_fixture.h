// The fixture of the stage and apply-staged tests: real packaged releases, a
// real HTTPS chunk store on 127.0.0.1, real curl, a real application that
// acknowledges.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test_dir.h"
#include "orvik_test_wait.h"
#include "stager.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exit_code = -1;
    std::string err;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A started updater: its process id and the read end of its standard error.
struct Started {
    pid_t pid = -1;
    int err_fd = -1;
};

// Starts the built updater with extra environment entries. With a hook, the
// process is held stopped before it executes the program, whose id it keeps,
// so that the hook can prepare names that hold that id.
inline Started start_updater(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::function<void(pid_t)>& before = {}) {
    std::vector<std::string> argv_s{ORVIK_UPDATER_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ORVIK_", 0) == 0) continue;
        env_s.push_back(entry);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) return {};
    const bool hold = static_cast<bool>(before);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], 2);
        if (hold) raise(SIGSTOP);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipe_fd[1]);
    if (pid < 0) {
        close(pipe_fd[0]);
        return {};
    }
    if (hold) {
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
        before(pid);
        kill(pid, SIGCONT);
    }
    return {pid, pipe_fd[0]};
}

// Collects standard error to its end and the exit code (-1 after a signal).
inline Outcome finish(const Started& s) {
    Outcome run;
    if (s.pid < 0) return run;
    char buf[4096];
    ssize_t n;
    while ((n = read(s.err_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) run.err.append(buf, static_cast<std::size_t>(n));
    }
    close(s.err_fd);
    int status = 0;
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {}
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline Outcome run_updater(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::function<void(pid_t)>& before = {}) {
    return finish(start_updater(args, env, before));
}

// Every regular file below a folder, by relative path, with its content; a
// link or other entry is recorded by its kind.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto st = it->symlink_status();
        const std::string rel = fs::relative(it->path(), root).string();
        if (fs::is_regular_file(st)) {
            files[rel] = read_file(it->path());
        } else if (!fs::is_directory(st)) {
            files[rel] = "<not a file>";
        }
    }
    return files;
}

// Every digest text in a manifest file: its chunks, files and tree.
inline std::set<std::string> digests_in(const fs::path& manifest) {
    std::set<std::string> out;
    const std::string text = read_file(manifest);
    for (std::size_t i = 0; i + 66 <= text.size(); ++i) {
        if (text[i] != '"' || text[i + 65] != '"') continue;
        const std::string d = text.substr(i + 1, 64);
        if (d.find_first_not_of("0123456789abcdef") == std::string::npos) out.insert(d);
    }
    return out;
}

// Sets or clears the flag that keeps a folder from being renamed or changed.
inline bool set_immutable(const fs::path& p, bool on) {
    const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// The names an apply keeps beside the installation while it runs (health
// folders, its record), which nothing may leave behind once a run is over.
inline std::vector<std::string> apply_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".orvik-update-", 0) == 0) out.push_back(name);
    }
    return out;
}

// Removes every release folder and leftover beside the installation.
inline void clear_apply_leftovers(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "app" || name == "staging" || name.rfind("app.", 0) == 0 ||
            name.rfind(".orvik-update-", 0) == 0) {
            fs::remove_all(e.path());
        }
    }
}

// Whether a process runs (an unreaped zombie does not count).
inline bool process_runs(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

// The id of a process that has ended and been reaped: no process has it now.
inline pid_t ended_process_id() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

constexpr const char* HEALTHY_APP =
    "#!/bin/sh\n[ \"$1\" = --update-health-token ] && [ \"$3\" = --update-health-dir ] || exit 3\n"
    "echo \"$(pwd)\" > \"$4/../health-args\"\ntouch \"$4/$2.ok\"\nexit 0\n";
constexpr const char* DYING_APP = "#!/bin/sh\nexit 2\n";
constexpr const char* DIR_ACK_APP = "#!/bin/sh\nmkdir \"$4/$2.ok\"\nsleep 200\n";

class StageApply : public testing::Test {
protected:
    void SetUp() override {
        // Files the tests write are writable by their owner alone, as the
        // updater requires of the trees it trusts.
        umask(022);
        scratch_.emplace("orvik-stage-");
        dir_ = scratch_->fs_path();
        const std::string d = dir_.string();
        // Signing key and its public key, as the host's build would hold them.
        shell("openssl genpkey -algorithm ed25519 -out " + d + "/k.pem 2>/dev/null");
        shell("openssl pkey -in " + d + "/k.pem -outform DER 2>/dev/null | base64 -w0 > " + d +
              "/signing.key");
        verify_key_ = shell("openssl pkey -in " + d + "/k.pem -pubout -outform DER 2>/dev/null | base64 -w0");
        ASSERT_FALSE(verify_key_.empty());
        shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
            "/CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            d + "/tls.key -out " + d + "/tls.crt 2>/dev/null");
        fs::create_directories(dir_ / "served");
        server_ = fork();
        if (server_ == 0) {
            const std::string script =
                std::string(ORVIK_SOURCE_DIR) + "/tests/updater/tools/https_chunk_server.py";
            // Debian's interpreter when there is one: it starts faster than a shim on PATH.
            const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            execlp(python, python, script.c_str(), (d + "/served").c_str(), (d + "/tls.crt").c_str(),
                   (d + "/tls.key").c_str(), (d + "/port").c_str(), (d + "/requests.log").c_str(), nullptr);
            _exit(127);
        }
        // A loaded machine can take seconds to start the interpreter.
        orvik::test_support::wait_until(
            [&] { return fs::exists(dir_ / "port") || waitpid(server_, nullptr, WNOHANG) != 0; },
            std::chrono::seconds(60), std::chrono::milliseconds(25));
        ASSERT_TRUE(fs::exists(dir_ / "port"));
        base_url_ = "https://127.0.0.1:" + read_file(dir_ / "port") + "/chunks/";
        env_ = {{"ORVIK_UPDATE_VERIFY_KEY", verify_key_}, {"ORVIK_UPDATE_SIGNING_KEY", d + "/signing.key"}};
        setenv("CURL_CA_BUNDLE", (d + "/tls.crt").c_str(), 1);
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        scratch_.reset();
    }

    // Packages a tree; returns the manifest path (its signature is beside it).
    fs::path package(const std::string& name, const std::string& version,
                     const std::map<std::string, std::string>& files) {
        const fs::path tree = dir_ / ("tree-" + name);
        for (const auto& [path, data] : files) write_file(tree / path, data);
        fs::create_directories(dir_ / "chunks");
        auto env = env_;
        env["ORVIK_UPDATE_VERSION"] = version;
        env["ORVIK_UPDATE_CHANNEL"] = "stable";
        const fs::path manifest = dir_ / (name + ".json");
        const Outcome r =
            run_updater({"packager", tree.string(), manifest.string(), (dir_ / "chunks").string()}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return manifest;
    }
    void publish() {
        for (const auto& e : fs::directory_iterator(dir_ / "chunks")) {
            fs::copy_file(e.path(), dir_ / "served" / e.path().filename(), fs::copy_options::skip_existing);
        }
    }
    std::vector<std::string> stage_args(const fs::path& manifest, const std::string& base,
                                        const std::string& current = "1.0.0") {
        return {"stage",
                manifest.string(),
                manifest.string() + ".sig",
                (dir_ / "cache").string(),
                (dir_ / "staging").string(),
                base,
                current,
                (dir_ / "app").string()};
    }
    std::vector<std::string> apply_args(const fs::path& manifest, const std::string& label = "2.0.0",
                                        const std::string& pid = "0") {
        return {"apply-staged",
                (dir_ / "app").string(),
                (dir_ / "staging").string(),
                manifest.string(),
                manifest.string() + ".sig",
                pid,
                "0",
                "bin/app",
                label};
    }
    Outcome stage(const fs::path& manifest, const std::string& base, const std::string& current = "1.0.0",
                  const std::function<void(pid_t)>& before = {}) {
        return run_updater(stage_args(manifest, base, current), env_, before);
    }
    Outcome apply(const fs::path& manifest, const std::string& label = "2.0.0",
                  const std::string& pid = "0") {
        return run_updater(apply_args(manifest, label, pid), env_);
    }
    std::string url(const std::string& prefix) {
        return "https://127.0.0.1:" + read_file(dir_ / "port") + "/" + prefix + "/";
    }
    std::set<std::string> requested() {
        std::set<std::string> names;
        std::istringstream in(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(in, line);) names.insert(line.substr(line.rfind('/') + 1));
        return names;
    }
    static std::string random_bytes(std::size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }
    // Release 1 installed; release 2 shares a.txt and most of big.bin with it.
    fs::path two_releases(const char* app2 = HEALTHY_APP) {
        const std::string big = random_bytes(600000, 1);
        std::string big2 = big;
        big2.replace(590000, 100, random_bytes(100, 2));
        package("r1", "1.0.0", {{"a.txt", "same\n"}, {"big.bin", big}, {"bin/app", HEALTHY_APP}});
        fs::copy(dir_ / "tree-r1", dir_ / "app", fs::copy_options::recursive);
        const fs::path m2 = package(
            "r2", "2.0.0",
            {{"a.txt", "same\n"}, {"big.bin", big2}, {"new.txt", "new\n"}, {"empty", ""}, {"bin/app", app2}});
        publish();
        return m2;
    }

    std::optional<orvik::test_support::ScratchDir> scratch_;
    fs::path dir_;
    pid_t server_ = -1;
    std::string verify_key_, base_url_;
    std::map<std::string, std::string> env_;
};

}  // namespace
