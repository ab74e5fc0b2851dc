// Landlock, from the kernel's interface (Debian's header is older).
#pragma once

#include <sys/syscall.h>

#include <cstdint>

namespace orvik::platform::sandbox::launch {

// Filesystem access rights, one bit each; a right marked with an ABI exists only from that
// Landlock ABI on.
constexpr std::uint64_t LL_EXECUTE = 1ull << 0;
constexpr std::uint64_t LL_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t LL_READ_FILE = 1ull << 2;
constexpr std::uint64_t LL_READ_DIR = 1ull << 3;
constexpr std::uint64_t LL_REMOVE_DIR = 1ull << 4;
constexpr std::uint64_t LL_REMOVE_FILE = 1ull << 5;
constexpr std::uint64_t LL_MAKE_CHAR = 1ull << 6;
constexpr std::uint64_t LL_MAKE_DIR = 1ull << 7;
constexpr std::uint64_t LL_MAKE_REG = 1ull << 8;
constexpr std::uint64_t LL_MAKE_SOCK = 1ull << 9;
constexpr std::uint64_t LL_MAKE_FIFO = 1ull << 10;
constexpr std::uint64_t LL_MAKE_BLOCK = 1ull << 11;
constexpr std::uint64_t LL_MAKE_SYM = 1ull << 12;
constexpr std::uint64_t LL_REFER = 1ull << 13;               // ABI 2
constexpr std::uint64_t LL_TRUNCATE = 1ull << 14;            // ABI 3
constexpr std::uint64_t LL_IOCTL_DEV = 1ull << 15;           // ABI 5
// Scope bits are a set of their own, for the ruleset's scoped field, so they reuse bits 0 and 1.
constexpr std::uint64_t LL_SCOPE_ABSTRACT_UNIX = 1ull << 0;  // ABI 6
constexpr std::uint64_t LL_SCOPE_SIGNAL = 1ull << 1;         // ABI 6
constexpr std::uint32_t LL_CREATE_RULESET_VERSION = 1u << 0;
constexpr int LL_RULE_PATH_BENEATH = 1;

struct LlRulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
// Packed so that parent_fd follows allowed_access with no padding, twelve bytes in all, the layout
// the kernel reads for a path-beneath rule.
struct __attribute__((packed)) LlPathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// Rights for a rule on a single file: none of the directory-only rights such as reading, making or
// removing entries.
constexpr std::uint64_t FILE_RIGHTS = LL_EXECUTE | LL_WRITE_FILE | LL_READ_FILE | LL_TRUNCATE | LL_IOCTL_DEV;
constexpr std::uint64_t READ_RIGHTS = LL_EXECUTE | LL_READ_FILE | LL_READ_DIR;
// Neither set grants LL_MAKE_CHAR or LL_MAKE_BLOCK, which handled_fs always handles, so device
// nodes cannot be made even beneath a writable path.
constexpr std::uint64_t WRITE_RIGHTS = READ_RIGHTS | LL_WRITE_FILE | LL_REMOVE_DIR | LL_REMOVE_FILE |
                                       LL_MAKE_DIR | LL_MAKE_REG | LL_MAKE_SOCK | LL_MAKE_FIFO | LL_MAKE_SYM |
                                       LL_REFER | LL_TRUNCATE;

// Handled rights are denied unless a rule grants them, and a newer bit is added only from the ABI
// that knows it: abi 4 gets bits 0 to 14, as abi 3 does.
inline std::uint64_t handled_fs(int abi) {
    std::uint64_t r = LL_EXECUTE | LL_WRITE_FILE | LL_READ_FILE | LL_READ_DIR | LL_REMOVE_DIR |
                      LL_REMOVE_FILE | LL_MAKE_CHAR | LL_MAKE_DIR | LL_MAKE_REG | LL_MAKE_SOCK |
                      LL_MAKE_FIFO | LL_MAKE_BLOCK | LL_MAKE_SYM;
    if (abi >= 2) r |= LL_REFER;
    if (abi >= 3) r |= LL_TRUNCATE;
    if (abi >= 5) r |= LL_IOCTL_DEV;
    return r;
}

}  // namespace orvik::platform::sandbox::launch
