// A child in the sandbox, checked from inside with the probe: no network, no
// file outside its roots and the system folders, no write outside its write
// roots, the job's limits, and its own view of processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include "broker_sandbox_fixture.h"
#include "orvik_test_net.h"

namespace orvik::broker::testing {
namespace {

using BrokerSandboxConfinement = SandboxFixture;

// Matches a line by requiring a line feed right after the text.
bool has_line(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
}

TEST_F(BrokerSandboxConfinement, ChildReachesOnlyWhatWasGranted) {
    // A TCP server and a pathname socket outside the sandbox, both reachable
    // from here.
    const orvik::test_support::LoopbackListener server;
    // `port` is used below both as a probe argument and in the expected denial line.
    ASSERT_TRUE(server.ok());
    const std::string port = server.port();

    const std::string sock_path = (outside_ / "s.sock").string();
    const int unix_server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strncpy(u.sun_path, sock_path.c_str(), sizeof u.sun_path - 1);
    ASSERT_EQ(::bind(unix_server, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ::chmod(sock_path.c_str(), 0777);
    ASSERT_EQ(::listen(unix_server, 4), 0);

    // The probe runs each command in turn and prints one result line for each, which the checks
    // below look for.
    const auto run = run_probe({"id",
                                "cwd",
                                "pids",
                                "tcp",
                                port,
                                "unix",
                                sock_path,
                                "read",
                                (read_root_ / "inside.txt").string(),
                                "read",
                                (outside_ / "secret.txt").string(),
                                "read",
                                "/etc/hostname",
                                "read",
                                "/var/lib/dpkg/status",
                                "list",
                                base_.string(),
                                "write",
                                (read_root_ / "new.txt").string(),
                                "write",
                                (write_root_ / "new.txt").string(),
                                "write",
                                "/tmp/broker-sandbox-escape.txt",
                                "write",
                                "/dev/null"},
                               {read_root_.string()}, {write_root_.string()});
    ::close(unix_server);
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    const auto& out = run.out;
    if (std::getenv("SHOW_PROBE")) std::printf("%s", out.c_str());
    // The child runs as the profile's uid and gid, which `run_probe` copied into `run.sid`.
    EXPECT_TRUE(has_line(out, "id " + std::to_string(run.sid.uid) + " " + std::to_string(run.sid.gid)))
        << out;
    EXPECT_TRUE(has_line(out, "cwd " + read_root_.string())) << out;
    // Only two processes are visible inside: the job's init and the probe.
    EXPECT_TRUE(has_line(out, "pids 2")) << out;  // the job's init and the probe
    EXPECT_NE(out.find("tcp " + port + " denied"), std::string::npos) << out;
    EXPECT_NE(out.find("unix " + sock_path + " denied"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "read " + (read_root_ / "inside.txt").string() + " ok")) << out;
    EXPECT_NE(out.find("read " + (outside_ / "secret.txt").string() + " denied"), std::string::npos) << out;
    // /etc/hostname lies outside every granted root but is readable as a system file.
    EXPECT_TRUE(has_line(out, "read /etc/hostname ok")) << out;
    // World-readable and outside every root: not there at all.
    EXPECT_NE(out.find("read /var/lib/dpkg/status denied No such file or directory"), std::string::npos)
        << out;
    EXPECT_NE(out.find("list " + base_.string() + " denied"), std::string::npos) << out;
    EXPECT_NE(out.find("write " + (read_root_ / "new.txt").string() + " denied"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "write " + (write_root_ / "new.txt").string() + " ok")) << out;
    EXPECT_NE(out.find("write /tmp/broker-sandbox-escape.txt denied"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "write /dev/null ok")) << out;
    // The denial is checked on the host too: no file was created there.
    EXPECT_FALSE(fs::exists("/tmp/broker-sandbox-escape.txt"));

    // The file the sandbox wrote belongs to the root's owner again.
    struct stat st;
    ASSERT_EQ(::stat((write_root_ / "new.txt").c_str(), &st), 0);
    // `run_probe` has torn down the profile by now, and the file the sandbox wrote belongs to the
    // test's uid again.
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(BrokerSandboxConfinement, WhatTheSandboxMadeIsGivenBackWithoutFollowingLinks) {
    // The sandbox leaves a folder, a file in it and a link to a file outside.
    write_file(read_root_ / "script.sh",
               "#!/bin/sh\nmkdir \"$1/dir\" && echo x > \"$1/dir/f\" && ln -s " +
                   (outside_ / "secret.txt").string() + " \"$1/link\"\n",
               0755);
    // Builds the sandbox step by step instead of through `run_probe`, so the profile can be
    // checked before and after teardown.
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    ASSERT_TRUE(grant_root_access(*profile, write_root_.string(), true));
    // Memory limit 1ull << 30 = 1073741824 bytes (1 GiB), with at most 16 processes.
    auto job = create_sandbox_job(1ull << 30, 16);
    auto pipes = create_child_pipes();
    LaunchRequest request;
    request.executable = "/usr/bin/sh";
    request.arguments = {(read_root_ / "script.sh").string(), write_root_.string()};
    request.allowed_read_roots = {read_root_.string()};
    SecretMap secrets;
    auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
    ASSERT_TRUE(child) << child.error().text;
    // A null timeout waits until the child ends.
    EXPECT_EQ(wait_for_child(*child, std::nullopt), WaitResult::Object0);
    EXPECT_EQ(child_exit_code(*child), 0u);
    close_sandbox_job(*job);
    close_child_process(*child);
    close_child_pipes(*pipes);
    struct stat st;
    ASSERT_EQ(::lstat((write_root_ / "link").c_str(), &st), 0);
    // Before teardown, the link is still owned by the sandbox's uid.
    EXPECT_EQ(st.st_uid, profile->sid.uid);
    // The uid is saved because `teardown_sandbox_profile` comes next and the checks after it still
    // need the uid.
    const auto uid = profile->sid.uid;
    teardown_sandbox_profile(*profile);
    // After teardown, every item the sandbox made is owned by the test's uid and has no ACL entry
    // for the sandbox uid (-1).
    for (const auto& p : {write_root_ / "dir", write_root_ / "dir" / "f", write_root_ / "link"}) {
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, ::getuid()) << p;
        EXPECT_EQ(platform::sandbox::acl_entry_permissions(p.string(), uid), -1) << p;
    }
    // The link's target was not touched.
    ASSERT_EQ(::stat((outside_ / "secret.txt").c_str(), &st), 0);
    // lstat was used above, so the link was handed back without going through it; its target has
    // no ACL entry for the sandbox uid.
    EXPECT_EQ(platform::sandbox::acl_entry_permissions((outside_ / "secret.txt").string(), uid), -1);
}

// Segments of the host's IPC namespace that belong to an id.
int host_segments_of(std::uint32_t uid) {
    // Each line after the header describes one segment; the eighth field is the one compared with
    // the uid.
    std::istringstream in(read_file("/proc/sysvipc/shm"));
    std::string line;
    std::getline(in, line);  // the header
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string v[8];
        for (auto& f : v) fields >> f;
        if (v[7] == std::to_string(uid)) ++n;
    }
    return n;
}

TEST_F(BrokerSandboxConfinement, HostKeysAndIpcObjectsStayOutside) {
    // A session keyring of this test's own, holding a key the sandbox must
    // not see; and a shared-memory segment and a queued message of the host.
    ASSERT_GE(::syscall(SYS_keyctl, 1 /* JOIN_SESSION_KEYRING */, "orvik-sandbox-test"), 0);
    const std::string key_name = "orvik-host-key-" + std::to_string(::getpid());
    ASSERT_GE(::syscall(SYS_add_key, "user", key_name.c_str(), "hunter2", 7, -3 /* session */), 0);
    // Combines the low 16 bits of the pid with a fixed base, and IPC_EXCL makes creation fail
    // rather than reuse a key that already exists.
    const key_t ipc_key = static_cast<key_t>(0x4f520000 + (::getpid() & 0xffff));
    const int shm = ::shmget(ipc_key, 4096, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(shm, 0);
    const int queue = ::msgget(ipc_key, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(queue, 0);
    struct {
        long type = 1;
        char text[8] = "hello";
    } message;
    ASSERT_EQ(::msgsnd(queue, &message, sizeof message.text, 0), 0);

    const std::string k = std::to_string(ipc_key);
    // The probe looks for the key by name, tries to add keys, opens the host's segment and queue
    // by key, and makes a 64-byte segment of its own.
    const auto run = run_probe({"keys", key_name, "call", "add_key_session", "call", "add_key_user", "shm", k,
                                "msg", k, "shmnew", "64"},
                               {read_root_.string()}, {write_root_.string()});
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    const auto& out = run.out;
    EXPECT_TRUE(has_line(out, "keys " + key_name + " hidden")) << out;
    EXPECT_TRUE(has_line(out, "call add_key_session denied Operation not permitted")) << out;
    EXPECT_TRUE(has_line(out, "call add_key_user denied Operation not permitted")) << out;
    EXPECT_TRUE(has_line(out, "shm " + k + " denied No such file or directory")) << out;
    EXPECT_TRUE(has_line(out, "msg " + k + " denied No such file or directory")) << out;
    // Its own segment ends with its namespace.
    EXPECT_TRUE(has_line(out, "shmnew 64 ok")) << out;
    // No segment owned by the sandbox uid is left on the host: the probe's segment went away with
    // its IPC namespace.
    EXPECT_EQ(host_segments_of(run.sid.uid), 0);

    // Receiving the full message shows the probe neither read nor removed it; the queue and
    // segment are then removed.
    EXPECT_EQ(::msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT),
              static_cast<ssize_t>(sizeof message.text));
    ::msgctl(queue, IPC_RMID, nullptr);
    ::shmctl(shm, IPC_RMID, nullptr);
}

TEST_F(BrokerSandboxConfinement, RiskyKernelCallsAreRefusedWithEperm) {
    const char* calls[] = {"keyctl",   "unshare_user", "unshare_net",     "clone_user",
                           "io_uring", "bpf",          "perf_event_open", "userfaultfd",
                           "mount",    "kexec_load",   "init_module",     "setns"};
    std::vector<std::string> args;
    // Each name becomes a "call" command, so the probe attempts each kernel call in turn.
    for (const char* c : calls) args.insert(args.end(), {"call", c});
    // Ordinary process starts still work: fork through the C library.
    args.insert(args.end(), {"spawn", "3"});
    const auto run = run_probe(args);
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    for (const char* c : calls)
        EXPECT_TRUE(has_line(run.out, std::string("call ") + c + " denied Operation not permitted"))
            << run.out;
    // The probe reports starting all 3 child processes, so the refused calls did not block
    // ordinary process creation.
    EXPECT_TRUE(has_line(run.out, "spawn 3 started 3")) << run.out;
}

}  // namespace
}  // namespace orvik::broker::testing
