// The mounts of this process's mount namespace, as /proc/self/mountinfo lists
// them, and which of them hold kernel interfaces rather than files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform::sandbox {

struct MountEntry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string point;  // where it is mounted, unescaped
    std::string type;   // the file system's type
};

std::vector<MountEntry> read_mount_table();

// proc, sysfs, devtmpfs, cgroup and the like: their entries are kernel
// objects, not files that a folder grant is for.
bool is_pseudo_file_system(std::string_view type);

// Whether the mount that holds the path, or any mount it lies within, is a
// pseudo file system (a tmpfs mounted inside /sys is still inside /sys). An
// unreadable path or mount table gives nullopt.
std::optional<bool> on_pseudo_file_system(const std::string& path);

}  // namespace orvik::platform::sandbox
