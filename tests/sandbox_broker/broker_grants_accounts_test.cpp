// Grants and their undoing through the built broker, as root and as an
// ordinary user: what the sandbox made, a tree of any depth in its own folder,
// items that are not files, the ledger's lock, and brokers of one or of
// several record stores that end in any order, killed or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <random>
#include <regex>

#include <orvik/platform/sandbox/access_control.h>

#include "broker_grants_fixture.h"
#include "broker_sandbox_accounts.h"

namespace {

using namespace broker_test;
namespace gt = orvik::broker::testing;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The runuser line of a broker mode as an account, with its own data folder
// and, unless it is empty, its own runtime folder.
std::vector<std::string> as_account(const std::string& name, const std::string& broker, const char* mode,
                                    const std::string& lad, const std::string& run) {
    std::vector<std::string> a = {"-u", name, "--", "/usr/bin/env"};
    if (run.empty()) {
        a.insert(a.end(), {"-u", "XDG_RUNTIME_DIR"});
    } else {
        a.push_back("XDG_RUNTIME_DIR=" + run);
    }
    a.push_back("LOCALAPPDATA=" + lad);
    a.push_back(broker);
    a.push_back(mode);
    return a;
}

TEST_P(BrokerSandboxAccount, WhatTheSandboxMadeComesBackWithItsModeBitsAlone) {
    make_tree(account_);
    const std::string w = tree_ / "read/write";
    // A default ACL that opens to everyone what is made later, an access entry
    // of the sandbox's own ids, and a folder open to all.
    const RunResult r = run(exec(tree_ / "read/run.sh",
                                 {"cd " + quoted(w) +
                                  " && mkdir d && setfacl -m d:o::rwx,d:u::rwx,d:g::rwx d"
                                  " && echo x > f && setfacl -m u:$(id -u):rwx,g:$(id -g):rwx,m::rwx,o::rw f"
                                  " && mkdir -m 0777 e && setfacl -d -m u:$(id -u):rwx e"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto x = parse(r.out);
    ASSERT_TRUE(x.ok) << r.out;
    ASSERT_EQ(x.exit_code, 0u) << x.err;
    for (const char* name : {"d", "f", "e"}) {
        // Named entries or a mask would show here; a default ACL below.
        const std::string state = gt::item_state(fs::path(w) / name);
        EXPECT_FALSE(std::regex_search(state, std::regex("user:[0-9]|group:[0-9]|mask")))
            << name << " " << state;
        struct stat st;
        ASSERT_EQ(::lstat((fs::path(w) / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, account_.uid) << name;
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << name;
        if (S_ISDIR(st.st_mode)) {
            acl_t a = ::acl_get_file((fs::path(w) / name).c_str(), ACL_TYPE_DEFAULT);
            ASSERT_NE(a, nullptr);
            int entries = 0;
            acl_entry_t e;
            for (int k = ::acl_get_entry(a, ACL_FIRST_ENTRY, &e); k == 1;
                 k = ::acl_get_entry(a, ACL_NEXT_ENTRY, &e))
                ++entries;
            ::acl_free(a);
            EXPECT_EQ(entries, 0) << name << " keeps a default ACL";
        }
    }
    // What the owner makes there later follows its umask again.
    const mode_t old = ::umask(022);
    const int fd = ::open((fs::path(w) / "d" / "later").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ::umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxAccount, ATreeOfAnyDepthInTheSandboxsOwnFolderGoesWithIt) {
    make_tree(account_);
    // Deeper than any recursion limit, closed at the bottom.
    write_file(tree_ / "read/deep.py",
               "#!/usr/bin/python3\n"
               "import os\n"
               "os.chdir(os.environ['TEMP'])\n"
               "for _ in range(4200):\n"
               "    os.mkdir('d')\n"
               "    os.chdir('d')\n"
               "open('f', 'w').write('x')\n"
               "os.chmod('.', 0o500)\n"
               "print('deep')\n",
               0755);
    ::chown((tree_ / "read/deep.py").c_str(), account_.uid, account_.gid);
    Exec e = exec(tree_ / "read/deep.py", {});
    e.timeout_ms = 120'000;  // thousands of folders, on a loaded machine
    const RunResult r = run(e);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto x = parse(r.out);
    ASSERT_TRUE(x.ok) << r.out;
    EXPECT_EQ(x.out, "deep\n") << r.out;
    EXPECT_TRUE(profiles_left().empty());
}

// Sockets, FIFOs and device nodes in a root are not files a grant is for.
TEST_P(BrokerSandboxAccount, TheGrantGivesNoEntryToSocketsFifosOrDevices) {
    make_tree(account_);
    const fs::path root = tree_.path() / "read";
    const std::string sock = (root / "sock").string();
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mknod((root / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    fs::copy_file(support("sandbox_grant_tool"), root / "grant_tool");
    for (const char* n : {"sock", "fifo", "null", "grant_tool"})
        ASSERT_EQ(::lchown((root / n).c_str(), account_.uid, account_.gid), 0) << n;

    RunOptions o;
    o.args = {"-u",
              name_,
              "--",
              "/usr/bin/env",
              "LOCALAPPDATA=" + (tree_ / "lad"),
              "XDG_RUNTIME_DIR=" + (tree_ / "run"),
              (root / "grant_tool").string(),
              "Orvik-91-0",
              root.string()};
    const RunResult granted = run_program("/usr/sbin/runuser", o);
    ASSERT_EQ(granted.exit_code, 0) << granted.out << granted.err;
    const auto uid = static_cast<std::uint32_t>(std::stoul(granted.out));
    EXPECT_EQ(orvik::platform::sandbox::acl_entry_permissions(root / "inside.txt", uid), 4);
    for (const char* n : {"sock", "fifo", "null"})
        EXPECT_EQ(orvik::platform::sandbox::acl_entry_permissions(root / n, uid), -1) << n;

    o.args = as_account(name_, tree_ / "read/broker", "--recover-v1", tree_ / "lad", tree_ / "run");
    const RunResult recovered = run_program("/usr/sbin/runuser", o);
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_EQ(orvik::platform::sandbox::acl_entry_permissions(root / "inside.txt", uid), -1);
}

// Without a runtime folder the ledger's lock lies beside the ledger: a folder
// another account made first in /tmp changes nothing, and a lock file that is
// not the user's own is refused.
TEST_P(BrokerSandboxAccount, TheLedgerLockLivesWhereOnlyTheUserCanMakeIt) {
    make_tree(account_);
    const std::string squatted = "/tmp/named-mutex-" + std::to_string(account_.uid);
    std::error_code ec;
    fs::remove_all(squatted, ec);
    ASSERT_EQ(::mkdir(squatted.c_str(), 0777), 0);
    ASSERT_EQ(::chown(squatted.c_str(), no_ids_.uid, no_ids_.gid), 0);
    ::chmod(squatted.c_str(), 0777);

    RunOptions o;
    o.args = as_account(name_, tree_ / "read/broker", "--recover-v1", tree_ / "lad", "");
    const RunResult recovered = run_program("/usr/sbin/runuser", o);
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_EQ(recovered.err, "");

    Exec e = exec(tree_ / "read/probe", {"write", tree_ / "read/write/ran"});
    o.args = as_account(name_, tree_ / "read/broker", "--exec-sandbox-v1", tree_ / "lad", "");
    o.input = e.json() + "\n" + frame("{}");
    o.timeout = std::chrono::seconds(60);
    const RunResult ran = run_program("/usr/sbin/runuser", o);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(fs::exists(tree_ / "read/write/ran"));
    fs::remove_all(squatted, ec);

    // The lock file itself made by another account.
    const fs::path lock =
        tree_.path() / "lad" / "Orvik" / "mcp-broker" / "Local-Orvik.McpSandbox.GrantLedger.lock";
    ASSERT_TRUE(fs::exists(lock));
    ASSERT_EQ(::chown(lock.c_str(), no_ids_.uid, no_ids_.gid), 0);
    ::chmod(lock.c_str(), 0666);
    o.args = as_account(name_, tree_ / "read/broker", "--recover-v1", tree_ / "lad", "");
    o.input.clear();
    const RunResult refused = run_program("/usr/sbin/runuser", o);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, error_line("GRANT_LEDGER_LOCK_FAILED"));
}

INSTANTIATE_TEST_SUITE_P(Accounts, BrokerSandboxAccount, ::testing::Values("root", USER_WITH_IDS),
                         [](const auto& p) {
                             return std::string(p.param) == "root" ? "Root" : "OrdinaryUser";
                         });

// ---- brokers in any order ---------------------------------------------------------------

// One broker process in the tool-server mode, started through runuser as an
// account; its first line names the broker's own process id, so that it can be
// killed itself.
class BrokerProcess {
public:
    BrokerProcess(const std::string& account, const std::string& broker, const std::string& lad,
                  const std::string& run, const std::string& request) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {"/usr/sbin/runuser",
                                         "-u",
                                         account,
                                         "--",
                                         "/usr/bin/env",
                                         "LOCALAPPDATA=" + lad,
                                         "XDG_RUNTIME_DIR=" + run,
                                         "/bin/sh",
                                         "-c",
                                         "echo $$; exec \"$0\" --stdio-broker-v2 2>/dev/null",
                                         broker};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&runner_, argv[0], &fa, nullptr, argv.data(), environ) != 0) runner_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        (void)orvik::platform::fileio::write_all(in_, request.data(), request.size());
        const std::string pid = line();
        broker_ = pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
    }
    ~BrokerProcess() {
        if (runner_ > 0 && status_ < 0) kill();
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }

    // The ready line, or nothing when the broker ended first.
    bool ready() { return line() == "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER"; }
    // The child sees the end of its input, ends, and the broker tears down.
    int end() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        while (!line().empty()) {}
        return wait();
    }
    int kill() {
        if (broker_ > 0) ::kill(broker_, SIGKILL);
        return wait();
    }

private:
    // A line of the broker's output; nothing once it ends, or when it hangs.
    std::string line() {
        std::string l;
        const auto deadline =
            std::chrono::steady_clock::now() + orvik::test_support::patience(std::chrono::seconds(60));
        char c;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the broker did not answer";
                return l;
            }
            if (::read(out_, &c, 1) != 1 || c == '\n') return l;
            l += c;
        }
    }
    int wait() {
        if (status_ >= 0 || runner_ <= 0) return status_;
        int st = 0;
        while (::waitpid(runner_, &st, 0) < 0 && errno == EINTR) {}
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t runner_ = -1, broker_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
};

class BrokerGrantsInterleaved : public BrokerSandboxUser {
protected:
    struct Store {
        std::string account;
        std::string lad, run;
    };

    void SetUp() override {
        BrokerSandboxUser::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        make_tree(ordinary_);
        work_ = tree_.path() / "work";
        gt::make_acl_fixture(work_);
        fs::create_directories(work_ / "gmask");
        gt::set_acl(work_ / "gmask", "u::rwx,g::r-x,m::--x,o::---");
        gt::make_file(work_ / "gmask" / "in.txt", 0640);
        gt::set_acl(work_ / "gmask" / "in.txt", "u::rw-,g::r-x,m::--x,o::---");
        // Enough items that a kill can land in the middle of a walk.
        fs::create_directories(work_ / "many");
        for (int i = 0; i < 300; ++i) gt::make_file(work_ / "many" / ("f" + std::to_string(i)), 0644);
        for (const auto& e : fs::recursive_directory_iterator(work_))
            ::lchown(e.path().c_str(), ordinary_.uid, ordinary_.gid);
        ::lchown(work_.c_str(), ordinary_.uid, ordinary_.gid);
        fs::create_directories(tree_.path() / "lad2");
        ::chown((tree_.path() / "lad2").c_str(), ordinary_.uid, ordinary_.gid);
        // Root's own store, which the user cannot reach.
        fs::create_directories(root_dir_.path() / "lad");
        fs::create_directories(root_dir_.path() / "run");
        ::chmod(root_dir_.path().c_str(), 0700);
        user1_ = {USER_WITH_IDS, tree_ / "lad", tree_ / "run"};
        user2_ = {USER_WITH_IDS, tree_ / "lad2", tree_ / "run"};
        root_ = {"root", root_dir_ / "lad", root_dir_ / "run"};
        before_ = state();
    }

    std::map<std::string, std::string> state() const {
        auto s = gt::tree_state(work_);
        s["<tree>"] = gt::item_state(tree_.path());
        s["<read>"] = gt::item_state(tree_.path() / "read");
        return s;
    }

    std::unique_ptr<BrokerProcess> start(const Store& s) const {
        Launch l;
        l.executable = tree_ / "read/run.sh";
        l.arguments = {"read x"};
        l.read_roots = {tree_ / "read", work_.string()};
        return std::make_unique<BrokerProcess>(s.account, tree_ / "read/broker", s.lad, s.run,
                                               l.json() + "\n" + frame("{}"));
    }

    void recover(const Store& s) const {
        RunOptions o;
        o.args = as_account(s.account, tree_ / "read/broker", "--recover-v1", s.lad, s.run);
        const RunResult r = run_program("/usr/sbin/runuser", o);
        EXPECT_EQ(r.exit_code, 0) << s.account << " " << s.lad << ": " << r.err;
        EXPECT_EQ(read_all(s.lad + "/Orvik/mcp-broker/grants/grants.json"), "[]") << s.lad;
    }

    // After every broker has ended one way or another and each store has
    // had one recovery, every item is byte for byte what it was.
    void expect_as_before(const std::string& what) {
        const auto now = state();
        for (const auto& [path, was] : before_) {
            const auto it = now.find(path);
            EXPECT_TRUE(it != now.end() && it->second == was)
                << what << ": " << path << "\n  was " << was << "\n  now "
                << (it == now.end() ? "gone" : it->second);
        }
        EXPECT_EQ(now.size(), before_.size()) << what;
        before_ = now;  // one fault is reported once
    }

    TempDir root_dir_;
    fs::path work_;
    Store user1_, user2_, root_;
    std::map<std::string, std::string> before_;
};

int env_count(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// Kills land at fixed, seeded points of a broker's start (in its walk or
// after); ORVIK_GRANT_ROUNDS and ORVIK_GRANT_SEED give a longer or other run.
TEST_F(BrokerGrantsInterleaved, EveryItemIsAsBeforeAfterBrokersOfAnyStoresEndInAnyOrder) {
    std::mt19937 rng(static_cast<unsigned>(env_count("ORVIK_GRANT_SEED", 26)));
    const int rounds = env_count("ORVIK_GRANT_ROUNDS", 2);
    auto pause = [&](int max_ms) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_ms * 1000)(rng)));
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One store: a broker killed in the middle of its grants while another runs.
        for (const Store* s : {&user1_, &root_}) {
            auto a = start(*s);
            ASSERT_TRUE(a->ready());
            auto k = start(*s);
            pause(60);
            k->kill();
            EXPECT_EQ(a->end(), 0);
            recover(*s);
            expect_as_before("one store of " + s->account + ", killed in its walk");
        }
        // Two stores, of one user and of root and a user: the first to start
        // ends first, or either is killed.
        for (const auto& [first, second] :
             {std::pair{&user1_, &user2_}, std::pair{&root_, &user1_}, std::pair{&user1_, &root_}}) {
            const int kill_which = std::uniform_int_distribution<int>(0, 2)(rng);  // none, first, second
            auto a = start(*first);
            ASSERT_TRUE(a->ready());
            auto b = start(*second);
            if (kill_which == 2) {
                pause(60);
                b->kill();
            } else {
                ASSERT_TRUE(b->ready());
            }
            if (kill_which == 1) {
                a->kill();
            } else {
                EXPECT_EQ(a->end(), 0);
            }
            if (kill_which != 2) { EXPECT_EQ(b->end(), 0); }
            recover(*first);
            recover(*second);
            expect_as_before("stores " + first->lad + " and " + second->lad + ", kill " +
                             std::to_string(kill_which));
        }
        // Brokers of one store that overlap, both killed.
        for (const Store* s : {&user1_, &root_}) {
            auto a = start(*s);
            ASSERT_TRUE(a->ready());
            auto b = start(*s);
            pause(60);
            a->kill();
            pause(20);
            b->kill();
            recover(*s);
            expect_as_before("one store of " + s->account + ", both killed");
        }
    }
    // A broker killed before its first record leaves its profile, as it
    // should: nothing recorded names it. Every recorded one went.
}

}  // namespace
