// Temporary trees for the fs tests: removing one with everything in it and
// writing files into it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace fs_tree {

// Removes root and everything below it. Folders a test made unreadable are
// opened again first, or they could not be emptied.
inline void remove_tree(const std::filesystem::path& root) noexcept {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        // Only folders that need it: a change of mode is itself an event a
        // watch test would see.
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
            ::chmod(it->path().c_str(), 0755);
        }
    }
    stdfs::remove_all(root, ec);
}

// Writes the file, replacing one there and making its folders; false when the
// bytes could not all be written.
inline bool write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(f);
}

}  // namespace fs_tree
