// Temporary trees for the fs tests: the folder itself, and writing files
// into it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include "orvik_test_dir.h"

namespace fs_tree {

using orvik::test_support::ScratchDir;

// Writes the file, replacing one there and making its folders; false when the
// bytes could not all be written.
inline bool write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(f);
}

}  // namespace fs_tree
