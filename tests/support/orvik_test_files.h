// Temporary folders and whole-file reads for the test programs of several
// folders; each folder wraps these in the accessors its tests use.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace orvik::test_support {

// A fresh folder below the system's temporary folder, removed with its
// content afterwards. `prefix` names it, for whoever looks at /tmp.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        text_ = tmpl;
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& fs_path() const { return path_; }
    const std::string& text() const { return text_; }

private:
    std::filesystem::path path_;
    std::string text_;
};

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace orvik::test_support
