// What the fuzz targets share: a check that stops the run with a message, so
// that libFuzzer keeps the input that broke a property.
#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace orvik::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte (a way to carry several texts in one input).
inline std::vector<std::string_view> split_nul(std::string_view s, std::size_t max_parts = 64) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = s.find('\0');
        if (at == std::string_view::npos) break;
        parts.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
    parts.push_back(s);
    return parts;
}

// A fresh folder for the files a target writes: in memory where possible,
// since a target may rewrite its file thousands of times a second.
inline std::string scratch_dir(const char* what) {
    const char* env = std::getenv("ORVIK_FUZZ_TMPDIR");
    std::string base = env && *env ? env : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string dir = base + "/orvik-fuzz-" + what + "-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    // Removed when the run ends normally; a crash leaves it for a look.
    static std::vector<std::string> made;
    if (made.empty())
        std::atexit([] {
            std::error_code ec;
            for (const std::string& d : made) std::filesystem::remove_all(d, ec);
        });
    made.push_back(dir);
    return dir;
}

}  // namespace orvik::fuzz
