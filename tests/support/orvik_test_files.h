// Temporary folders, whole-file and whole-pipe reads for the test programs of several
// folders; each folder wraps these in the accessors its tests use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvik/platform/file_ops.h"
#include "orvik_test_dir.h"

namespace orvik::test_support {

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
