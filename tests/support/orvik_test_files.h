// Temporary folders, whole-file and whole-pipe reads for the test programs of several
// folders; each folder wraps these in the accessors its tests use.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "orvik/platform/file_ops.h"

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

// Everything a descriptor gives until its end (a pipe: until every writer
// closed it); what came before a read error, if one happens.
inline std::string read_to_end(int fd) {
    std::string out;
    (void)orvik::platform::fileio::read_up_to(fd, SIZE_MAX, out, 4096);
    return out;
}

}  // namespace orvik::test_support
