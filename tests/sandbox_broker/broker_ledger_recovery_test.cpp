// A broker killed from outside: its sandbox ends with it, its grants stay in
// the ledger, and "--recover-v1" of the built broker takes them back. And the
// ledger's lock between broker processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "broker_sandbox_fixture.h"

extern char** environ;

namespace orvik::broker::testing {
namespace {

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

Spawned spawn(const std::vector<std::string>& argv) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Spawned s;
    EXPECT_EQ(::posix_spawn(&s.pid, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    s.out = p[0];
    return s;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int exit_status(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

using BrokerLedgerRecovery = SandboxFixture;

TEST_F(BrokerLedgerRecovery, KilledBrokerTakesItsSandboxAlongAndLeavesGrantsForRecovery) {
    auto holder =
        spawn({ORVIK_TEST_SUPPORT_DIR "/sandbox_holder", probe(), read_root_.string(), write_root_.string()});
    const std::string line = read_line(holder.out);
    ::close(holder.out);
    ASSERT_NE(line.find(" ready"), std::string::npos) << line;
    const auto uid = static_cast<std::uint32_t>(std::stoul(line));
    // the probe, its two children and two grandchildren, and the job's init
    EXPECT_TRUE(wait_until([&] { return processes_of(uid) == 6; })) << processes_of(uid);

    ::kill(holder.pid, SIGKILL);
    EXPECT_EQ(exit_status(holder.pid), 128 + SIGKILL);
    EXPECT_TRUE(wait_until([&] { return processes_of(uid) == 0; })) << processes_of(uid);

    // No teardown ran: the entries and their records are still there.
    EXPECT_EQ(platform::sandbox::acl_entry_permissions(read_root_.string(), uid), 5);
    EXPECT_EQ(platform::sandbox::acl_entry_permissions(write_root_.string(), uid), 7);
    auto records = parse_grant_records(read_file(ledger_file()));
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 2u);

    auto recover = spawn({ORVIK_SANDBOX_BROKER_PATH, "--recover-v1"});
    EXPECT_EQ(read_line(recover.out), "");
    ::close(recover.out);
    EXPECT_EQ(exit_status(recover.pid), 0);
    EXPECT_EQ(read_file(ledger_file()), "[]");
    for (const auto& p : {read_root_, read_root_ / "probe", write_root_, base_}) {
        EXPECT_EQ(platform::sandbox::acl_entry_permissions(p.string(), uid), -1) << p;
        EXPECT_EQ(platform::sandbox::acl_entry_permissions(p.string(), uid, true), -1) << p;
    }
}

TEST_F(BrokerLedgerRecovery, LockIsSharedBetweenProcessesAndFreedByADeadHolder) {
    auto holder = spawn({ORVIK_TEST_SUPPORT_DIR "/sandbox_lock_holder"});
    ASSERT_EQ(read_line(holder.out), "locked");
    ::close(holder.out);
    ::kill(holder.pid, SIGKILL);
    exit_status(holder.pid);
    // Abandoned: taken at once.
    auto lock = lock_grant_ledger();
    ASSERT_TRUE(lock);
    unlock_grant_ledger(*lock);
}

// The one long wait: another process holds the lock past 30 seconds.
TEST_F(BrokerLedgerRecovery, LockHeldElsewhereTimesOut) {
    auto holder = spawn({ORVIK_TEST_SUPPORT_DIR "/sandbox_lock_holder"});
    ASSERT_EQ(read_line(holder.out), "locked");
    ::close(holder.out);
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    EXPECT_EQ(code_of(grant_root_access(*profile, read_root_.string(), false)), GRANT_LEDGER_LOCK_TIMEOUT);
    EXPECT_EQ(platform::sandbox::acl_entry_permissions(read_root_.string(), profile->sid.uid), -1);
    ::kill(holder.pid, SIGKILL);
    exit_status(holder.pid);
    teardown_sandbox_profile(*profile);
}

}  // namespace
}  // namespace orvik::broker::testing
