// The built broker run by an ordinary user: its sandbox takes the user's
// subordinate ids, confines the child as it does for root, gives back what the
// child made, and refuses to start anything when the user has no ids to give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <fstream>

#include <orvik/platform/sandbox/access_control.h>
#include <orvik/platform/unique_fd.h>

#include "broker_sandbox_accounts.h"
#include "orvik_test_net.h"

namespace {

using namespace broker_test;

TEST_P(BrokerSandboxAccount, ConfinesTheChildUnderTheAccountsIds) {
    const Account& user_ = account_;
    make_tree(user_);
    const orvik::test_support::LoopbackListener server;
    ASSERT_TRUE(server.ok());
    const std::string port = server.port();

    const RunResult r = run(exec(tree_ / "read/probe", {"id",     "pids",
                                                        "tcp",    port,
                                                        "read",   tree_ / "read/inside.txt",
                                                        "read",   tree_ / "outside/secret.txt",
                                                        "write",  tree_ / "read/new.txt",
                                                        "write",  tree_ / "read/write/new.txt",
                                                        "call",   "unshare_user",
                                                        "call",   "io_uring",
                                                        "call",   "add_key_user",
                                                        "spawn",  "3",
                                                        "shmnew", "8"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Result x = parse(r.out);
    ASSERT_TRUE(x.ok) << r.out << r.err;
    EXPECT_EQ(x.exit_code, 0u) << x.out << x.err;
    const std::string& out = x.out;

    // One id of the account's range, not the account's own.
    unsigned uid = 0, gid = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "id %u %u", &uid, &gid), 2) << out;
    EXPECT_GE(uid, user_.sub_first);
    EXPECT_LT(uid, user_.sub_first + user_.sub_count);
    EXPECT_NE(uid, user_.uid);
    EXPECT_TRUE(has_line(out, "pids 2")) << out;  // the job's init and the probe
    EXPECT_NE(out.find("tcp " + port + " denied"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "read " + (tree_ / "read/inside.txt") + " ok")) << out;
    EXPECT_NE(out.find("read " + (tree_ / "outside/secret.txt") + " denied"), std::string::npos) << out;
    EXPECT_NE(out.find("write " + (tree_ / "read/new.txt") + " denied"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "write " + (tree_ / "read/write/new.txt") + " ok")) << out;
    for (const char* c : {"unshare_user", "io_uring", "add_key_user"})
        EXPECT_TRUE(has_line(out, std::string("call ") + c + " denied Operation not permitted")) << out;
    EXPECT_TRUE(has_line(out, "spawn 3 started 3")) << out;
    EXPECT_TRUE(has_line(out, "shmnew 8 ok")) << out;

    // Torn down as the user: the file is the user's, no entry of the
    // sandbox's id is left, and neither is its profile.
    struct stat st;
    ASSERT_EQ(::stat((tree_ / "read/write/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(st.st_gid, user_.gid);
    for (const auto& p : {tree_ / "read", tree_ / "read/write", tree_ / "read/write/new.txt"})
        EXPECT_EQ(orvik::platform::sandbox::acl_entry_permissions(p, uid), -1) << p;
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxAccount, WhatTheChildMadeGoesBackToTheOwnerEvenWhenClosed) {
    const Account& user_ = account_;
    make_tree(user_);
    // Folders the child closes to everyone, in the write root and in its own
    // Temp, and a link out of the root.
    const RunResult r =
        run(exec(tree_ / "read/run.sh", {"w=" + (tree_ / "read/write") +
                                         "; mkdir $w/d && echo x > $w/d/f && chmod 0 $w/d"
                                         " && ln -s /etc/passwd $w/link"
                                         " && mkdir $TEMP/t && echo y > $TEMP/t/f && chmod 500 $TEMP/t"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Result x = parse(r.out);
    ASSERT_TRUE(x.ok) << r.out;
    EXPECT_EQ(x.exit_code, 0u) << x.err;
    for (const auto& p : {tree_ / "read/write/d", tree_ / "read/write/d/f", tree_ / "read/write/link"}) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, user_.uid) << p;
    }
    EXPECT_EQ(read_all(tree_ / "read/write/d/f"), "x\n");
    // The link's target was not touched.
    struct stat target;
    ASSERT_EQ(::stat("/etc/passwd", &target), 0);
    EXPECT_EQ(target.st_uid, 0u);
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxAccount, FilesMadeInASetGroupIdRootGoBackWithItsGroup) {
    const Account& user_ = account_;
    make_tree(user_);
    // A group that is neither the account's primary one nor one the sandbox
    // could be given: its files cannot simply be chowned back.
    const std::string root = tree_ / "read/write";
    ASSERT_EQ(::chown(root.c_str(), user_.uid, extra_gid_), 0);
    ASSERT_EQ(::chmod(root.c_str(), 02775), 0);
    const RunResult r =
        run(exec(tree_ / "read/run.sh", {"cd " + root + " && echo x > f && mkdir d && echo y > d/g"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Result x = parse(r.out);
    ASSERT_TRUE(x.ok) << r.out;
    EXPECT_EQ(x.exit_code, 0u) << x.err;
    for (const auto& p : {root + "/f", root + "/d", root + "/d/g"}) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, user_.uid) << p;
        EXPECT_EQ(st.st_gid, extra_gid_) << p;
    }
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxAccount, OrdinaryToolServersKeepWorking) {
    const Account& user_ = account_;
    make_tree(user_);
    const std::vector<ToolServerCase> cases = {
        {"server.js", "/usr/bin/node",
         "const fs = require('fs'); const t = fs.readFileSync(__dirname + '/inside.txt', 'utf8');"
         " fs.writeFileSync(__dirname + '/write/node.txt', t);"
         " new Promise(r => setTimeout(r, 10)).then(() => console.log('node ' + t));",
         "node inside\n"},
        {"server.py", "/usr/bin/python3",
         "import os, threading, subprocess\n"
         "t = threading.Thread(target=lambda: None); t.start(); t.join()\n"
         "print('python', subprocess.run(['/usr/bin/cat', os.path.dirname(__file__) + '/inside.txt'],"
         " capture_output=True, text=True).stdout)\n",
         "python inside\n"},
        {"server.sh", "/bin/sh",
         "cd \"$(dirname \"$0\")\" && printf 'sh %s\\n' \"$(cat inside.txt | tr a-z A-Z | sed s/I/i/)\"\n",
         "sh iNSIDE\n"},
    };
    for (const auto& c : cases) {
        const auto script = install_script(c);
        if (!script) continue;
        const RunResult r = run(exec(*script, {}));
        ASSERT_EQ(r.exit_code, 0) << c.name << r.out << r.err;
        const Result x = parse(r.out);
        ASSERT_TRUE(x.ok) << c.name << r.out;
        EXPECT_EQ(x.exit_code, 0u) << c.name << x.err;
        EXPECT_EQ(x.out, c.expected) << c.name << x.err;
    }
    EXPECT_EQ(read_all(tree_ / "read/write/node.txt"), "inside");
}

TEST_F(BrokerSandboxUser, WithoutSubordinateIdsNothingRuns) {
    make_tree(no_ids_);
    const RunResult r =
        run_as(USER_WITHOUT_IDS, exec(tree_ / "read/probe", {"write", tree_ / "read/write/ran"}));
    EXPECT_EQ(r.err, error_line("APPCONTAINER_CREATE_FAILED")) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(tree_ / "read/write/ran"));
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxAccount, RelaysAToolServer) {
    const Account& user_ = account_;
    make_tree(user_);
    Launch l;
    l.executable = tree_ / "read/probe";
    l.arguments = {"id", "write", tree_ / "read/new.txt"};
    l.read_roots = {tree_ / "read"};
    RunOptions o;
    o.args = broker_as(name_, "--stdio-broker-v2");
    o.input = l.json() + "\n" + frame("{}");
    o.timeout = std::chrono::seconds(60);
    const RunResult r = run_program("/usr/sbin/runuser", o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string ready = "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n";
    ASSERT_EQ(r.out.rfind(ready, 0), 0u) << r.out << r.err;
    unsigned uid = 0, gid = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + ready.size(), "id %u %u", &uid, &gid), 2) << r.out;
    EXPECT_GE(uid, user_.sub_first);
    EXPECT_LT(uid, user_.sub_first + user_.sub_count);
    EXPECT_NE(r.out.find("write " + (tree_ / "read/new.txt") + " denied"), std::string::npos) << r.out;
    EXPECT_TRUE(profiles_left().empty());
}

// The job counts live processes, not threads or processes that have ended;
// its first process is an init that ends with the command's own status; and
// limits above what the broker can grant are clamped, the largest meaning none.
TEST_P(BrokerSandboxAccount, JobCountsLiveProcessesAndReportsTheCommandsOwnEnd) {
    make_tree(account_);
    struct Case {
        std::vector<std::string> args;
        std::uint64_t memory, processes, exit_code;
        std::vector<std::string> expected;  // parts of the command's output
    };
    const std::uint64_t gib = 1ull << 30;
    const std::vector<Case> cases = {
        {{"threads", "60"}, gib, 1, 0, {"threads 60 started 60\n"}},
        {{"orphans", "50", "spawn", "10"}, gib, 8, 0, {"orphans 50 done 50\n", "spawn 10 started 7\n"}},
        {{"signal", "TERM"}, gib, 4, 143, {}},
        {{"signal", "KILL"}, gib, 4, 137, {}},
        {{"signal", "INT"}, gib, 4, 130, {}},
        {{"signal", "ABRT"}, gib, 4, 134, {}},
        {{"spawn", "5", "alloc", "64"}, UINT64_MAX, UINT32_MAX, 0, {"spawn 5 started 5\n", "alloc 64 ok\n"}},
        // a creation waits for the count, and a child's end meanwhile does
        // not fail it; job control still stops and continues a process
        {{"forkpairs", "2000", "stopcont", "3"}, gib, 8, 0, {"forkpairs 2000 failed 0\n", "stopcont 3 ok\n"}},
        // a socket pair's buffers lie outside the address space: the
        // descriptor limit bounds how many one process holds
        {{"sockets", "3000"}, gib, 4, 0, {"sockets 3000 made 5", "Too many open files"}},
    };
    for (const Case& c : cases) {
        Exec e = exec(tree_ / "read/probe", c.args);
        e.memory = c.memory;
        e.processes = c.processes;
        e.timeout_ms = 50'000;  // not under test: room for a loaded machine
        const RunResult r = run(e);
        ASSERT_EQ(r.exit_code, 0) << c.args[0] << r.out << r.err;
        const Result x = parse(r.out);
        ASSERT_TRUE(x.ok) << r.out << r.err;
        EXPECT_EQ(x.exit_code, c.exit_code) << c.args[0] << " " << c.args[1] << " " << x.out;
        for (const auto& part : c.expected) EXPECT_NE(x.out.find(part), std::string::npos) << x.out;
        EXPECT_EQ(x.out.find("survived"), std::string::npos) << x.out;
    }

    // Under a hard process limit of 32 the broker grants what it can: a
    // tool server starts with its limit of 64 clamped, a command with one
    // above the hard limit too.
    for (const std::string mode : {"--stdio-broker-v2", "--exec-sandbox-v1"}) {
        RunOptions o;
        o.args = broker_as(name_, mode.c_str());
        o.args.insert(o.args.begin() + 3, {"/usr/bin/prlimit", "--nproc=32:32", "--"});
        Launch l;
        l.executable = tree_ / "read/probe";
        l.arguments = {"id"};
        l.read_roots = {tree_ / "read"};
        Exec e = exec(tree_ / "read/probe", {"id"});
        e.processes = 33;
        o.input = (mode == "--stdio-broker-v2" ? l.json() : e.json()) + "\n" + frame("{}");
        o.timeout = std::chrono::seconds(60);
        const RunResult r = run_program("/usr/sbin/runuser", o);
        EXPECT_EQ(r.exit_code, 0) << mode << r.out << r.err;
        EXPECT_NE(r.out.find("id "), std::string::npos) << mode << r.out << r.err;
    }
    EXPECT_TRUE(profiles_left().empty());
}

// Tool servers that start many threads and short-lived helpers, under the
// tool-server limits of 64 processes.
TEST_P(BrokerSandboxAccount, BusyToolServersKeepWorking) {
    make_tree(account_);
    const std::vector<ToolServerCase> cases = {
        {"busy.js", "/usr/bin/node",
         "const cp = require('child_process'), crypto = require('crypto'); let n = 0;"
         " for (let i = 0; i < 70; i++) { try { cp.execSync(\"sh -c 'sleep 0.01 &'\"); n++; } catch (e) {} }"
         " Promise.all(Array.from({length: 64}, () => new Promise(r => crypto.pbkdf2('a', 'b', 1000, 32,"
         " 'sha256', r)))).then(() => console.log('node ' + n));",
         "node 70\n"},
        {"busy.py", "/usr/bin/python3",
         "import subprocess, threading\n"
         "ts = [threading.Thread(target=lambda: None) for _ in range(100)]\n"
         "[t.start() for t in ts]; [t.join() for t in ts]\n"
         "n = sum(subprocess.run(['/bin/sh', '-c', 'sleep 0.01 &']).returncode == 0 for _ in range(70))\n"
         "print('python', n)\n",
         "python 70\n"},
        {"busy.sh", "/bin/sh", "n=0; for i in $(seq 70); do (sleep 0.01 &) && n=$((n+1)); done; echo sh $n\n",
         "sh 70\n"},
        // the system's shell restarts no call that its SIGCHLD handler
        // interrupts: pipelines whose first part ends while the next starts
        {"pipes.sh", "/bin/sh",
         "n=0; for i in $(seq 500); do [ \"$(printf a | tr a b)\" = b ] && n=$((n+1)); done; echo pipes $n\n",
         "pipes 500\n"},
    };
    const std::string ready = "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n";
    for (const auto& c : cases) {
        const auto script = install_script(c);
        if (!script) continue;
        Launch l;
        l.executable = *script;
        l.read_roots = {tree_ / "read"};
        l.environment = {{"UV_THREADPOOL_SIZE", "64"}};
        RunOptions o;
        o.args = broker_as(name_, "--stdio-broker-v2");
        o.input = l.json() + "\n" + frame("{}");
        o.timeout = std::chrono::seconds(120);
        const RunResult r = run_program("/usr/sbin/runuser", o);
        EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(r.out, ready + c.expected) << c.name << r.err;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, BrokerSandboxAccount, ::testing::Values("root", USER_WITH_IDS),
                         [](const auto& p) {
                             return std::string(p.param) == "root" ? "Root" : "OrdinaryUser";
                         });

}  // namespace
