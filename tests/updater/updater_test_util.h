// Small fixtures shared by the updater's tests: temporary folders, files,
// and running the built program with a chosen environment.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvik_test_files.h"

// The test process environment, which run_program copies before applying its overrides.
extern char** environ;

namespace orvik::updater::testing {

namespace fs = std::filesystem;

// A scratch folder with the orvik-updater-test- prefix. str with no argument returns the folder
// itself; otherwise it returns the path joined onto the folder.
class TempDir : public orvik::test_support::ScratchDir {
public:
    TempDir() : ScratchDir("orvik-updater-test-") {}
    const fs::path& path() const { return fs_path(); }
    std::string str(const std::string& rel = "") const {
        return rel.empty() ? text() : (fs_path() / rel).string();
    }
};

// Creates missing parent folders and truncates any existing file. A failed write aborts the whole
// test binary.
inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) std::abort();
}

using orvik::test_support::read_file;

// Deterministic: the same seed and length always give the same bytes on one platform. Each full
// draw is copied as eight bytes in native byte order, and each tail byte takes the low byte of its
// own draw, so n = 10 uses one full draw plus two more.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(rng());
    return out;
}

// Bytes from lowercase or uppercase hex digits, as the test vectors write them.
inline std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    // Upper case letters are folded by setting bit 0x20, so "Af" gives 10 * 16 + 15 = 175. No
    // character is validated, and an odd final character is dropped.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
    return out;
}

// out and err hold everything the program wrote to each stream.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Environment overrides: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// Reads until end of file, which comes only once every write end of the pipe is closed.
inline std::string drain(int fd) { return orvik::test_support::read_to_end(fd); }

// Runs the program with real pipes for its standard output and error.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                             const std::string& cwd = "") {
    // Starts from the test's environment minus every ORVIK_ variable, then applies the overrides.
    // The map keeps each name once and in sorted order.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        if (name.rfind("ORVIK_", 0) == 0) continue;  // tests decide every setting
        vars[name] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. dup2 gives it fds 1 and 2 without
    // that flag, so only those two stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // A failed chdir or execve ends the child with 127, which the caller sees as an ordinary
        // exit code.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both write ends were closed above; otherwise the parent's own copies would keep drain from
    // ever seeing end of file.
    RunResult r;
    // Outputs are one short line at most, so draining one after the other cannot block.
    r.out = drain(out_pipe[0]);
    r.err = drain(err_pipe[0]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace orvik::updater::testing
