#include "orvik/platform/child_setup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <vector>

namespace child = orvik::platform::child;

namespace {

// Runs `body` in a forked child that writes its findings, as numbers, to the
// descriptor it is given; returns them once the child has ended normally.
template <class Body>
std::vector<std::int64_t> in_child(Body body) {
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        body(report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    std::vector<std::int64_t> out;
    std::int64_t v;
    while (::read(report[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) out.push_back(v);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

void put(int fd, std::int64_t v) { (void)!::write(fd, &v, sizeof v); }

std::int64_t inode_of(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : -1;
}

}  // namespace

// Sources among the targets, swapped, repeated and high up all land where
// they belong, and nothing but the targets and the one kept survives.
TEST(ChildSetup, PlacesDescriptorsWhateverTheirOrder) {
    // Three pipes of distinct inodes, as the child's 0, 1 and a high number.
    std::array<std::array<int, 2>, 3> pipes{};
    for (auto& p : pipes) ASSERT_EQ(::pipe(p.data()), 0);
    std::array<std::int64_t, 3> ino{};
    for (int i = 0; i < 3; ++i) ino[i] = inode_of(pipes[i][0]);

    struct Case {
        const char* name;
        std::array<int, 3> sources;      // 0, 1: the first two pipes; 40: the third; -1: leave
        std::array<int, 3> expect_pipe;  // which pipe each target holds afterwards
    };
    const Case cases[] = {
        {"swap", {1, 0, 40}, {1, 0, 2}},
        {"rotate", {40, 0, 1}, {2, 0, 1}},
        {"repeated", {1, 1, 1}, {1, 1, 1}},
        {"left alone", {-1, 40, -1}, {0, 2, 2}},  // 2 was the third pipe before
    };
    for (const Case& c : cases) {
        const auto got = in_child([&](int report) {
            // The report pipe must not be one of the numbers the case uses.
            const int out = ::fcntl(report, F_DUPFD, 50);
            ::dup2(pipes[0][0], 0);
            ::dup2(pipes[1][0], 1);
            ::dup2(pipes[2][0], 2);
            ::dup2(pipes[2][0], 40);
            if (!child::place_descriptors(c.sources.data(), 3)) ::_exit(3);
            child::close_from(3, out);
            for (int fd = 0; fd < 3; ++fd) {
                put(out, inode_of(fd));
                put(out, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            std::int64_t others = 0;
            for (int fd = 3; fd < 256; ++fd)
                if (fd != out && ::fcntl(fd, F_GETFD) >= 0) ++others;
            put(out, others);
        });
        ASSERT_EQ(got.size(), 7u) << c.name;
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(got[2 * fd], ino[c.expect_pipe[fd]]) << c.name << " fd " << fd;
            EXPECT_EQ(got[2 * fd + 1], 0) << c.name << " fd " << fd << " is close-on-exec";
        }
        EXPECT_EQ(got[6], 0) << c.name << ": descriptors left open";
    }
    for (auto& p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
}

TEST(ChildSetup, CloseFromWithoutAKeeperClosesEverythingAbove) {
    const auto got = in_child([](int report) {
        const int out = ::fcntl(report, F_DUPFD, 3);  // the lowest free number above the streams
        ::dup2(out, 20);
        child::close_from(out + 1);
        put(out, ::fcntl(20, F_GETFD) >= 0);
        put(out, ::fcntl(out, F_GETFD) >= 0);
    });
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1}));
}

TEST(ChildSetup, ResetSignalsRestoresDefaultsAndUnblocks) {
    const auto got = in_child([](int report) {
        ::signal(SIGUSR1, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigaddset(&blocked, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        child::reset_signals();
        for (int sig : {SIGUSR1, SIGPIPE}) {
            struct sigaction sa {};
            ::sigaction(sig, nullptr, &sa);
            put(report, sa.sa_handler == SIG_DFL);
        }
        sigset_t now;
        ::sigprocmask(SIG_SETMASK, nullptr, &now);
        put(report, sigismember(&now, SIGUSR2) || sigismember(&now, SIGTERM));
    });
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 1, 0}));
}
