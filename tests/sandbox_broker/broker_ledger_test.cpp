// Folder grants as ACL entries, the ledger that records them, their release,
// and recovery from what a run left behind.
#include <acl/libacl.h>
#include <sys/acl.h>

#include "broker_sandbox_fixture.h"

namespace orvik::broker::testing {
namespace {

using platform::sandbox::acl_entry_permissions;

using BrokerLedger = SandboxFixture;

// Permission bits of an ACL's entry for a tag (and id), -1 when absent.
int acl_perm(const fs::path& p, acl_tag_t tag, std::uint32_t id = 0, acl_type_t type = ACL_TYPE_ACCESS) {
    // Reads the file's ACL of the given type through libacl and returns the rwx bits of the last
    // entry with the tag (and, for named entries, the id), so a test can see the mask and other
    // principals' entries directly; a failed read counts as absent, -1.
    acl_t acl = ::acl_get_file(p.c_str(), type);
    if (!acl) return -1;
    int out = -1;
    acl_entry_t e;
    // acl_get_entry gives 1 while it hands out an entry and 0 at the end or -1 on error, so both
    // of those end the walk.
    for (int r = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1;
         r = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t t;
        ::acl_get_tag_type(e, &t);
        if (t != tag) continue;
        // Only named user and group entries carry a qualifier; owner, owning group, mask and other
        // are told apart by their tag alone, so id is ignored for them.
        if (t == ACL_USER || t == ACL_GROUP) {
            auto* q = static_cast<id_t*>(::acl_get_qualifier(e));
            // The qualifier is a copy that must be freed, so the match is taken first and the copy
            // freed before deciding.
            const bool match = *q == id;
            ::acl_free(q);
            if (!match) continue;
        }
        acl_permset_t ps;
        ::acl_get_permset(e, &ps);
        // Bits are packed like a mode digit: read 4, write 2, execute 1, so r-x gives 5 and rwx
        // gives 7.
        out = (::acl_get_perm(ps, ACL_READ) ? 4 : 0) | (::acl_get_perm(ps, ACL_WRITE) ? 2 : 0) |
              (::acl_get_perm(ps, ACL_EXECUTE) ? 1 : 0);
    }
    ::acl_free(acl);
    return out;
}

// Parses the ledger file and records a failure showing the raw text when it does not parse,
// returning an empty list so the comparison after it still runs.
std::vector<GrantRecord> ledger_records(const fs::path& file) {
    auto r = parse_grant_records(read_file(file));
    EXPECT_TRUE(r) << read_file(file);
    return r.value_or(std::vector<GrantRecord>{});
}

TEST_F(BrokerLedger, GrantAddsInheritedEntriesAndTeardownRemovesThem) {
    fs::create_directories(read_root_ / "sub");
    write_file(read_root_ / "sub" / "private.txt", "p", 0600);
    write_file(read_root_ / "tool", "#!/bin/sh\n", 0700);
    // Another principal whose rights a mask holds back: the grant must not
    // widen them.
    acl_t other = ::acl_from_text("u::rw-,u:12345:rwx,g::r--,m::r--,o::---");
    // 12345 holds rwx but the mask allows only r--, so its effective right is read (4); the owning
    // group's r-- is also capped by that mask.
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(::acl_set_file((read_root_ / "inside.txt").c_str(), ACL_TYPE_ACCESS, other), 0);
    ::acl_free(other);

    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    const auto uid = profile->sid.uid;
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    ASSERT_TRUE(grant_root_access(*profile, write_root_.string(), true));
    // Granted paths are kept in the order the grants were made.
    EXPECT_EQ(profile->granted_paths, (std::vector<std::string>{read_root_.string(), write_root_.string()}));
    EXPECT_EQ(ledger_records(ledger_file()),
              (std::vector<GrantRecord>{{profile->name, read_root_.string(), false},
                                        {profile->name, write_root_.string(), true}}));

    // A read grant gives r-x (5) on folders so they can be listed and entered, a write grant rwx
    // (7); the call with true looks at the entry new children inherit.
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), uid), 5);
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), uid, true), 5);
    EXPECT_EQ(acl_entry_permissions((read_root_ / "sub").string(), uid, true), 5);
    // Execute follows the file: private.txt (0600) gets read only, 4, while tool (0700) keeps
    // execute and gets 5.
    EXPECT_EQ(acl_entry_permissions((read_root_ / "sub" / "private.txt").string(), uid), 4);
    EXPECT_EQ(acl_entry_permissions((read_root_ / "tool").string(), uid), 5);
    EXPECT_EQ(acl_entry_permissions(write_root_.string(), uid), 7);
    EXPECT_EQ(acl_entry_permissions(write_root_.string(), uid, true), 7);
    // The closed folder above the roots lets the profile pass, no more.
    EXPECT_EQ(acl_entry_permissions(base_.string(), uid), 1);
    // What 12345 gets stays what the old mask allowed.
    const auto inside = read_root_ / "inside.txt";
    // Effective rights are the entry ANDed with the mask: 7 & 4 = 4, so a grant that widened the
    // mask would raise this to 7 and fail here.
    EXPECT_EQ(acl_perm(inside, ACL_USER, 12345) & acl_perm(inside, ACL_MASK), 4);
    EXPECT_EQ(acl_perm(inside, ACL_GROUP_OBJ) & acl_perm(inside, ACL_MASK), 4);

    // A file made later in the root inherits the grant.
    write_file(read_root_ / "sub" / "later.txt", "l");
    const auto later = read_root_ / "sub" / "later.txt";
    // later.txt was made after the grant, so its entry comes only by inheritance; entry & mask
    // gives read, 4.
    EXPECT_EQ(acl_perm(later, ACL_USER, uid) & acl_perm(later, ACL_MASK), 4);

    // Each profile has a folder of its own in the profile store, which teardown removes.
    const auto store_folder = fs::path(*platform::sandbox::profile_store_dir()) / profile->name;
    EXPECT_TRUE(fs::exists(store_folder));
    teardown_sandbox_profile(*profile);
    // Teardown must remove the direct, the inherited and the traversal entries alike, including
    // the one on the file made later.
    for (const auto& p : {read_root_, read_root_ / "sub", read_root_ / "sub" / "private.txt",
                          read_root_ / "tool", read_root_ / "sub" / "later.txt", write_root_, base_}) {
        EXPECT_EQ(acl_entry_permissions(p.string(), uid), -1) << p;
        EXPECT_EQ(acl_entry_permissions(p.string(), uid, true), -1) << p;
    }
    // Folders that had no ACL of their own have none again.
    EXPECT_EQ(acl_perm(read_root_ / "sub", ACL_MASK), -1);
    // No default ACL may be left on a folder that had none before the grant.
    EXPECT_EQ(acl_perm(read_root_ / "sub", ACL_USER_OBJ, 0, ACL_TYPE_DEFAULT), -1);
    EXPECT_EQ(acl_perm(inside, ACL_USER, 12345) & acl_perm(inside, ACL_MASK), 4);
    // Released grants leave an empty array, not a missing file.
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_FALSE(fs::exists(store_folder));
}

TEST_F(BrokerLedger, WriteRootEqualToAReadRootIsOneRecordAndTwoGrants) {
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    // The second grant on the same root widens the entry to rwx but adds no second record: the
    // ledger keeps the first one, writable false, while granted_paths lists the root twice.
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), true));
    EXPECT_EQ(ledger_records(ledger_file()),
              (std::vector<GrantRecord>{{profile->name, read_root_.string(), false}}));
    EXPECT_EQ(profile->granted_paths.size(), 2u);
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), profile->sid.uid), 7);
    teardown_sandbox_profile(*profile);
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), profile->sid.uid), -1);
}

TEST_F(BrokerLedger, FailedGrantRemovesItsRecordAndChangesNothing) {
    fs::create_symlink(read_root_, base_ / "link");
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    // A root that is a symbolic link is refused like a missing one: its ACL is not read through
    // the link.
    EXPECT_EQ(code_of(grant_root_access(*profile, (base_ / "link").string(), false)), ROOT_DACL_READ_FAILED);
    EXPECT_EQ(code_of(grant_root_access(*profile, (base_ / "missing").string(), false)),
              ROOT_DACL_READ_FAILED);
    EXPECT_TRUE(profile->granted_paths.empty());
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), profile->sid.uid), -1);

    // A write grant that fails after the read grant of the same root takes the
    // shared record with it; the read entry stays until teardown.
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    // chattr +i needs privilege and file system support; when it fails the test tears the profile
    // down first so no entry is left behind, then skips.
    if (std::system(("chattr +i " + read_root_.string() + " 2>/dev/null").c_str()) != 0) {
        teardown_sandbox_profile(*profile);
        GTEST_SKIP() << "no immutable attribute here";
    }
    // The folder is immutable, so its ACL cannot be written and the write grant fails.
    EXPECT_EQ(code_of(grant_root_access(*profile, read_root_.string(), true)), ROOT_DACL_WRITE_FAILED);
    // The immutable bit is cleared so teardown and the fixture can change the folder again.
    std::system(("chattr -i " + read_root_.string()).c_str());
    // The failed write grant removed the record it shared with the read grant, so the ledger is
    // empty even though the read entry (5) stays.
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_EQ(profile->granted_paths.size(), 1u);
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), profile->sid.uid), 5);
    teardown_sandbox_profile(*profile);
}

TEST_F(BrokerLedger, FileReadingRules) {
    const auto file = ledger_file();
    ASSERT_TRUE(grant_ledger_dir());
    // A missing ledger reads as success with no records; an empty file, below, is invalid.
    EXPECT_TRUE(read_grant_ledger(file.string()));  // missing: empty

    struct Case {
        std::string text;
        ErrorCode code;  // empty: accepted
        std::size_t records;
    };
    // One bracket, MAX_GRANT_LEDGER_BYTES - 2 spaces and another bracket make exactly the limit;
    // one more space goes a byte over it and gives GRANT_LEDGER_TOO_LARGE.
    std::string exact = "[" + std::string(MAX_GRANT_LEDGER_BYTES - 2, ' ') + "]";
    // Records may be objects, extra keys allowed, or three-element arrays; a missing field, a
    // repeated key, a non-boolean writable, a short array and bytes after the array, even behind a
    // NUL, are refused.
    const std::vector<Case> cases = {
        {"[]", {}, 0},
        {" [ {\"profile\":\"Orvik-1-0\",\"path\":\"/a\",\"writable\":true,\"extra\":[1]} ] ", {}, 1},
        {"[[\"Orvik-1-0\",\"/a\",false]]", {}, 1},
        {exact, {}, 0},
        {exact + " ", GRANT_LEDGER_TOO_LARGE, 0},
        {"{}", GRANT_LEDGER_INVALID, 0},
        {"null", GRANT_LEDGER_INVALID, 0},
        {"", GRANT_LEDGER_INVALID, 0},
        {"[{\"profile\":\"Orvik-1-0\",\"path\":\"/a\"}]", GRANT_LEDGER_INVALID, 0},
        {"[{\"profile\":\"P\",\"profile\":\"P\",\"path\":\"/a\",\"writable\":true}]", GRANT_LEDGER_INVALID,
         0},
        {"[{\"profile\":\"P\",\"path\":\"/a\",\"writable\":1}]", GRANT_LEDGER_INVALID, 0},
        {"[[\"P\",\"/a\"]]", GRANT_LEDGER_INVALID, 0},
        {std::string("[]\0junk", 7), GRANT_LEDGER_INVALID, 0},
    };
    for (const auto& c : cases) {
        write_file(file, c.text, 0600);
        auto r = read_grant_ledger(file.string());
        // Only the first 60 characters are shown, which keeps the case at the size limit readable.
        EXPECT_EQ(code_of(r), c.code) << c.text.substr(0, 60);
        if (r) { EXPECT_EQ(r->size(), c.records); }
    }
    // Output is compact with a fixed key order, and quotes and backslashes in paths are escaped.
    EXPECT_EQ(
        serialize_grant_records({{"Orvik-1-0", "/a \"b\"\\", true}, {"Orvik-1-1", "/c", false}}),
        R"([{"profile":"Orvik-1-0","path":"/a \"b\"\\","writable":true},{"profile":"Orvik-1-1","path":"/c","writable":false}])");
    EXPECT_EQ(serialize_grant_records({}), "[]");
}

TEST_F(BrokerLedger, WritesGoThroughTemporaryFilesOfThisProcess) {
    const auto dir = grant_ledger_dir();
    ASSERT_TRUE(dir);
    // Temporary ledger names are grants-<pid>-<counter>, so concurrent brokers never pick the same
    // name.
    const std::string prefix = "grants-" + std::to_string(::getpid()) + "-";
    const std::string name = next_temporary_ledger_name();
    ASSERT_EQ(name.rfind(prefix, 0), 0u);
    const auto n = std::stoull(name.substr(prefix.size()));
    // The next temporary name is taken already: the write fails and leaves
    // the ledger as it was.
    write_file(fs::path(*dir) / GRANT_LEDGER_FILE_NAME, "[]");
    // Each write takes the next counter value, n + 1 here; that name already exists, so creating
    // the temporary file fails before anything touches the ledger.
    write_file(fs::path(*dir) / (prefix + std::to_string(n + 1) + ".tmp"), "left");
    EXPECT_EQ(code_of(write_grant_ledger(*dir, *dir + "/grants.json", "[1]")), GRANT_LEDGER_WRITE_FAILED);
    EXPECT_EQ(read_file(fs::path(*dir) / GRANT_LEDGER_FILE_NAME), "[]");
    // A rename onto a folder fails; its temporary file is removed.
    fs::create_directories(fs::path(*dir) / "blocked" / "x");
    // The target is a folder holding x, so the rename fails; the failed call used n + 2, and that
    // temporary file must be gone.
    EXPECT_EQ(code_of(write_grant_ledger(*dir, *dir + "/blocked", "[]")), GRANT_LEDGER_COMMIT_FAILED);
    EXPECT_FALSE(fs::exists(fs::path(*dir) / (prefix + std::to_string(n + 2) + ".tmp")));
    EXPECT_TRUE(write_grant_ledger(*dir, *dir + "/grants.json", "[ ]"));
    EXPECT_EQ(read_file(fs::path(*dir) / GRANT_LEDGER_FILE_NAME), "[ ]");
}

TEST_F(BrokerLedger, GrantsFolderThatIsALinkIsRefused) {
    fs::create_directories(base_ / "local" / "Orvik" / "mcp-broker");
    fs::create_directories(base_ / "elsewhere");
    fs::create_symlink(base_ / "elsewhere", base_ / "local" / "Orvik" / "mcp-broker" / "grants");
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    // The grants folder is a link, so the grant is refused before any ACL is changed and nothing
    // is written where the link points.
    EXPECT_EQ(code_of(grant_root_access(*profile, read_root_.string(), false)), GRANT_LEDGER_ROOT_REDIRECTED);
    EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), profile->sid.uid), -1);
    // Recovery refuses the redirected folder just as the grant did.
    EXPECT_EQ(code_of(run_recover()), GRANT_LEDGER_ROOT_REDIRECTED);
    teardown_sandbox_profile(*profile);
}

TEST_F(BrokerLedger, LedgerFolderFromTheEnvironment) {
    // An empty LOCALAPPDATA is used as it stands: a folder below the current one.
    const auto cwd = fs::current_path();
    fs::current_path(base_);
    ::setenv("LOCALAPPDATA", "", 1);
    // An empty value gives a relative path, so the ledger lands below the current folder, here
    // base_.
    EXPECT_EQ(grant_ledger_dir().value(), "Orvik/mcp-broker/grants");
    EXPECT_TRUE(run_recover());
    EXPECT_EQ(read_file(base_ / "Orvik" / "mcp-broker" / "grants" / "grants.json"), "[]");
    // Unset, the user's data folder stands in.
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", (base_ / "xdg").c_str(), 1);
    // With LOCALAPPDATA unset, XDG_DATA_HOME supplies the base folder.
    EXPECT_EQ(grant_ledger_dir().value(), (base_ / "xdg" / "Orvik" / "mcp-broker" / "grants").string());
    ::unsetenv("XDG_DATA_HOME");
    // The working folder is restored so later tests do not run inside base_.
    fs::current_path(cwd);
}

TEST_F(BrokerLedger, RecoveryRevokesWhatItCanAndKeepsTheRest) {
    const auto closed = base_ / "closed";
    const auto deleted = closed / "deleted";
    const auto unreadable = base_ / "unreadable";
    fs::create_directories(deleted);
    ::chmod(closed.c_str(), 0700);
    fs::create_directories(unreadable);
    auto first = create_sandbox_profile();
    auto second = create_sandbox_profile();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(grant_root_access(*first, read_root_.string(), false));
    ASSERT_TRUE(grant_root_access(*first, deleted.string(), false));
    ASSERT_TRUE(grant_root_access(*second, unreadable.string(), false));
    // The run ends without teardown; meanwhile one root goes away and another
    // becomes a link, whose ACL is not read through.
    fs::remove_all(deleted);
    fs::rename(unreadable, base_ / "unreadable.real");
    fs::create_symlink(base_ / "unreadable.real", unreadable);

    // Recovery reports failure as a whole but still revokes every record it can.
    EXPECT_EQ(code_of(run_recover()), STALE_GRANT_RECOVERY_FAILED);
    // Only the record it could not revoke stays; both records of the first profile, the deleted
    // root included, are cleared.
    EXPECT_EQ(ledger_records(ledger_file()),
              (std::vector<GrantRecord>{{second->name, unreadable.string(), false}}));
    EXPECT_EQ(acl_entry_permissions(read_root_.string(), first->sid.uid), -1);
    // The way to the deleted root is closed again too.
    EXPECT_EQ(acl_entry_permissions(closed.string(), first->sid.uid), -1);
    const auto store = fs::path(*platform::sandbox::profile_store_dir());
    // A profile's store folder is removed only once none of its records are left.
    EXPECT_FALSE(fs::exists(store / first->name));
    EXPECT_TRUE(fs::exists(store / second->name));

    // Once the root can be read again, the next run finishes the job.
    fs::remove(unreadable);
    fs::rename(base_ / "unreadable.real", unreadable);
    // With the link replaced by the real folder again, a second run clears the last record.
    EXPECT_TRUE(run_recover());
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_EQ(acl_entry_permissions(unreadable.string(), second->sid.uid), -1);
    EXPECT_FALSE(fs::exists(store / second->name));
}

TEST_F(BrokerLedger, TeardownKeepsWhatItCouldNotRevoke) {
    const std::vector<fs::path> roots = {base_ / "r1", base_ / "r2", base_ / "r3"};
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    const Sid sid = profile->sid;
    const std::string name = profile->name;
    for (const auto& r : roots) {
        fs::create_directories(r);
        ASSERT_TRUE(grant_root_access(*profile, r.string(), false));
    }
    // With this root gone, teardown cannot revoke its entry.
    fs::remove_all(roots[1]);  // deleted while the child ran
    teardown_sandbox_profile(*profile);
    EXPECT_EQ(acl_entry_permissions(roots[0].string(), sid.uid), -1);
    EXPECT_EQ(acl_entry_permissions(roots[2].string(), sid.uid), -1);
    // Only the failed root stays recorded, and the store folder is kept so recovery can finish
    // later.
    EXPECT_EQ(ledger_records(ledger_file()), (std::vector<GrantRecord>{{name, roots[1].string(), false}}));
    const auto store = fs::path(*platform::sandbox::profile_store_dir());
    EXPECT_TRUE(fs::exists(store / name));

    EXPECT_TRUE(run_recover());
    EXPECT_EQ(read_file(ledger_file()), "[]");
    EXPECT_FALSE(fs::exists(store / name));
}

TEST_F(BrokerLedger, LockThatCannotBeMadeFails) {
    ::setenv("XDG_RUNTIME_DIR", (base_ / "no-such-folder").c_str(), 1);
    // The lock is made under XDG_RUNTIME_DIR; a folder that does not exist makes locking fail, and
    // recovery stops there without creating a ledger.
    EXPECT_EQ(code_of(lock_grant_ledger()), GRANT_LEDGER_LOCK_FAILED);
    EXPECT_EQ(code_of(run_recover()), GRANT_LEDGER_LOCK_FAILED);
    EXPECT_FALSE(fs::exists(ledger_file()));
}

TEST_F(BrokerLedger, RecoveryOfAnEmptyOrMissingLedger) {
    EXPECT_TRUE(run_recover());
    // Recovery of a missing ledger writes an empty one, and " [ ] " is rewritten as "[]".
    EXPECT_EQ(read_file(ledger_file()), "[]");
    write_file(ledger_file(), " [ ] ");
    EXPECT_TRUE(run_recover());
    EXPECT_EQ(read_file(ledger_file()), "[]");
    // A name that cannot be a profile is kept, not used as a path.
    write_file(ledger_file(), R"([{"profile":"../../x","path":"/nowhere","writable":false}])");
    // A profile name that cannot be a profile is neither revoked nor dropped, so the record
    // remains.
    EXPECT_EQ(code_of(run_recover()), STALE_GRANT_RECOVERY_FAILED);
    EXPECT_EQ(ledger_records(ledger_file()).size(), 1u);
    // Text after the array, even behind a NUL byte, is kept for someone to look at.
    const std::string trailing("[]\0junk", 7);
    write_file(ledger_file(), trailing);
    // Unparseable content makes recovery fail and leaves the file byte for byte as it was.
    EXPECT_EQ(code_of(run_recover()), GRANT_LEDGER_INVALID);
    EXPECT_EQ(read_file(ledger_file()), trailing);
}

}  // namespace
}  // namespace orvik::broker::testing
