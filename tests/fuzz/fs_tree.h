// A small workspace made once per fuzz process, for the targets that call the
// library's exports on real files.
#pragma once

#include "fuzz_check.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvik::fuzz {

// The file is created or truncated; any failure to open, write or close stops the run through
// FUZZ_CHECK, and empty bytes leave an empty file.
inline void write_file(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

// The canonical root of the tree.
inline const std::string& fs_tree() {
    // The lambda runs once per process, on the first call; later calls return the same string.
    static const std::string root = [] {
        const std::string dir = scratch_dir("tree");
        // realpath with a null buffer returns memory from malloc, hence std::free after the copy.
        char* real = ::realpath(dir.c_str(), nullptr);
        FUZZ_CHECK(real != nullptr);
        std::string r(real);
        std::free(real);
        // Each mkdir must succeed, which holds because the scratch folder is fresh; "/src" comes
        // before "/src/deep".
        for (const char* d : {"/src", "/docs", "/build", "/src/deep"})
            FUZZ_CHECK(::mkdir((r + d).c_str(), 0755) == 0);
        write_file(r + "/.gitignore", "build/\n*.log\n!keep.log\n");
        write_file(r + "/.orvikignore", "docs/private*\n");
        write_file(r + "/README.md", "# Title\n\nSome prose about the tool. It has two lines.\n");
        write_file(r + "/src/main.cpp", "int main() {\n    return 0;\n}\n");
        // Mixed line ends, one CRLF and the rest LF, in a single file.
        write_file(r + "/src/deep/util.h", "#pragma once\nint util(int x);\r\nint other();\n");
        write_file(r + "/docs/guide.txt", "Hello world\nhello again\n");
        write_file(r + "/docs/private-notes.txt", "secret\n");
        // The literal is split so that the hex escape stops after its two digits, and the length 7
        // is passed because the bytes hold NULs.
        write_file(r + "/build/out.o", std::string_view("\x7f"
                                                        "ELF\0\0\1",
                                                        7));
        write_file(r + "/keep.log", "kept\n");
        write_file(r + "/drop.log", "dropped\n");
        return r;
    }();
    return root;
}

}  // namespace orvik::fuzz
