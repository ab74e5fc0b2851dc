// The built broker run by an ordinary user that the test creates, and by
// root: the accounts, a tree the account owns with the broker and the probe in
// it, and the runuser line that starts the broker as the account.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "broker_front_harness.h"
#include "orvik_test_accounts.h"

namespace broker_test {

// An account with a subordinate range (useradd gives every ordinary account
// one) and a system account without one.
inline constexpr const char* USER_WITH_IDS = "orvik-sbx-user";
inline constexpr const char* USER_WITHOUT_IDS = "orvik-sbx-noids";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint32_t sub_first = 0, sub_count = 0;
};

inline std::optional<Account> lookup(const std::string& name) {
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    Account a{found->pw_uid, found->pw_gid};
    std::ifstream in("/etc/subuid");
    std::string line;
    while (a.sub_count == 0 && std::getline(in, line)) {  // the first range, as the broker takes it
        if (line.rfind(name + ":", 0) != 0) continue;
        const auto b = line.find(':', name.size() + 1);
        a.sub_first =
            static_cast<std::uint32_t>(std::stoul(line.substr(name.size() + 1, b - name.size() - 1)));
        a.sub_count = static_cast<std::uint32_t>(std::stoul(line.substr(b + 1)));
    }
    return a;
}

// Creates the account unless it exists.
inline std::optional<Account> ensure_account(const std::string& name, bool with_ids) {
    orvik::test_support::ensure_user(
        name, with_ids ? std::vector<std::string>{"-m", "-s", "/bin/sh"}
                       : std::vector<std::string>{"-r", "-M", "-s", "/usr/sbin/nologin"});
    return lookup(name);
}

// A group the account with ids belongs to besides its primary one.
inline constexpr const char* EXTRA_GROUP = "orvik-sbx-group";
using orvik::test_support::ensure_member;

inline std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The "stdout" text and the exit code of an exec result line.
struct Result {
    bool ok = false;
    std::uint64_t exit_code = 0;
    std::string out, err;
};
inline Result parse(const std::string& line) {
    Result r;
    if (line.empty() || line.back() != '\n') return r;
    const auto v = orvik::json::parse(std::string_view(line).substr(0, line.size() - 1));
    if (!v || !v->is_object()) return r;
    for (const auto& [k, m] : v->members) {
        if (k == "exitCode") r.exit_code = m.u64;
        if (k == "stdout") r.out = m.str;
        if (k == "stderr") r.err = m.str;
    }
    r.ok = true;
    return r;
}

inline bool has_line(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
}

class BrokerSandboxUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "creating the test's accounts needs root";
        if (read_all("/proc/sys/user/max_user_namespaces").rfind("0", 0) == 0 ||
            read_all("/proc/sys/kernel/unprivileged_userns_clone").rfind("0", 0) == 0)
            GTEST_SKIP() << "this kernel gives ordinary users no user namespaces";
        if (!fs::exists("/usr/bin/newuidmap"))
            GTEST_SKIP() << "no newuidmap: run scripts/setup (package uidmap)";
        auto with = ensure_account(USER_WITH_IDS, true);
        auto without = ensure_account(USER_WITHOUT_IDS, false);
        ASSERT_TRUE(with && without) << "useradd failed";
        ASSERT_GT(with->sub_count, 0u) << USER_WITH_IDS << " has no subordinate range";
        ASSERT_EQ(without->sub_count, 0u) << USER_WITHOUT_IDS << " has a subordinate range";
        ordinary_ = *with;
        no_ids_ = *without;
        const auto extra = ensure_member(EXTRA_GROUP, USER_WITH_IDS);
        ASSERT_TRUE(extra) << "groupadd or usermod failed";
        extra_gid_ = *extra;
    }

    // A tree the account owns (the build folder may not be reachable by it),
    // with the broker and the probe in the read root.
    void make_tree(const Account& owner) {
        for (const char* d : {"read", "read/write", "lad", "run", "outside"})
            fs::create_directories(tree_.path() / d);
        ::chmod((tree_.path() / "run").c_str(), 0700);
        fs::copy_file(BROKER, tree_ / "read/broker");
        fs::copy_file(support("sandbox_probe"), tree_ / "read/probe");
        write_file(tree_ / "read/inside.txt", "inside");
        write_file(tree_ / "outside/secret.txt", "secret");
        write_file(tree_ / "read/run.sh", "#!/bin/sh\neval \"$1\"\n", 0755);
        for (const auto& e : fs::recursive_directory_iterator(tree_.path()))
            ::lchown(e.path().c_str(), owner.uid, owner.gid);
        ::chown(tree_.path().c_str(), owner.uid, owner.gid);
    }

    Exec exec(const std::string& executable, std::vector<std::string> args) const {
        Exec e;
        e.executable = executable;
        e.arguments = std::move(args);
        e.working_directory = tree_ / "read";
        e.read_roots = {tree_ / "read"};
        e.write_roots = {tree_ / "read/write"};
        return e;
    }

    // runuser's arguments that start the tree's broker as the account, in a mode.
    std::vector<std::string> broker_as(const std::string& name, const char* mode) const {
        return {"-u",
                name,
                "--",
                "/usr/bin/env",
                "LOCALAPPDATA=" + (tree_ / "lad"),
                "XDG_RUNTIME_DIR=" + (tree_ / "run"),
                tree_ / "read/broker",
                mode};
    }

    RunResult run_as(const char* name, const Exec& e) {
        RunOptions o;
        o.args = broker_as(name, "--exec-sandbox-v1");
        o.input = e.json() + "\n" + frame("{}");
        o.timeout = std::chrono::seconds(60);
        return run_program("/usr/sbin/runuser", o);
    }

    std::vector<std::string> profiles_left() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tree_.path() / "lad" / "AppContainerProfiles", ec))
            out.push_back(e.path().filename().string());
        return out;
    }

    Account ordinary_, no_ids_;
    gid_t extra_gid_ = 0;
    TempDir tree_;
};

// A tool server as a script for an interpreter, and what it prints.
struct ToolServerCase {
    std::string name, interpreter, script, expected;
};

// The same runs as root, whose profiles take ids of a range of their own.
class BrokerSandboxAccount : public BrokerSandboxUser, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        BrokerSandboxUser::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        name_ = GetParam();
        if (name_ == std::string("root"))
            account_ = Account{0, 0, 0x70000000u, 0x08000000u};
        else
            account_ = ordinary_;
    }
    RunResult run(const Exec& e) { return run_as(name_, e); }
    // The case's script, the account's, in the read root; nullopt, with a
    // failure, when the interpreter is missing.
    std::optional<std::string> install_script(const ToolServerCase& c) const {
        if (!fs::exists(c.interpreter)) {
            ADD_FAILURE() << "missing " << c.interpreter << ": run scripts/setup";
            return std::nullopt;
        }
        const std::string script = tree_ / ("read/" + c.name);
        write_file(script, "#!" + c.interpreter + "\n" + c.script, 0755);
        ::chown(script.c_str(), account_.uid, account_.gid);
        return script;
    }
    const char* name_ = nullptr;
    Account account_;
};

}  // namespace broker_test
