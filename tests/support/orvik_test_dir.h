// The one temporary folder of the test programs: made fresh below the
// system's temporary folder, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvik::test_support {

// Removes root and everything below it. Folders a test made unreadable are
// opened again first, or they could not be emptied.
inline void remove_tree(const std::filesystem::path& root) noexcept {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    for (auto it =
             stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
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

// `prefix` names the folder, for whoever looks at /tmp. Its path is
// canonical, as the programs report paths; `mode` opens it to others where a
// test runs something as another user.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix, mode_t mode = 0700) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = std::filesystem::canonical(tmpl);
        text_ = path_.string();
        if (mode != 0700) ::chmod(text_.c_str(), mode);
    }
    ~ScratchDir() { remove_tree(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& fs_path() const { return path_; }
    const std::string& text() const { return text_; }

private:
    std::filesystem::path path_;
    std::string text_;
};

}  // namespace orvik::test_support
