// Grants and revokes seen from the host: every item gets exactly its earlier
// ACL back, whatever order profiles end in, at any depth, never through a link
// the sandbox put in a path, and what the sandbox made comes back without
// dangerous mode bits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "broker_grants_fixture.h"
#include "broker_sandbox_fixture.h"

namespace orvik::broker::testing {
namespace {

using platform::sandbox::acl_entry_permissions;

using BrokerGrants = SandboxFixture;

std::vector<GrantRecord> ledger_records(const fs::path& file) {
    auto r = parse_grant_records(read_file(file));
    EXPECT_TRUE(r) << read_file(file);
    return r.value_or(std::vector<GrantRecord>{});
}

ProcessResult recover(int max_descriptors = 0) {
    if (max_descriptors == 0) return run_process({ORVIK_SANDBOX_BROKER_PATH, "--recover-v1"});
    return run_process({"/bin/sh", "-c",
                        "ulimit -n " + std::to_string(max_descriptors) +
                            " && exec " ORVIK_SANDBOX_BROKER_PATH " --recover-v1"});
}

bool has_entry_of(int fd, std::uint32_t uid) {
    const std::string p = "/proc/self/fd/" + std::to_string(fd);
    return effective(p, uid) != -1 || effective(p, uid, ACL_TYPE_DEFAULT) != -1;
}

// ---- deep trees ----------------------------------------------------------------------

// A chain of folders "d", each holding a file "f"; every 500th also holds
// folders "s" (with a file "g") and "t", so that the walk comes back up to
// folders far above the bottom.
void make_chain(const fs::path& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (i % 500 == 0) {
            ::mkdirat(fd, "s", 0755);
            const int s = ::openat(fd, "s", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(::openat(s, "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ::close(s);
            ::mkdirat(fd, "t", 0755);
        }
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
}

// Calls `check` with each folder of the chain (and its level), one folder
// open at a time.
void for_chain(const fs::path& top, const std::function<void(int, int)>& check) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0; ++level) {
        check(fd, level);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
}

// Items of the chain carrying an entry of the id.
int chain_items_with_entry(const fs::path& top, std::uint32_t uid) {
    int n = 0;
    for_chain(top, [&](int fd, int) {
        n += has_entry_of(fd, uid);
        for (const char* name : {"f", "s", "s/g", "t"}) {
            const int item = ::openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (item < 0) continue;
            n += has_entry_of(item, uid);
            ::close(item);
        }
    });
    return n;
}

// Lifts every folder of the chain to the top, so that the usual removal,
// which works with whole paths, can take the tree away.
void flatten(const fs::path& top) {
    const int topfd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int cur = ::openat(topfd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; cur >= 0; ++i) {
        const std::string lifted = "x" + std::to_string(i);
        const bool moved = ::renameat(cur, "d", topfd, lifted.c_str()) == 0;
        ::close(cur);
        cur = moved ? ::openat(topfd, lifted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    }
    ::close(topfd);
}

TEST_F(BrokerGrants, TreesOfAnyDepthAreGrantedAndRecoveredWithFewDescriptors) {
    constexpr int DEPTH = 3000;
    const auto deep = write_root_ / "deep";
    fs::create_directories(deep);
    make_chain(deep, DEPTH);
    const int items =
        1 + DEPTH * 2 + (DEPTH / 500) * 3;  // the top, each level's folder and file, the side items

    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    const auto uid = profile->sid.uid;
    ASSERT_TRUE(grant_root_access(*profile, write_root_.string(), true));
    EXPECT_EQ(chain_items_with_entry(deep, uid), items);

    // What the sandbox makes at the bottom: a set-gid folder open to everyone
    // and a world-writable file.
    for_chain(deep, [&](int fd, int level) {
        if (level != DEPTH) return;
        ASSERT_EQ(::mkdirat(fd, "made", 0700), 0);
        ASSERT_EQ(::fchmodat(fd, "made", 02777, 0), 0);
        ASSERT_EQ(::fchownat(fd, "made", uid, uid, 0), 0);
        ::close(::openat(fd, "made.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::fchownat(fd, "made.txt", uid, uid, 0), 0);
        ASSERT_EQ(::fchmodat(fd, "made.txt", 0666, 0), 0);
    });

    // The broker is killed: recovery, a process of its own with few
    // descriptors, takes everything back.
    const auto r = recover(64);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_EQ(chain_items_with_entry(deep, uid), 0);
    struct stat root_st;
    ASSERT_EQ(::stat(write_root_.c_str(), &root_st), 0);
    int seen = 0;
    for_chain(deep, [&](int fd, int level) {
        if (level != DEPTH) return;
        struct stat st;
        ASSERT_EQ(::fstatat(fd, "made", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(st.st_uid, root_st.st_uid);
        EXPECT_EQ(st.st_gid, root_st.st_gid);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u);
        EXPECT_EQ(st.st_mode & S_IRWXU, static_cast<unsigned>(S_IRWXU));
        ASSERT_EQ(::fstatat(fd, "made.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(st.st_uid, root_st.st_uid);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u);
        EXPECT_EQ(st.st_mode & S_IRWXU, static_cast<unsigned>(S_IRUSR | S_IWUSR));
        ++seen;
    });
    EXPECT_EQ(seen, 1);
    flatten(deep);
}

// ---- exact ACLs ------------------------------------------------------------------------

TEST_F(BrokerGrants, EveryItemGetsItsExactAclBackWhicheverProfileEndsFirst) {
    make_acl_fixture(read_root_);
    const auto before = tree_state(read_root_);
    const auto base_before = item_state(base_);

    auto first = create_sandbox_profile();
    auto second = create_sandbox_profile();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(grant_root_access(*first, read_root_.string(), false));
    ASSERT_TRUE(grant_root_access(*second, read_root_.string(), false));
    // While the grants last, the other principal keeps what the old mask gave
    // it, and both profiles read.
    EXPECT_EQ(effective(read_root_ / "masked.txt", 65534), 4);
    EXPECT_EQ(effective(read_root_ / "masked.txt", first->sid.uid), 4);
    EXPECT_EQ(effective(read_root_ / "masked.txt", second->sid.uid), 4);
    EXPECT_EQ(effective(read_root_ / "inherits" / "old.txt", 65534), 0);

    // The first to start ends first; the second still reads.
    teardown_sandbox_profile(*first);
    EXPECT_EQ(effective(read_root_ / "masked.txt", second->sid.uid), 4);
    EXPECT_EQ(effective(read_root_ / "maskonly", second->sid.uid), 5);
    EXPECT_EQ(effective(read_root_ / "masked.txt", 65534), 4);

    teardown_sandbox_profile(*second);
    EXPECT_EQ(tree_state(read_root_), before);
    EXPECT_EQ(item_state(base_), base_before);
    EXPECT_EQ(read_file(ledger_file()), "[]");
}

TEST_F(BrokerGrants, ExactAclsComeBackAfterABrokerKilledWithItsSandboxRunning) {
    make_acl_fixture(read_root_ / "tree");
    make_acl_fixture(write_root_);
    const auto read_before = tree_state(read_root_);
    const auto write_before = tree_state(write_root_);

    const auto holder_run = [&] {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        const std::string holder = ORVIK_TEST_SUPPORT_DIR "/sandbox_holder";
        std::vector<std::string> argv = {holder, probe(), read_root_.string(), write_root_.string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, holder.c_str(), &fa, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        std::string line;
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(p[0]);
        return std::make_pair(pid, line);
    };
    const auto [pid, line] = holder_run();
    ASSERT_NE(line.find(" ready"), std::string::npos) << line;
    const auto uid = static_cast<std::uint32_t>(std::stoul(line));
    EXPECT_EQ(effective(write_root_ / "masked.txt", 65534), 4);
    EXPECT_EQ(effective(write_root_ / "masked.txt", uid), 6);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(wait_until([&] { return processes_of(uid) == 0; }));

    const auto r = recover();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(tree_state(read_root_), read_before);
    EXPECT_EQ(tree_state(write_root_), write_before);
}

// Closed folders above a root let the profile pass while the grant lasts; a
// mask there that lacks execute holds back the other entries meanwhile, and
// they come back as they were.
TEST_F(BrokerGrants, ClosedFoldersAboveARootGetTheirAclBack) {
    const auto closed = base_ / "closed";
    const auto root = closed / "inner" / "root";
    fs::create_directories(root);
    ::chmod((closed / "inner").c_str(), 0700);
    set_acl(closed, "u::rwx,u:65534:rw-,g::---,m::rw-,o::---");
    const auto before = tree_state(closed);

    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    const auto uid = profile->sid.uid;
    ASSERT_TRUE(grant_root_access(*profile, root.string(), false));
    EXPECT_EQ(effective(closed, uid), 1);
    EXPECT_EQ(effective(closed / "inner", uid), 1);
    EXPECT_EQ(effective(closed, 65534), 6);
    teardown_sandbox_profile(*profile);
    EXPECT_EQ(tree_state(closed), before);

    // The same for the way to a profile's own folder, with the records.
    const auto records = acl_record_dir();
    ASSERT_TRUE(records);
    platform::sandbox::add_traverse_entries(root.string(), uid, *records);
    EXPECT_EQ(effective(closed, uid), 1);
    platform::sandbox::remove_traverse_entries(root.string(), uid, *records);
    EXPECT_EQ(tree_state(closed), before);
}

// What the owner changes while a grant lasts stays so; only the profile's
// own entries go. A record file that is not one costs the exactness of the
// items it held, never the revoke.
TEST_F(BrokerGrants, ChangesMadeWhileTheGrantLastsAreKept) {
    make_acl_fixture(read_root_);
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    const auto uid = profile->sid.uid;
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    set_acl(read_root_ / "plain.txt",
            ("u::rw-,u:1234:r--,u:" + std::to_string(uid) + ":r--,g::---,m::r--,o::---").c_str());
    ::chmod((read_root_ / "tool.sh").c_str(), 0700);
    teardown_sandbox_profile(*profile);
    EXPECT_EQ(item_state(read_root_ / "plain.txt"),
              "416 0:0 | user::rw-,user:1234:r--,group::---,mask::r--,other::---");
    EXPECT_EQ(effective(read_root_ / "tool.sh", uid), -1);
    EXPECT_EQ(effective(read_root_ / "masked.txt", uid), -1);

    auto again = create_sandbox_profile();
    ASSERT_TRUE(again);
    ASSERT_TRUE(grant_root_access(*again, read_root_.string(), false));
    write_file(base_ / "local" / "Orvik" / "mcp-broker" / "acl-records" / "acl-records", "not records");
    teardown_sandbox_profile(*again);
    EXPECT_EQ(read_file(ledger_file()), "[]");
    for (const char* name : {".", "masked.txt", "maskonly", "inherits", "inherits/old.txt", "plain.txt"})
        EXPECT_EQ(acl_entry_permissions((read_root_ / name).string(), again->sid.uid), -1) << name;
}

// ---- links -------------------------------------------------------------------------------

// The sandbox swaps a parent folder of a nested write root for a link to a
// folder outside every root. Neither teardown nor recovery goes through it:
// the folder keeps what it had, also the entry of the profile's id that it
// carries as a closed folder on some other way.
TEST_F(BrokerGrants, RevokeNeverGoesThroughALinkInAnyComponent) {
    const auto target = outside_ / "target";
    fs::create_directories(target / "y");
    make_acl_fixture(target / "y");

    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "recovery" : "teardown");
        const auto outer = write_root_ / (killed ? "k" : "t");
        const auto nested = outer / "x" / "y";
        fs::create_directories(nested);
        make_file(nested / "f", 0644);
        auto profile = create_sandbox_profile();
        ASSERT_TRUE(profile);
        const auto uid = profile->sid.uid;
        const std::string name = profile->name;
        const std::string closed =
            "u::rwx,u:" + std::to_string(uid) + ":--x,u:65534:rwx,g::r-x,m::r-x,o::---";
        set_acl(target / "y", closed.c_str());
        const auto outside_before = tree_state(outside_);
        const auto outside_changed = tree_ctimes(outside_);
        ASSERT_TRUE(grant_root_access(*profile, outer.string(), true));
        ASSERT_TRUE(grant_root_access(*profile, nested.string(), true));

        fs::rename(outer / "x", outer / "x.old");
        fs::create_directory_symlink(target, outer / "x");
        if (killed) {
            const auto r = recover();
            EXPECT_EQ(r.exit_code, 1);
        } else {
            teardown_sandbox_profile(*profile);
        }
        EXPECT_EQ(tree_state(outside_), outside_before);
        EXPECT_EQ(tree_ctimes(outside_), outside_changed);
        // The moved folders were reached through the outer root all the same.
        EXPECT_EQ(acl_entry_permissions((outer / "x.old" / "y").string(), uid), -1);
        EXPECT_EQ(acl_entry_permissions((outer / "x.old" / "y" / "f").string(), uid), -1);
        // The nested root's record waits until its path holds no link (in
        // recovery with the rest of its profile's records).
        std::vector<GrantRecord> left = {{name, nested.string(), true}};
        if (killed) left.insert(left.begin(), GrantRecord{name, outer.string(), true});
        EXPECT_EQ(ledger_records(ledger_file()), left);

        fs::remove(outer / "x");
        EXPECT_EQ(recover().exit_code, 0);
        EXPECT_EQ(read_file(ledger_file()), "[]");
        EXPECT_EQ(tree_state(outside_), outside_before);
    }
}

// ---- as an ordinary user -------------------------------------------------------------------

// A user runs the grants on its own files and, after a kill, the recovery:
// both need no privilege, and the ACLs come back exactly.
TEST_F(BrokerGrants, OrdinaryUserRecoversItsOwnGrantsExactly) {
    if (::geteuid() != 0) GTEST_SKIP() << "making the user needs root";
    const std::string user = "orvik-grants";
    if (std::system(
            ("id -u " + user + " >/dev/null 2>&1 || useradd -m " + user + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "useradd is not available";
    const orvik::test_support::ScratchDir scratch("broker-grants-user-", 0755);
    const fs::path top = scratch.fs_path();
    const auto home = top / "u";
    const auto tree = home / "project";
    fs::create_directories(home / "local");
    fs::create_directories(home / "run");
    make_acl_fixture(tree);
    ASSERT_EQ(std::system(("chown -R " + user + ": " + home.string()).c_str()), 0);
    ::chmod(home.c_str(), 0700);
    ::chmod((home / "run").c_str(), 0700);
    const auto before = tree_state(tree);
    const auto home_before = item_state(home);

    const auto as_user = [&](std::vector<std::string> argv) {
        std::vector<std::string> full = {"/usr/sbin/runuser",
                                         "-u",
                                         user,
                                         "--",
                                         "/usr/bin/env",
                                         "LOCALAPPDATA=" + (home / "local").string(),
                                         "XDG_RUNTIME_DIR=" + (home / "run").string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_process(full);
    };
    const auto granted = as_user({ORVIK_TEST_SUPPORT_DIR "/sandbox_grant_tool", "Orvik-77-0", tree.string()});
    ASSERT_EQ(granted.exit_code, 0) << granted.out;
    const auto uid = static_cast<std::uint32_t>(std::stoul(granted.out));
    EXPECT_EQ(effective(tree / "plain.txt", uid), 4);
    EXPECT_EQ(effective(tree / "masked.txt", 65534), 4);
    EXPECT_EQ(acl_entry_permissions(home.string(), uid), 1);

    const auto r = as_user({ORVIK_SANDBOX_BROKER_PATH, "--recover-v1"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(home / "local" / "Orvik" / "mcp-broker" / "grants" / "grants.json"), "[]");
    EXPECT_EQ(tree_state(tree), before);
    EXPECT_EQ(item_state(home), home_before);
}

}  // namespace
}  // namespace orvik::broker::testing
