// stage and apply-staged beside a second local user and in honest setups:
// links of another user on the paths they are given, paths of any length,
// group-writable trees of the user's private group, leftovers of killed runs,
// and outside programs that must not read the user's settings or outlive
// the updater.
#include <sys/stat.h>

#include "orvik/platform/file_ops.h"
#include "orvik_test_accounts.h"
#include "updater_stage_fixture.h"

namespace {

namespace ts = orvik::test_support;
namespace fio = orvik::platform::fileio;

constexpr const char* OTHER_USER = "orvik-upd-other";
constexpr const char* SHARED_GROUP = "orvik-upd-shared";

uid_t other_user() {
    EXPECT_TRUE(ts::ensure_user(OTHER_USER, {"-M", "-s", "/usr/sbin/nologin"}));
    return ts::user_id(OTHER_USER).value_or(65534);
}

TEST_F(StageApply, LinksOfAnotherUserOnTheGivenPathsAreRefused) {
    const fs::path m2 = two_releases();
    const uid_t other = other_user();
    // The other user owns a folder on the way and a link in it that leads to
    // a good folder of ours; what the link points at may change at any time.
    fs::create_directories(dir_ / "good");
    fs::create_directories(dir_ / "shared");
    ASSERT_EQ(chown((dir_ / "shared").c_str(), other, other), 0);
    fs::create_directory_symlink(dir_ / "good", dir_ / "shared" / "orvik");
    ASSERT_EQ(lchown((dir_ / "shared" / "orvik").c_str(), other, other), 0);
    const auto installed = tree_of(dir_ / "app");
    struct Case {
        int arg;  // the stage argument that leads through the link
        const char* err;
    };
    for (const Case& c : {Case{3, "CACHE_PATH_INVALID\n"}, Case{4, "STAGING_PATH_INVALID\n"}}) {
        auto args = stage_args(m2, base_url_);
        args[static_cast<std::size_t>(c.arg)] = (dir_ / "shared" / "orvik" / "here").string();
        const Outcome r = run_updater(args, env_);
        EXPECT_EQ(r.err, c.err) << args[static_cast<std::size_t>(c.arg)];
        EXPECT_TRUE(fs::is_empty(dir_ / "good")) << "nothing made through the link";
        EXPECT_EQ(tree_of(dir_ / "app"), installed);
    }
}

// Makes a file below root through a chain of held folders: the whole path
// may be longer than the system takes in one call.
void write_deep(const fs::path& root, const std::vector<std::string>& folders, const std::string& name,
                const std::string& data) {
    orvik::platform::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    std::string relative;
    for (const auto& f : folders) relative += f + "/";
    auto folder = fio::open_folder_beneath(dir.get(), relative, true);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(fio::write_new_file_at(folder->get(), name, data));
}

std::string read_deep(const fs::path& root, const std::vector<std::string>& folders,
                      const std::string& name) {
    orvik::platform::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string relative;
    for (const auto& f : folders) relative += f + "/";
    auto folder = fio::open_folder_beneath(dir.get(), relative, false);
    if (!folder) return "<missing>";
    orvik::platform::UniqueFd file(openat(folder->get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    std::string data;
    if (!file || !fio::read_up_to(file.get(), 1 << 20, data)) return "<unreadable>";
    return data;
}

TEST_F(StageApply, AReleasePathLongerThanTheSystemLimitIsStagedAppliedAndSeeded) {
    // 24 folders of 200 bytes: a path of about 4,850 bytes.
    const std::vector<std::string> deep(24, std::string(200, 'd'));
    const std::string big = random_bytes(300000, 7);
    package("r1", "1.0.0", {{"a.txt", "one\n"}, {"bin/app", HEALTHY_APP}});
    fs::copy(dir_ / "tree-r1", dir_ / "app", fs::copy_options::recursive);
    write_file(dir_ / "tree-r2" / "bin" / "app", HEALTHY_APP);
    write_deep(dir_ / "tree-r2", deep, "deep.bin", big);
    const fs::path m2 = package("r2", "2.0.0", {{"a.txt", "two\n"}});
    write_file(dir_ / "tree-r3" / "bin" / "app", HEALTHY_APP);
    write_deep(dir_ / "tree-r3", deep, "deep.bin", big);
    const fs::path m3 = package("r3", "3.0.0", {{"a.txt", "three\n"}});
    publish();

    Outcome r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_deep(dir_ / "app", deep, "deep.bin"), big);
    // The next stage seeds its cache from that installation, long path and all,
    // and downloads nothing of the file it already holds.
    fs::remove(dir_ / "requests.log");
    r = stage(m3, base_url_, "2.0.0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_deep(dir_ / "staging", deep, "deep.bin"), big);
    for (const auto& name : requested()) EXPECT_EQ(read_file(m2).find(name.substr(0, 64)), std::string::npos);
    // rm walks by descriptors, which the scratch folder's clean-up does not.
    shell("rm -rf '" + dir_.string() + "'/app* '" + dir_.string() + "'/staging '" + dir_.string() +
          "'/tree-r*");
}

TEST_F(StageApply, GroupWriteOfTheOwnersPrivateGroupIsAcceptedAndOfASharedGroupRefused) {
    // The user-private-group layout: umask 002, and root's group is root's
    // alone here, as the private group of an ordinary user is that user's.
    umask(002);
    const fs::path m2 = two_releases();
    ASSERT_EQ(chmod((dir_ / "app" / "a.txt").c_str(), 0664), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
    fs::create_directories(dir_ / "cache");
    ASSERT_EQ(chmod((dir_ / "cache").c_str(), 0775), 0);
    Outcome r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The same bits for a group that another user belongs to: refused.
    other_user();
    const auto shared = ts::ensure_member(SHARED_GROUP, OTHER_USER);
    ASSERT_TRUE(shared);
    fs::remove_all(dir_ / "app.rollback-2.0.0");
    ASSERT_EQ(chown((dir_ / "app" / "a.txt").c_str(), 0, *shared), 0);
    ASSERT_EQ(chmod((dir_ / "app" / "a.txt").c_str(), 0664), 0);
    const fs::path m3 = package("r3", "3.0.0", {{"a.txt", "three\n"}, {"bin/app", HEALTHY_APP}});
    publish();
    r = stage(m3, base_url_, "2.0.0");
    EXPECT_EQ(r.err, "INPUT_INVALID\n");
    ASSERT_EQ(chown((dir_ / "app" / "a.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(stage(m3, base_url_, "2.0.0").exit_code, 0);
    ASSERT_EQ(chown((dir_ / "app" / "a.txt").c_str(), 0, *shared), 0);
    ASSERT_EQ(chmod((dir_ / "app" / "a.txt").c_str(), 0664), 0);
    r = apply(m3, "3.0.0");
    EXPECT_EQ(r.err, "INSTALL_ROOT_INVALID\n");
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

TEST_F(StageApply, LeftoversOfEndedRunsAreRemovedNotRefused) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    fs::remove_all(dir_ / "staging");
    const pid_t gone = ended_process_id();
    const std::string digest(64, 'a');
    const std::string pid = std::to_string(gone);
    // What a killed run and the curl it left behind wrote, writable by the group.
    const std::vector<std::string> leftovers = {digest + "." + pid + ".download", digest + "." + pid + ".tmp",
                                                "." + digest + "." + pid + ".tmp"};
    for (const auto& name : leftovers) {
        write_file(dir_ / "cache" / name, "partial");
        ASSERT_EQ(chmod((dir_ / "cache" / name).c_str(), 0666), 0);
    }
    // A live run's temporary is its own: left alone.
    const std::string live = digest + "." + std::to_string(getpid()) + ".download";
    write_file(dir_ / "cache" / live, "in use");
    Outcome r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / "cache" / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / "cache" / live));

    // A seal temporary that a killed run left beside a sealed release.
    write_file(dir_ / "staging" / (".verified-seal:" + pid + ".tmp"), "{");
    r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(apply(m2).exit_code, 0);
}

// The running curl processes whose command line holds a text. The program
// is told by its executable: a child of the updater that has not executed
// curl yet carries the updater's own command line, and its death signal is
// not armed before it has.
std::vector<pid_t> curls_with(const std::string& text) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec).filename() != "curl") continue;
        std::string cmdline = read_file(e.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(text) != std::string::npos && process_runs(std::stoi(name)))
            out.push_back(std::stoi(name));
    }
    return out;
}

TEST_F(StageApply, ACurlOfAKilledStageEndsWithIt) {
    const fs::path m2 = two_releases();
    const std::string hold = url("hold");
    const Started s = start_updater(stage_args(m2, hold), env_);
    // The curl that waits for the held answer.
    pid_t curl = -1;
    const bool asked = ts::wait_until(
        [&] {
            for (const pid_t p : curls_with(hold)) curl = p;
            return curl > 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    if (!asked) kill(s.pid, SIGKILL);
    ASSERT_TRUE(asked);
    // Stopped, it can neither finish nor give up on its own time limit; only
    // the end of the updater can end it.
    kill(curl, SIGSTOP);
    kill(s.pid, SIGKILL);
    const bool ended = ts::wait_until([&] { return !process_runs(curl); }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(10));
    // A curl left running holds the updater's standard error open.
    if (!ended) kill(curl, SIGKILL);
    EXPECT_TRUE(ended);
    (void)finish(s);
    write_file(dir_ / "release", "");
    const Outcome r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(StageApply, CurlReadsNoConfigurationOfTheUser) {
    const fs::path m2 = two_releases();
    // A configuration that would accept any certificate, and no trust in the
    // test server's own: the download must fail.
    write_file(dir_ / "home" / ".curlrc", "insecure\n");
    const std::string bundle = getenv("CURL_CA_BUNDLE");
    unsetenv("CURL_CA_BUNDLE");
    auto env = env_;
    env["HOME"] = (dir_ / "home").string();
    env["CURL_HOME"] = (dir_ / "home").string();
    const Outcome r = run_updater(stage_args(m2, base_url_), env);
    setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    EXPECT_EQ(r.err, "CHUNK_DOWNLOAD_FAILED\n");
}

TEST_F(StageApply, VerifyManifestDoesNotWaitOnAPipe) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    for (const auto& args :
         {std::vector<std::string>{"verify-manifest", (dir_ / "pipe").string(), m2.string() + ".sig"},
          std::vector<std::string>{"verify-manifest", m2.string(), (dir_ / "pipe").string()}}) {
        const Started s = start_updater(args, env_);
        const bool ended = ts::wait_until(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == s.pid;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(10));
        if (!ended) kill(s.pid, SIGKILL);
        const Outcome r = finish(s);
        EXPECT_TRUE(ended);
        EXPECT_EQ(r.err, args[1] == m2.string() ? "SIGNATURE_UNAVAILABLE\n" : "MANIFEST_UNAVAILABLE\n");
    }
}

}  // namespace
