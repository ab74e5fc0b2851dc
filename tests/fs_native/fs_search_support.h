// Test support for search, walk, ignore and interface tests: the built
// library loaded through dlopen, small fixture trees in a temporary folder,
// and readers for the result JSON.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_temp_tree.h"
#include "orvik/common/json.h"

// LeakSanitizer of this compiler misreads the dynamic TLS block of libre2,
// which reaches the process only through dlopen of the library, and crashes
// while it scans for leaks. Leaving TLS out of the root set can only add leak
// reports, never hide one. Each test program includes this header once.
extern "C" __attribute__((used, visibility("default"))) inline const char* __lsan_default_options() {
    return "use_tls=0";
}

namespace fss {

namespace stdfs = std::filesystem;

class Lib {
public:
    using SearchFn = std::int32_t (*)(const char*, const char*, const char*, const std::uint8_t*, char**);
    using FreeFn = void (*)(char*);
    using PanicFn = std::int32_t (*)(std::uint8_t);

    static Lib& get() {
        static Lib lib;
        return lib;
    }
    void* sym(const char* name) const { return dlsym(handle_, name); }

    SearchFn search = nullptr;
    FreeFn free = nullptr;
    PanicFn panic = nullptr;

private:
    Lib() {
        handle_ = dlopen(ORVIK_FS_NATIVE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        search = reinterpret_cast<SearchFn>(sym("orvik_fs_search"));
        free = reinterpret_cast<FreeFn>(sym("orvik_fs_free"));
        panic = reinterpret_cast<PanicFn>(sym("orvik_fs_test_panic_guard"));
        if (!search || !free || !panic) throw std::runtime_error("missing export");
    }
    void* handle_ = nullptr;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    const stdfs::path& path() const { return dir_.fs_path(); }
    std::string str() const { return dir_.text(); }

    // Writes a file (making its folders) below the temporary folder.
    stdfs::path write(const std::string& rel, std::string_view content) const {
        auto p = path_ / rel;
        fs_tree::write_file(p, content);
        return p;
    }
    stdfs::path mkdir(const std::string& rel) const {
        auto p = path_ / rel;
        stdfs::create_directories(p);
        return p;
    }
    void symlink(const std::string& target, const std::string& rel) const {
        auto p = path_ / rel;
        stdfs::create_directories(p.parent_path());
        stdfs::create_symlink(target, p);
    }

private:
    fs_tree::ScratchDir dir_{"orvik-fs-search-"};
    const stdfs::path& path_ = dir_.fs_path();
};

struct Call {
    std::int32_t rc = -1;
    std::string text;
    orvik::json::Value json;
};

inline orvik::json::Value parse_json(const std::string& s) {
    auto v = orvik::json::parse(s);
    if (!v) throw std::runtime_error("result is not JSON: " + s);
    return *v;
}

inline Call search(const std::string& root, const char* query, const char* options = nullptr,
                   const std::uint8_t* cancel = nullptr) {
    Call c;
    char* out = nullptr;
    c.rc = Lib::get().search(root.c_str(), query, options, cancel, &out);
    if (c.rc == 0) {
        if (out == nullptr) throw std::runtime_error("success without a result");
        c.text = out;
        Lib::get().free(out);
        c.json = parse_json(c.text);
    } else if (out != nullptr) {
        throw std::runtime_error("failure handed over a result");
    }
    return c;
}

inline const orvik::json::Value* member(const orvik::json::Value& v, std::string_view key) {
    for (const auto& [k, val] : v.members)
        if (k == key) return &val;
    return nullptr;
}
inline const orvik::json::Value& at(const orvik::json::Value& v, std::string_view key) {
    auto* m = member(v, key);
    if (m == nullptr) throw std::runtime_error("missing key " + std::string(key));
    return *m;
}
inline const std::vector<orvik::json::Value>& matches(const Call& c) { return at(c.json, "matches").items; }
inline std::optional<std::string> reason(const Call& c) {
    const auto& r = at(c.json, "reason");
    if (r.is_null()) return std::nullopt;
    return r.str;
}
inline bool truncated(const Call& c) { return at(c.json, "truncated").boolean; }

// The relative paths of the matches, in order.
inline std::vector<std::string> match_paths(const Call& c) {
    std::vector<std::string> out;
    for (const auto& m : matches(c)) out.push_back(at(m, "relativePath").str);
    return out;
}
inline std::vector<std::string> strings(const orvik::json::Value* arr) {
    std::vector<std::string> out;
    if (arr != nullptr)
        for (const auto& s : arr->items) out.push_back(s.str);
    return out;
}

// Runs a shell command, giving its standard output and exit status.
inline std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

}  // namespace fss
