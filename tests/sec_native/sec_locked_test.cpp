/*
 * Tests a locked-memory allocator in a shared library that is loaded at run time through dlopen.
 * The allocator takes a size and an optional flag that reports whether its pages were locked. The
 * release function takes the pointer together with its exact size. Most tests share the one
 * Library that lib() opens; the wipe test opens a separate probe build that exposes a release
 * hook. locked_kb_at reads /proc/self/smaps to see how much of a buffer's mapping the kernel holds
 * locked. The limit test runs in a forked child, so its capability and rlimit changes stay there.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using AllocFn = void* (*)(std::uint64_t, std::uint8_t*);
using FreeFn = std::int32_t (*)(void*, std::uint64_t);
using HookFn = void (*)(const unsigned char*, std::uint64_t);
using SetHookFn = void (*)(HookFn);

// Resolves symbols eagerly and keeps them local to this handle; a failed dlopen throws with the
// loader's message, and the destructor closes the handle.
struct Library {
    explicit Library(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        alloc = reinterpret_cast<AllocFn>(dlsym(handle, "orvik_sec_alloc_locked"));
        free = reinterpret_cast<FreeFn>(dlsym(handle, "orvik_sec_free_locked"));
    }
    ~Library() { dlclose(handle); }
    void* handle;
    AllocFn alloc;
    FreeFn free;
};

// A function-local static, so the library is opened on first use and closed at process exit.
Library& lib() {
    static Library l(ORVIK_SEC_NATIVE_PATH);
    return l;
}

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// "Locked:" of the memory mapping that holds addr, in kB; -1 when not found.
long locked_kb_at(const void* addr) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    bool inside = false;
    // Each mapping's header line decides whether the field lines after it belong to the mapping
    // that contains addr.
    while (std::getline(smaps, line)) {
        std::uintptr_t lo, hi;
        // Header lines start with "lo-hi " in hex; the early-dash check keeps other lines from
        // being taken as headers.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < 17) {
            inside = a >= lo && a < hi;
            continue;
        }
        // substr(7) drops "Locked:"; stol skips the leading spaces and stops at " kB".
        if (inside && line.rfind("Locked:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

TEST(SecLocked, SizeLimits) {
    struct Case {
        std::uint64_t size;
        bool valid;
    };
    // Only sizes 1 through 1048576 are accepted: zero, one past 1 MiB and UINT64_MAX are refused.
    const Case cases[] = {{0, false},      {1, true},        {4096, true},
                          {1048576, true}, {1048577, false}, {UINT64_MAX, false}};
    for (const auto& c : cases) {
        // The flag starts at 7 so the test can see that the allocator writes it on refusal too.
        std::uint8_t locked = 7;
        void* p = lib().alloc(c.size, &locked);
        EXPECT_EQ(p != nullptr, c.valid) << c.size;
        if (!c.valid) {
            EXPECT_EQ(locked, 0) << c.size;
            continue;
        }
        EXPECT_TRUE(locked == 0 || locked == 1);
        if (geteuid() == 0) { EXPECT_EQ(locked, 1) << "root may always lock"; }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        EXPECT_TRUE(all_zero(p, c.size));
        std::memset(p, 0x5A, c.size);  // the whole range is writable
        EXPECT_EQ(lib().free(p, c.size), 0);
    }
    // A null flag pointer must also be accepted.
    void* p = lib().alloc(32, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lib().free(p, 32), 0);
}

TEST(SecLocked, ReleaseChecksTheSize) {
    // Releasing null succeeds whatever size is passed.
    EXPECT_EQ(lib().free(nullptr, 0), 0);
    EXPECT_EQ(lib().free(nullptr, 99), 0);
    void* p = lib().alloc(100, nullptr);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x33, 100);
    // A size one too large or one too small is refused with -1.
    EXPECT_EQ(lib().free(p, 101), -1);
    EXPECT_EQ(lib().free(p, 99), -1);
    // Nothing was wiped or released by the refused calls.
    const std::vector<unsigned char> expected(100, 0x33);
    EXPECT_EQ(std::memcmp(p, expected.data(), 100), 0);
    EXPECT_EQ(lib().free(p, 100), 0);
}

std::vector<unsigned char> g_seen;
// The hook receives the bytes just before they are released; copying them lets the test inspect
// them afterwards.
void record_release(const unsigned char* data, std::uint64_t size) { g_seen.assign(data, data + size); }

TEST(SecLocked, DataIsWipedBeforeRelease) {
    Library probe(ORVIK_SEC_NATIVE_PROBE_PATH);
    auto set_hook = reinterpret_cast<SetHookFn>(dlsym(probe.handle, "orvik_sec_test_set_release_hook"));
    ASSERT_NE(set_hook, nullptr);
    set_hook(&record_release);
    for (std::uint64_t size : {1ull, 777ull, 1048576ull}) {
        void* p = probe.alloc(size, nullptr);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAA, size);
        g_seen.clear();
        ASSERT_EQ(probe.free(p, size), 0);
        ASSERT_EQ(g_seen.size(), size);
        EXPECT_TRUE(all_zero(g_seen.data(), g_seen.size())) << size;
    }
    // Clearing the hook keeps later releases from writing into g_seen.
    set_hook(nullptr);
}

TEST(SecLocked, ReleasingOneBufferLeavesItsNeighbourLocked) {
    std::uint8_t la = 0, lb = 0;
    void* a = lib().alloc(16, &la);
    void* b = lib().alloc(16, &lb);
    ASSERT_TRUE(a && b);
    if (!la || !lb) GTEST_SKIP() << "the system refused to lock memory";
    const long page = sysconf(_SC_PAGESIZE);
    // The two buffers must sit on different pages; otherwise unlocking a's page on release would
    // also unlock b.
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(a) / page, reinterpret_cast<std::uintptr_t>(b) / page);
    EXPECT_GT(locked_kb_at(b), 0);
    EXPECT_EQ(lib().free(a, 16), 0);
    EXPECT_GT(locked_kb_at(b), 0);
    EXPECT_EQ(lib().free(b, 16), 0);
}

// Without the capability that bypasses it, a memory-lock limit of zero makes
// every lock fail; the buffer is still handed out, marked unlocked.
int lock_refused_child() {
    // In the v3 layout the capability sets are two 32-bit words, so CAP_IPC_LOCK is bit
    // CAP_IPC_LOCK % 32 of word CAP_IPC_LOCK / 32. Each failing step returns its own code, from 10
    // to 16.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return 10;
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) return 11;
    rlimit lim{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) return 12;
    std::uint8_t locked = 9;
    void* p = lib().alloc(64, &locked);
    if (p == nullptr) return 13;
    if (locked != 0) return 14;
    if (!all_zero(p, 64)) return 15;
    std::memset(p, 1, 64);
    if (lib().free(p, 64) != 0) return 16;
    return 0;
}

TEST(SecLocked, RefusedLockGivesAnUnlockedBuffer) {
    // Runs in a death-test child so the dropped capability and the zero limit never reach the test
    // process; _exit skips destructors there.
    EXPECT_EXIT(_exit(lock_refused_child()), testing::ExitedWithCode(0), "");
}

TEST(SecLocked, ExportsOnlyItsTwoFunctions) {
    std::string cmd = "nm -D --defined-only ";
    cmd += ORVIK_SEC_NATIVE_PATH;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> text_symbols;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) {
        std::istringstream in(buf);
        std::string addr, type, name;
        in >> addr >> type >> name;
        // nm marks strong text symbols T and weak ones W; the exact list, in nm's order, must be
        // the two entry points.
        if (type == "T" || type == "W") text_symbols.push_back(name);
    }
    pclose(f);
    EXPECT_EQ(text_symbols, (std::vector<std::string>{"orvik_sec_alloc_locked", "orvik_sec_free_locked"}));
}

}  // namespace
