// Profile names, the child's command line and its environment, checked on the
// values and, through the probe, on what the child really gets.
#include <grp.h>
#include <sys/wait.h>

#include <orvik/common/cmdline.h>
#include <orvik/common/utf.h>

#include "broker_sandbox_fixture.h"

namespace orvik::broker::testing {
namespace {

using BrokerSandboxLaunch = SandboxFixture;

// Splits a UTF-16 environment block into its entries: each entry ends with a NUL and the block
// ends with one more, so "A=1\0B=2\0\0" (9 units) gives "A=1" and "B=2". The loop stops at the
// empty entry at index 8, and 8 + 1 == 9 confirms that final NUL is the last unit. A block of just
// "\0" gives no entries.
std::vector<std::string> block_entries(const SecretWideBuffer& block) {
    std::vector<std::string> out;
    std::u16string_view v = block.view();
    EXPECT_GE(v.size(), 1u);
    EXPECT_EQ(v.back(), u'\0');
    std::size_t i = 0;
    while (i < v.size() && v[i] != u'\0') {
        const auto end = v.find(u'\0', i);
        out.push_back(orvik::utf::from_utf16_lossy(v.substr(i, end - i)));
        i = end + 1;
    }
    EXPECT_EQ(i + 1, v.size());
    return out;
}

// Names take the form "Orvik-<pid>-<n>", and two calls in a row must give n and n + 1;
// rfind(prefix, 0) == 0 tests that the name starts with the prefix.
TEST(BrokerSandboxValues, ProfileNamesCountUpPerProcess) {
    const std::string prefix = "Orvik-" + std::to_string(::getpid()) + "-";
    const std::string a = next_profile_name();
    const std::string b = next_profile_name();
    ASSERT_EQ(a.rfind(prefix, 0), 0u);
    ASSERT_EQ(b.rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

// Node's two preserve-symlinks flags go before the arguments only when the last path part is
// "node", in either case; "nodejs" and a path ending in "/" get none. Backslashes are doubled only
// before a quote, so the arguments `end\` and `two\\"q` become "end\\" and "two\\\\\"q", while `a
// b\c` stays as it is.
TEST(BrokerSandboxValues, CommandLineQuotesEveryItemAndAddsNodeOptions) {
    struct Case {
        std::string executable;
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"/opt/NODE",
         {"server.js", "--port=1"},
         R"("/opt/NODE" "--preserve-symlinks" "--preserve-symlinks-main" "server.js" "--port=1")"},
        {"/usr/bin/node", {}, R"("/usr/bin/node" "--preserve-symlinks" "--preserve-symlinks-main")"},
        {"/usr/bin/nodejs", {"x"}, R"("/usr/bin/nodejs" "x")"},
        {"/usr/bin/node/", {}, R"("/usr/bin/node/")"},
        {"/bin/tool",
         {"a b\\c", "say \"hi\"", "end\\", "", "two\\\\\"q"},
         R"("/bin/tool" "a b\c" "say \"hi\"" "end\\" "" "two\\\\\"q")"},
    };
    for (const auto& c : cases) {
        LaunchRequest r;
        r.executable = c.executable;
        r.arguments = c.arguments;
        const std::string line = build_command_line(r);
        EXPECT_EQ(line, c.line);
        // The child gets back exactly the items.
        auto words = orvik::cmdline::split_command_line(line);
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words.front(), c.executable);
        // Only the last arguments.size() words are compared, which skips the node flags that sit
        // between the executable and the arguments.
        EXPECT_EQ(std::vector<std::string>(words.end() - static_cast<long>(c.arguments.size()), words.end()),
                  c.arguments);
    }
}

// The first block below expects SystemRoot and windir of /usr from sandbox_system_root(), so the
// test process's own SystemRoot is removed first.
TEST(BrokerSandboxValues, EnvironmentBlockOrderAndOverrides) {
    ::unsetenv("SystemRoot");
    LaunchRequest r;
    r.executable = "/work/bin/tool";
    r.allowed_read_roots = {"/work"};
    SecretMap none;
    // PATH is the executable's folder followed by /usr/bin, LOCALAPPDATA is the container folder,
    // and TEMP and TMP are its Temp subfolder. The entries come out sorted in env_key_less order.
    auto env = build_sandbox_environment(r, none, sandbox_system_root(), "/store/AC");
    ASSERT_TRUE(env);
    EXPECT_EQ(block_entries(build_environment_block(*env)),
              (std::vector<std::string>{"LOCALAPPDATA=/store/AC", "PATH=/work/bin:/usr/bin", "SystemDrive=/",
                                        "SystemRoot=/usr", "TEMP=/store/AC/Temp", "TMP=/store/AC/Temp",
                                        "windir=/usr"}));

    // The caller's PATH replaces the default one, and Path is kept as a separate entry. The
    // secret's API_HOST wins over the plain value of the same name.
    r.environment = {{"PATH", "/mine"}, {"Path", "/other"}, {"API_HOST", "plain"}, {"a_lower", "1"}};
    SecretMap secrets;
    secrets.insert("API_HOST", SecretString(std::string_view("from-secret")));
    env = build_sandbox_environment(r, secrets, "/sys-root", "/store/AC");
    ASSERT_TRUE(env);
    const auto entries = block_entries(build_environment_block(*env));
    EXPECT_EQ(entries,
              (std::vector<std::string>{"API_HOST=from-secret", "a_lower=1", "LOCALAPPDATA=/store/AC",
                                        "PATH=/mine", "Path=/other", "SystemDrive=/", "SystemRoot=/sys-root",
                                        "TEMP=/store/AC/Temp", "TMP=/store/AC/Temp", "windir=/sys-root"}));

    // A bare name has no folder to put on PATH, so the environment is refused. The folder of
    // "/tool" is "/", and "/" itself has no folder.
    r.executable = "tool";
    EXPECT_EQ(code_of(build_sandbox_environment(r, none, "/usr", "/s")), EXECUTABLE_PATH_INVALID);
    EXPECT_EQ(executable_folder("/tool"), "/");
    EXPECT_FALSE(executable_folder("/"));
}

// Case folding makes "a" sort before "B". Because '_' (0x5F) sorts after 'Z' (0x5A), letters fold
// to upper case. The byte 0xC3 sorts after '_', so bytes are compared as unsigned values.
TEST(BrokerSandboxValues, EnvKeyOrderFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(env_key_less("a", "B"));
    EXPECT_TRUE(env_key_less("PATH", "PATHEXT"));
    EXPECT_FALSE(env_key_less("PATH", "Path"));
    EXPECT_FALSE(env_key_less("Path", "PATH"));
    EXPECT_TRUE(env_key_less("Z", "_"));  // '_' sorts after the capitals
    EXPECT_TRUE(env_key_less("_", "\xC3\xA9"));
}

// Both pipes are drained before the wait, so the child never blocks on a full pipe while the test
// is waiting for it.
TEST_F(BrokerSandboxLaunch, ChildGetsTheBlockAndStartsInItsFirstReadRoot) {
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    const auto container = platform::sandbox::get_app_container_folder_path(profile->sid.text);
    ASSERT_TRUE(container);
    auto job = create_sandbox_job(1ull << 30, 8);
    auto pipes = create_child_pipes();
    LaunchRequest request;
    request.executable = probe();
    request.arguments = {"env", "cwd", "write", *container + "/Temp/t", "write", *container + "/c"};
    request.allowed_read_roots = {read_root_.string()};
    request.environment = {{"GREETING", "hello"}};
    SecretMap secrets;
    secrets.insert("API_TOKEN", SecretString(std::string_view("s3cret")));
    auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
    ASSERT_TRUE(child) << child.error().text;
    std::string out, err;
    drain_child(*pipes, out, err);
    EXPECT_EQ(wait_for_child(*child, std::nullopt), WaitResult::Object0);
    EXPECT_NE(out.find("env API_TOKEN=s3cret\n"), std::string::npos) << out;
    EXPECT_NE(out.find("env GREETING=hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("env TEMP=" + *container + "/Temp\n"), std::string::npos) << out;
    // The probe lives in the read root, so its folder heads PATH, and the same root is the child's
    // working directory.
    EXPECT_NE(out.find("env PATH=" + read_root_.string() + ":/usr/bin\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd " + read_root_.string() + "\n"), std::string::npos) << out;
    // Its own folder and its Temp are writable.
    EXPECT_NE(out.find("write " + *container + "/Temp/t ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("write " + *container + "/c ok\n"), std::string::npos) << out;
    close_sandbox_job(*job);
    close_child_process(*child);
    close_child_pipes(*pipes);

    // The profile's folder is gone with the profile.
    teardown_sandbox_profile(*profile);
    // The container path's parent is the profile's folder, and teardown removes the whole of it.
    EXPECT_FALSE(fs::exists(fs::path(*container).parent_path()));
}

// The directory for the next number makes the second create fail. The third still succeeds, which
// shows the counter moved past the failed name.
TEST_F(BrokerSandboxLaunch, ExistingProfileOfTheSameNameIsRefused) {
    auto first = create_sandbox_profile();
    ASSERT_TRUE(first);
    const std::string prefix = "Orvik-" + std::to_string(::getpid()) + "-";
    const auto n = std::stoull(first->name.substr(prefix.size()));
    // A profile left by an earlier broker with this process id.
    const auto store = platform::sandbox::profile_store_dir();
    ASSERT_TRUE(store);
    fs::create_directories(fs::path(*store) / (prefix + std::to_string(n + 1)));
    EXPECT_EQ(code_of(create_sandbox_profile()), APPCONTAINER_CREATE_FAILED);
    auto third = create_sandbox_profile();
    EXPECT_TRUE(third);
    teardown_sandbox_profile(*first);
    teardown_sandbox_profile(*third);
}

TEST_F(BrokerSandboxLaunch, WithoutRootTheProfileCannotBeCreated) {
    // An account without a subordinate range has no id to give a profile.
    if (::geteuid() != 0) GTEST_SKIP() << "changing to the account without a range needs root";
    // The scratch directory is open to everyone (0777), so the child has somewhere usable for
    // LOCALAPPDATA once it has dropped to id 65534.
    const orvik::test_support::ScratchDir scratch("broker-sandbox-user-", 0777);
    const char* tmpl = scratch.text().c_str();
    // The child uses _exit so it runs none of the parent's exit handlers. It exits 2 if the drop
    // fails, and 0 only when creation fails with exactly APPCONTAINER_CREATE_FAILED.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LOCALAPPDATA", tmpl, 1);
        // Supplementary groups and the group id are dropped before the user id, because after
        // setresuid the process could no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        auto profile = create_sandbox_profile();
        ::_exit(!profile && profile.error() == APPCONTAINER_CREATE_FAILED ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orvik::broker::testing
