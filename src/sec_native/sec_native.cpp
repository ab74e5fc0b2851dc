#include "orvik_sec_native.h"

#include "orvik/common/wipe.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstddef>
#include <cstring>

#define ORVIK_SEC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint64_t MAX_LOCKED_BYTES = 1048576;
constexpr std::uint64_t LOCKED_HEADER_BYTES = 24;

struct LockedBlockHeader {
    std::uint64_t total_size;  // data_size + LOCKED_HEADER_BYTES
    std::uint64_t data_size;
    std::uint8_t locked;
};
static_assert(sizeof(LockedBlockHeader) <= LOCKED_HEADER_BYTES);

// Locking works on whole pages, so every block gets pages of its own: locking
// or unlocking one buffer then never touches another buffer's page.
std::size_t mapped_size(std::uint64_t total_size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (static_cast<std::size_t>(total_size) + page - 1) / page * page;
}

// Straight to the kernel: sanitizer runtimes replace the libc wrappers with no-ops.
bool lock_pages(void* p, std::uint64_t n) {
    return ::syscall(SYS_mlock, p, static_cast<std::size_t>(n)) == 0;
}
void unlock_pages(void* p, std::uint64_t n) { (void)::syscall(SYS_munlock, p, static_cast<std::size_t>(n)); }

LockedBlockHeader* header_of(void* data) {
    return reinterpret_cast<LockedBlockHeader*>(static_cast<unsigned char*>(data) - LOCKED_HEADER_BYTES);
}

}  // namespace

#ifdef ORVIK_SEC_TEST_HOOK
// Test builds only: sees the data bytes right after the wipe, before they go back.
using ReleaseHook = void (*)(const unsigned char* data, std::uint64_t size);
static ReleaseHook g_release_hook = nullptr;
ORVIK_SEC_EXPORT void orvik_sec_test_set_release_hook(ReleaseHook hook) { g_release_hook = hook; }
#endif

ORVIK_SEC_EXPORT void* orvik_sec_alloc_locked(uint64_t size, uint8_t* locked_out) {
    if (locked_out != nullptr) *locked_out = 0;
    if (size == 0 || size > MAX_LOCKED_BYTES) return nullptr;
    const std::uint64_t total = size + LOCKED_HEADER_BYTES;
    // Anonymous pages come zero-filled and page-aligned.
    void* block =
        ::mmap(nullptr, mapped_size(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    void* data = static_cast<unsigned char*>(block) + LOCKED_HEADER_BYTES;
    const bool locked = lock_pages(data, size);
    auto* header = static_cast<LockedBlockHeader*>(block);
    header->total_size = total;
    header->data_size = size;
    header->locked = locked ? 1 : 0;
    if (locked_out != nullptr) *locked_out = locked ? 1 : 0;
    return data;
}

ORVIK_SEC_EXPORT int32_t orvik_sec_free_locked(void* data, uint64_t size) {
    if (data == nullptr) return 0;
    LockedBlockHeader* header = header_of(data);
    if (header->data_size != size) return -1;
    const std::uint64_t total = header->total_size;
    const bool locked = header->locked != 0;
    orvik::secure_wipe(data, static_cast<std::size_t>(size));
#ifdef ORVIK_SEC_TEST_HOOK
    if (g_release_hook != nullptr) g_release_hook(static_cast<const unsigned char*>(data), size);
#endif
    if (locked) unlock_pages(data, size);
    ::munmap(header, mapped_size(total));
    return 0;
}
