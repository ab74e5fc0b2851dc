// Loads the built library through its C exports and builds small trees.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "fs_temp_tree.h"
#include "orvik/common/json.h"

namespace fsd {

// Loads the library once per process on the first get() and looks up each export; the exports
// other than free may be absent and are then null, so callers check them before use, while a load
// failure or a missing free throws.
class Lib {
public:
    using DiffFn = int (*)(const char*, const char*, const char*, char**);
    using DiscoverFn = int (*)(const char*, const char*, const std::uint8_t*, char**);
    using GlobFn = int (*)(const char*, const char*, const char*, const std::uint8_t*, char**);
    using SearchFn = int (*)(const char*, const char*, const char*, const std::uint8_t*, char**);
    using FreeFn = void (*)(char*);

    // A function-local static is built on the first call with thread-safe initialisation; if the
    // constructor throws, the next call tries again.
    static Lib& get() {
        static Lib lib;
        return lib;
    }

    DiffFn diff = nullptr;
    DiscoverFn discover = nullptr;
    GlobFn glob = nullptr;
    SearchFn search = nullptr;
    FreeFn free = nullptr;

private:
    Lib() {
        // RTLD_NOW binds every symbol at load time, so an unresolved dependency fails here and not
        // at a later call.
        handle_ = dlopen(ORVIK_FS_NATIVE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        diff = reinterpret_cast<DiffFn>(dlsym(handle_, "orvik_fs_diff"));
        discover = reinterpret_cast<DiscoverFn>(dlsym(handle_, "orvik_fs_discover"));
        glob = reinterpret_cast<GlobFn>(dlsym(handle_, "orvik_fs_glob"));
        search = reinterpret_cast<SearchFn>(dlsym(handle_, "orvik_fs_search"));
        free = reinterpret_cast<FreeFn>(dlsym(handle_, "orvik_fs_free"));
        if (!free) throw std::runtime_error("missing export orvik_fs_free");
    }
    void* handle_ = nullptr;
};

// Takes a result text, frees it through the library, gives its bytes.
inline std::string take(char* text) {
    // The text is copied before it is freed through the library's own free; it must not be null.
    std::string s = text;
    Lib::get().free(text);
    return s;
}

inline orvik::json::Value parse(const std::string& s) {
    auto v = orvik::json::parse(s);
    if (!v) throw std::runtime_error("result is not JSON: " + s);
    return *v;
}

// Linear search giving the first member with that key; throws when there is none.
inline const orvik::json::Value& member(const orvik::json::Value& v, std::string_view key) {
    for (const auto& [k, val] : v.members)
        if (k == key) return val;
    throw std::runtime_error("missing key " + std::string(key));
}

// A temporary folder owned by fs_tree::ScratchDir, with helpers that build paths and files below
// it.
class TempDir {
public:
    const std::string& path() const { return dir_.text(); }
    // Only joins texts; the named file need not exist.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes a file below the folder, making its parents.
    std::string write(const std::string& rel, const std::string& content) const {
        const std::string full = path_ + "/" + rel;
        if (!fs_tree::write_file(full, content)) throw std::runtime_error("write " + full);
        return full;
    }
    // Creates any missing parents; an existing folder is not an error.
    std::string mkdir(const std::string& rel) const {
        const std::string full = path_ + "/" + rel;
        std::filesystem::create_directories(full);
        return full;
    }

private:
    fs_tree::ScratchDir dir_{"orvik-fsd-"};
    // Refers to the scratch folder's text and must stay declared after dir_, since members are
    // initialised in declaration order.
    const std::string& path_ = dir_.text();
};

// A file that cannot be opened reads as an empty text.
inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace fsd
