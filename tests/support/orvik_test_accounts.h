// Accounts and groups that tests create with the system's own tools
// (useradd, groupadd, usermod) to run real programs as a second user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test_support {

// Runs a system tool and waits for it; its exit code, or -1.
inline int run_tool(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Suites that run at the same time would each add the same account, so they
// take turns on one lock; useradd of other suites may hold the account
// files' lock for a moment, so each change is retried.
class AccountsLock {
public:
    AccountsLock()
        : fd_(::open("/run/lock/orvik-sandbox-test-accounts", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~AccountsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    AccountsLock(const AccountsLock&) = delete;
    AccountsLock& operator=(const AccountsLock&) = delete;

private:
    int fd_;
};

inline std::optional<uid_t> user_id(const std::string& name) {
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

// Creates the account with useradd and these options unless it exists.
inline bool ensure_user(const std::string& name, const std::vector<std::string>& useradd_options) {
    AccountsLock lock;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (user_id(name)) return true;
        std::vector<std::string> args = useradd_options;
        args.push_back(name);
        run_tool("/usr/sbin/useradd", args);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
    return user_id(name).has_value();
}

// Makes the group unless it exists and the user a member of it besides the
// user's primary group; the group's id.
inline std::optional<gid_t> ensure_member(const std::string& group_name, const std::string& user) {
    AccountsLock lock;
    auto member = [&]() -> std::optional<gid_t> {
        struct group g;
        struct group* found = nullptr;
        char buf[16384];
        if (::getgrnam_r(group_name.c_str(), &g, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
        for (char** m = found->gr_mem; *m; ++m)
            if (user == *m) return found->gr_gid;
        return std::nullopt;
    };
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto gid = member()) return gid;
        run_tool("/usr/sbin/groupadd", {group_name});
        run_tool("/usr/sbin/usermod", {"-aG", group_name, user});
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    return member();
}

}  // namespace orvik::test_support
