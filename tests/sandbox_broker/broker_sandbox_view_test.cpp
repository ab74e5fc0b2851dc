// What the child of the built broker can see of the host, as root and as an
// ordinary user: only the system folders, its roots, its own folder, a /dev of
// harmless nodes and its own /proc. Host sockets, devices and paths outside
// do not exist for it, no root may lie on a pseudo file system, and only the
// socket families a tool server needs can be made.
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <set>

#include "broker_sandbox_accounts.h"

namespace {

using namespace broker_test;

// A listening pathname socket that anyone may connect to.
class OpenSocket {
public:
    // Any file left at the path is removed first, so bind does not fail on an old socket. The &&
    // chain stops at the first failed step, and ok_ then stays false. The chmod to 0777 comes
    // after bind because bind creates the file with a mode reduced by the umask.
    explicit OpenSocket(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = orvik::platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most sizeof sun_path - 1 bytes; the zeroed struct keeps the last byte a
        // terminator.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::chmod(path_.c_str(), 0777) == 0 && ::listen(fd_.get(), 16) == 0;
    }
    // The body unlinks the path while the descriptor is still open; fd_ is closed afterwards, when
    // the members are destroyed.
    ~OpenSocket() { ::unlink(path_.c_str()); }
    // Copies are deleted because the descriptor has one owner and each destructor unlinks the
    // path. With no move either, the test keeps these objects behind unique_ptr.
    OpenSocket(const OpenSocket&) = delete;
    OpenSocket& operator=(const OpenSocket&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    orvik::platform::UniqueFd fd_;
    bool ok_ = false;
};

// Looks the account up with the reentrant getpwnam_r and a 4096-byte stack buffer. Returns an
// empty string when the call fails (a buffer too small included) or no such name exists; the home
// socket path then starts at /.
std::string home_of(const char* name) {
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found) return {};
    return found->pw_dir;
}

// Builds the exact line the probe's say() prints for a failure, so has_line can match it whole.
// For example, ("stat", "/root", ENOENT) gives "stat /root denied " followed by strerror's text
// for ENOENT.
std::string denied(const std::string& what, const std::string& arg, int err) {
    return what + " " + arg + " denied " + std::strerror(err);
}

// Each test runs once per account in the instantiation's parameters, using the tree and account
// set up by BrokerSandboxAccount.
class BrokerSandboxView : public BrokerSandboxAccount {
protected:
    // The probe's output in the single-command mode.
    std::string probe(std::vector<std::string> args) {
        // Three layers must succeed: the broker's exit code, the parse of its output, and the
        // child's own exit code. The checks are non-fatal, so the child's output is still returned
        // and printed by later failing checks.
        const RunResult r = run(exec(tree_ / "read/probe", std::move(args)));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const Result x = parse(r.out);
        EXPECT_TRUE(x.ok) << r.out << r.err;
        EXPECT_EQ(x.exit_code, 0u) << x.out << x.err;
        return x.out;
    }
};

TEST_P(BrokerSandboxView, HostSocketsAndPathsOutsideTheGrantsDoNotExist) {
    make_tree(account_);
    // The pid keeps the /srv and home socket names apart from those of other runs.
    const std::string tag = std::to_string(::getpid());
    std::vector<std::unique_ptr<OpenSocket>> sockets;
    for (const std::string& path : {tree_ / "outside/open.sock", "/srv/orvik-view-" + tag + ".sock",
                                    home_of(name_) + "/.orvik-view-" + tag + ".sock"}) {
        sockets.push_back(std::make_unique<OpenSocket>(path));
        ASSERT_TRUE(sockets.back()->ok()) << path;
    }
    const std::string link = tree_ / "outside/link";
    // A relative link to a file in the same folder. readlink must then fail because the link
    // itself is absent, whatever its target.
    ASSERT_EQ(::symlink("secret.txt", link.c_str()), 0);
    const std::vector<std::string> missing = {tree_ / "outside/secret.txt",
                                              tree_ / "lad/Orvik",
                                              "/var/lib/dpkg/status",
                                              "/root",
                                              "/sys/kernel",
                                              "/srv"};

    std::vector<std::string> args;
    // The probe's main takes each operation name followed by one argument, so arguments go in
    // pairs.
    for (const auto& s : sockets) args.insert(args.end(), {"unix", s->path()});
    for (const auto& p : missing) args.insert(args.end(), {"stat", p});
    // The two stats that must succeed show that the ENOENT results come from the view, not from a
    // probe that cannot stat anything.
    args.insert(args.end(), {"readlink", link, "stat", tree_ / "read/inside.txt", "stat", "/etc/hostname"});
    const std::string out = probe(args);

    for (const auto& s : sockets) EXPECT_TRUE(has_line(out, denied("unix", s->path(), ENOENT))) << out;
    for (const auto& p : missing) EXPECT_TRUE(has_line(out, denied("stat", p, ENOENT))) << out;
    EXPECT_TRUE(has_line(out, denied("readlink", link, ENOENT))) << out;
    EXPECT_TRUE(has_line(out, "stat " + (tree_ / "read/inside.txt") + " ok")) << out;
    EXPECT_TRUE(has_line(out, "stat /etc/hostname ok")) << out;
}

TEST_P(BrokerSandboxView, SocketsFifosAndDevicesInsideTheRootsStayClosed) {
    make_tree(account_);
    // A folder of another owner inside the read root, with a socket and a FIFO
    // open to every id; and a closed socket of root's inside the write root.
    const std::string shared = tree_ / "read/shared";
    // The folder is created 0755 and then given to uid 0 and gid 0.
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    OpenSocket open_socket(shared + "/open.sock");
    OpenSocket closed_socket(tree_ / "read/write/closed.sock");
    ASSERT_TRUE(open_socket.ok() && closed_socket.ok());
    // The constructor left the socket at 0777; this narrows it to its owner before the probe runs.
    ASSERT_EQ(::chmod(closed_socket.path().c_str(), 0700), 0);
    const std::string fifo = shared + "/open.fifo";
    // mkfifo's mode is reduced by the umask, so the chmod that follows sets 0666 exactly. mknod is
    // handled the same way below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
    // A device node open to every id (the null device's numbers), where the
    // sandbox may write.
    const std::string device = tree_ / "read/write/null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
    // Its own socket in the write root still works, and stays its own.
    const std::string own = tree_ / "read/write/own.sock";

    // listen comes before unix on the same path. check_listen never closes its socket, so the
    // connect that follows finds a listener inside the same probe run.
    const std::string out = probe({"unix", open_socket.path(), "unix", closed_socket.path(), "fifo", fifo,
                                   "write", device, "listen", own, "unix", own});
    // These paths lie inside the roots, so they are visible. The expected error is EACCES, not the
    // ENOENT of the previous test.
    EXPECT_TRUE(has_line(out, denied("unix", open_socket.path(), EACCES))) << out;
    EXPECT_TRUE(has_line(out, denied("unix", closed_socket.path(), EACCES))) << out;
    EXPECT_TRUE(has_line(out, denied("fifo", fifo, EACCES))) << out;
    EXPECT_TRUE(has_line(out, denied("write", device, EACCES))) << out;
    EXPECT_TRUE(has_line(out, "listen " + own + " ok")) << out;
    EXPECT_TRUE(has_line(out, "unix " + own + " ok")) << out;
    // The host's own sockets are untouched.
    struct stat st;
    // lstat does not follow links, and the 07777 mask keeps the special bits too. The host socket
    // must still be a socket with mode 0777.
    ASSERT_EQ(::lstat(open_socket.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_P(BrokerSandboxView, DevHoldsOnlyHarmlessNodes) {
    make_tree(account_);
    // Root-only nodes of this machine, and the kinds an ordinary one has.
    std::vector<std::string> hidden;
    // Only nodes that exist on this host are checked. The ASSERT that follows makes sure at least
    // one is.
    for (const char* p :
         {"/dev/hwrng", "/dev/cpu_dma_latency", "/dev/tty1", "/dev/kmsg", "/dev/vda", "/dev/sda",
          "/dev/nvme0n1", "/dev/mem", "/dev/fuse", "/dev/loop0", "/dev/console"}) {
        struct stat st;
        if (::lstat(p, &st) == 0) hidden.push_back(p);
    }
    ASSERT_FALSE(hidden.empty());
    std::vector<std::string> args;
    for (const auto& p : hidden) args.insert(args.end(), {"stat", p, "read", p});
    args.insert(args.end(), {"read",      "/dev/urandom", "read",        "/dev/random",   "read",
                             "/dev/zero", "write",        "/dev/null",   "write",         "/dev/full",
                             "read",      "/dev/tty",     "stat",        "/dev/pts/ptmx", "stat",
                             "/dev/ptmx", "readlink",     "/dev/stdout", "stat",          "/dev/shm"});
    const std::string out = probe(args);

    for (const auto& p : hidden) {
        EXPECT_TRUE(has_line(out, denied("stat", p, ENOENT))) << out;
        EXPECT_TRUE(has_line(out, denied("read", p, ENOENT))) << out;
    }
    for (const char* p : {"/dev/urandom", "/dev/random", "/dev/zero"})
        EXPECT_TRUE(has_line(out, std::string("read ") + p + " ok")) << out;
    EXPECT_TRUE(has_line(out, "write /dev/null ok")) << out;
    // ENOSPC on write is the behaviour of the full device itself. A mere file of that name would
    // accept the byte.
    EXPECT_TRUE(has_line(out, denied("write", "/dev/full", ENOSPC))) << out;
    // No controlling terminal: the broker's is not the child's.
    EXPECT_TRUE(has_line(out, denied("read", "/dev/tty", ENXIO))) << out;
    EXPECT_TRUE(has_line(out, "stat /dev/pts/ptmx ok")) << out;
    EXPECT_TRUE(has_line(out, "stat /dev/ptmx ok")) << out;
    EXPECT_TRUE(has_line(out, "stat /dev/shm ok")) << out;
    EXPECT_TRUE(has_line(out, "readlink /dev/stdout ok")) << out;
}

TEST_P(BrokerSandboxView, MountTableListsOnlyTheChildsOwnView) {
    make_tree(account_);
    const std::string out = probe({"mounts"});
    // list_mounts prints this line even when mountinfo cannot be opened. The count check below
    // catches that case.
    ASSERT_TRUE(has_line(out, "mounts end")) << out;
    const std::set<std::string> system = {"/",    "/usr",  "/lib", "/lib64", "/lib32", "/libx32",
                                          "/bin", "/sbin", "/etc", "/opt",   "/proc",  "/dev"};
    std::istringstream lines(out);
    std::string line;
    int mounts = 0;
    while (std::getline(lines, line)) {
        // rfind(x, 0) == 0 is a prefix test. The probe prints the fifth field of mountinfo, the
        // mount point.
        if (line.rfind("mount ", 0) != 0) continue;
        ++mounts;
        const std::string point = line.substr(6);
        // Allowed mount points are the exact system paths, anything below /dev/, and paths
        // starting with the tree's read root or lying below its lad folder.
        const bool expected = system.count(point) != 0 || point.rfind("/dev/", 0) == 0 ||
                              point.rfind(tree_ / "read", 0) == 0 || point.rfind(tree_ / "lad/", 0) == 0;
        EXPECT_TRUE(expected) << point << "\n" << out;
    }
    EXPECT_GT(mounts, 3) << out;
    EXPECT_TRUE(has_line(out, "mount " + (tree_ / "read"))) << out;
    EXPECT_FALSE(has_line(out, "mount /sys")) << out;
}

TEST_P(BrokerSandboxView, OnlyTheSocketFamiliesOfAToolServer) {
    make_tree(account_);
    // A vsock port held on the host: the sandbox cannot even make the socket.
    orvik::platform::UniqueFd held(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::string port = "5000";
    if (held) {
        sockaddr_vm a{};
        a.svm_family = AF_VSOCK;
        a.svm_cid = VMADDR_CID_ANY;
        a.svm_port = VMADDR_PORT_ANY;
        socklen_t len = sizeof a;
        if (::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = std::to_string(a.svm_port);
    }
    const std::vector<int> refused = {AF_VSOCK, AF_PACKET, AF_BLUETOOTH, AF_CAN, AF_ALG, AF_KEY,
                                      AF_TIPC,  AF_XDP,    AF_APPLETALK, AF_RDS, 0,      63};
    // Socket families 1, 2 and 10 and netlink protocol 0 must be allowed.
    std::vector<std::string> args = {"vsock", port,     "socket", "1",       "socket",
                                     "2",     "socket", "10",     "netlink", "0"};
    for (int f : refused) args.insert(args.end(), {"socket", std::to_string(f)});
    for (const char* p : {"9" /* audit */, "15" /* uevents */, "4" /* sock_diag */})
        args.insert(args.end(), {"netlink", p});
    const std::string out = probe(args);

    EXPECT_TRUE(has_line(out, denied("vsock", port, EAFNOSUPPORT))) << out;
    for (const char* f : {"1", "2", "10"})
        EXPECT_TRUE(has_line(out, std::string("socket ") + f + " ok")) << out;
    EXPECT_TRUE(has_line(out, "netlink 0 ok")) << out;
    for (int f : refused)
        EXPECT_TRUE(has_line(out, denied("socket", std::to_string(f), EAFNOSUPPORT))) << out;
    // The netlink family itself is allowed, so refused protocols fail with EPERM rather than
    // EAFNOSUPPORT.
    for (const char* p : {"9", "15", "4"}) EXPECT_TRUE(has_line(out, denied("netlink", p, EPERM))) << out;
}

TEST_P(BrokerSandboxView, RootsOnPseudoFileSystemsAreRefused) {
    make_tree(account_);
    std::vector<std::string> refused = {"/dev", "/proc", "/proc/self", "/sys", "/dev/shm", "/dev/pts"};
    // These extra roots are tried only when the directory exists on the host.
    for (const char* p : {"/sys/fs/cgroup", "/sys/kernel/security", "/sys/fs/cgroup/unified"})
        if (fs::is_directory(p)) refused.push_back(p);
    for (const auto& root : refused) {
        // Each root is tried both as a read root only and as a read root that is also a write
        // root.
        for (bool writable : {false, true}) {
            // Had any request launched the probe, it would create this file. The check after the
            // loop shows that none did.
            Exec e = exec(tree_ / "read/probe", {"write", tree_ / "read/write/ran"});
            if (writable) {
                e.read_roots.push_back(root);
                e.write_roots.push_back(root);
            } else {
                e.read_roots.push_back(root);
            }
            const RunResult r = run(e);
            EXPECT_EQ(r.err, error_line("INVALID_REQUEST")) << root << r.out;
            EXPECT_EQ(r.exit_code, 1) << root;
        }
    }
    EXPECT_FALSE(fs::exists(tree_ / "read/write/ran"));
    // A refused request must leave no sandbox profile behind.
    EXPECT_TRUE(profiles_left().empty());
}

TEST_P(BrokerSandboxView, ToolServersRunInTheRelayMode) {
    make_tree(account_);
    const std::vector<ToolServerCase> cases = {
        {"server.js", "/usr/bin/node",
         "const os = require('os'); require('crypto').randomBytes(16);"
         " console.log('node', Object.keys(os.networkInterfaces()).join(','));",
         "node lo\n"},
        {"server.py", "/usr/bin/python3",
         "import socket, subprocess, tempfile\n"
         "with tempfile.TemporaryDirectory() as d:\n"
         "    s = socket.socket(socket.AF_UNIX); s.bind(d + '/s'); s.listen(1)\n"
         "print('python', subprocess.run(['/usr/bin/cat', 'inside.txt'], capture_output=True, "
         "text=True).stdout)\n",
         "python inside\n"},
        {"server.sh", "/bin/sh", "read line; printf 'sh %s %s\\n' \"$line\" \"$(cat inside.txt)\"\n",
         "sh hello inside\n"},
    };
    for (const auto& c : cases) {
        const auto script = install_script(c);
        // install_script yields nothing when the case cannot be installed; that case is skipped,
        // not failed.
        if (!script) continue;
        Launch l;
        l.executable = *script;
        l.read_roots = {tree_ / "read"};
        RunOptions o;
        o.args = broker_as(name_, "--stdio-broker-v2");
        // Standard input carries the launch JSON line, an empty framed message, and then
        // "hello\n", which the sh case reads as its line.
        o.input = l.json() + "\n" + frame("{}") + "hello\n";
        o.timeout = std::chrono::seconds(60);
        const RunResult r = run_program("/usr/sbin/runuser", o);
        EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
        // After the broker's ready line, only the server's own output may follow. In the node case
        // the sole network interface is lo.
        EXPECT_EQ(r.out, "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n" + c.expected) << c.name << "\n"
                                                                                         << r.err;
    }
}

// Any parameter other than "root" gets the name OrdinaryUser.
INSTANTIATE_TEST_SUITE_P(Accounts, BrokerSandboxView, ::testing::Values("root", USER_WITH_IDS),
                         [](const auto& p) {
                             return std::string(p.param) == "root" ? "Root" : "OrdinaryUser";
                         });

}  // namespace
