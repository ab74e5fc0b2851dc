// The built broker run by an ordinary user: its sandbox takes the user's
// subordinate ids, confines the child as it does for root, gives back what the
// child made, and refuses to start anything when the user has no ids to give.
#include "broker_sandbox_user_fixture.h"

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
    EXPECT_TRUE(has_line(out, "pids 1")) << out;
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
    struct Case {
        std::string name, interpreter, script, expected;
    };
    const std::vector<Case> cases = {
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
        if (!fs::exists(c.interpreter)) {
            ADD_FAILURE() << "missing " << c.interpreter << ": run scripts/setup";
            continue;
        }
        const std::string script = tree_ / ("read/" + c.name);
        write_file(script, "#!" + c.interpreter + "\n" + c.script, 0755);
        ::chown(script.c_str(), user_.uid, user_.gid);
        const RunResult r = run(exec(script, {}));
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

INSTANTIATE_TEST_SUITE_P(Accounts, BrokerSandboxAccount, ::testing::Values("root", USER_WITH_IDS),
                         [](const auto& p) {
                             return std::string(p.param) == "root" ? "Root" : "OrdinaryUser";
                         });

}  // namespace
