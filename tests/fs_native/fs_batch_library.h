// Loads the built orvik_fs_native library and calls it through its C exports,
// as the host does. Shared by the batch, watch and concurrency tests.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "fs_temp_tree.h"
#include "orvik/common/json.h"

namespace orvik_test {

namespace fs = std::filesystem;

// FsLibrary holds the dlopen handle and one pointer per export. Each export that returns text
// writes it through a final char** argument, and the caller hands that text back through
// free_text, which take does after copying it.
struct FsLibrary {
    using SearchFn = std::int32_t (*)(const char*, const char*, const char*, const std::uint8_t*, char**);
    using DiscoverFn = std::int32_t (*)(const char*, const char*, const std::uint8_t*, char**);
    using GlobFn = std::int32_t (*)(const char*, const char*, const char*, const std::uint8_t*, char**);
    using PrepareFn = std::int32_t (*)(const char*, const std::uint8_t*, char**);
    using DiffFn = std::int32_t (*)(const char*, const char*, const char*, char**);
    using WatchStartFn = std::int32_t (*)(const char*, const char*, std::uint64_t*);
    using WatchPollFn = std::int32_t (*)(std::uint64_t, std::uint64_t, char**);
    using WatchStopFn = std::int32_t (*)(std::uint64_t);
    using FreeFn = void (*)(char*);
    using PanicFn = std::int32_t (*)(std::uint8_t);

    // The handle is never passed to dlclose, so the pointers below stay valid for the life of the
    // process.
    void* handle = nullptr;
    SearchFn search = nullptr;
    DiscoverFn discover = nullptr;
    GlobFn glob = nullptr;
    PrepareFn prepare_batch = nullptr;
    DiffFn diff = nullptr;
    WatchStartFn watch_start = nullptr;
    WatchPollFn watch_poll = nullptr;
    WatchStopFn watch_stop = nullptr;
    // free_text is the release routine for every string the library hands out. The tests call it
    // directly when they discard a result, and through take when they keep one.
    FreeFn free_text = nullptr;
    PanicFn panic_guard = nullptr;

    // Loaded once and never unloaded: watch threads may still be ending.
    static FsLibrary& get() {
        // A function-local static is initialised once even when several threads call get together.
        // If load throws, the exception reaches the caller and the next call to get tries to load
        // again.
        static FsLibrary lib = load();
        return lib;
    }

    // The result text of a call that returned 0, copied and released through orvik_fs_free.
    std::string take(char* text) const {
        // A null text becomes an empty string, and free_text is still called with that null
        // pointer.
        std::string s = text ? text : "";
        free_text(text);
        return s;
    }

private:
    static FsLibrary load() {
        FsLibrary lib;
        // RTLD_NOW resolves every symbol of the library while it loads, so an unresolved
        // dependency fails here with dlerror's message rather than at a later call. RTLD_LOCAL
        // keeps its symbols out of the global lookup.
        lib.handle = ::dlopen(ORVIK_FS_NATIVE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) throw std::runtime_error(::dlerror());
        // dlsym returns null for an export the library lacks, so any of the pointers below may
        // stay null. The concurrency test checks search, discover, glob and diff before calling
        // them.
        auto sym = [&](const char* name) { return ::dlsym(lib.handle, name); };
        lib.search = reinterpret_cast<SearchFn>(sym("orvik_fs_search"));
        lib.discover = reinterpret_cast<DiscoverFn>(sym("orvik_fs_discover"));
        lib.glob = reinterpret_cast<GlobFn>(sym("orvik_fs_glob"));
        lib.prepare_batch = reinterpret_cast<PrepareFn>(sym("orvik_fs_prepare_batch"));
        lib.diff = reinterpret_cast<DiffFn>(sym("orvik_fs_diff"));
        lib.watch_start = reinterpret_cast<WatchStartFn>(sym("orvik_fs_watch_start"));
        lib.watch_poll = reinterpret_cast<WatchPollFn>(sym("orvik_fs_watch_poll"));
        lib.watch_stop = reinterpret_cast<WatchStopFn>(sym("orvik_fs_watch_stop"));
        lib.free_text = reinterpret_cast<FreeFn>(sym("orvik_fs_free"));
        lib.panic_guard = reinterpret_cast<PanicFn>(sym("orvik_fs_test_panic_guard"));
        return lib;
    }
};

// A fresh folder of the test's own, canonical, removed at the end.
struct TempDir {
    // dir must be declared before path, because members are initialised in declaration order and
    // path is read from the already constructed dir.
    explicit TempDir(const char* tag = "orvik-fs-test") : dir(std::string(tag) + "-"), path(dir.fs_path()) {}
    fs::path operator/(const fs::path& rel) const { return path / rel; }

    fs_tree::ScratchDir dir;
    fs::path path;
};

// The write throws instead of returning false, so a test stops at the first file it could not
// create rather than checking results built on missing input.
inline void write_file(const fs::path& p, std::string_view content) {
    if (!fs_tree::write_file(p, content)) throw std::runtime_error("write " + p.string());
}

inline orvik::json::Value parse_json(const std::string& text) {
    auto v = orvik::json::parse(text);
    // Only the first 200 characters of the bad text go into the message, which keeps the failure
    // output short for large results.
    if (!v) throw std::runtime_error("result is not JSON: " + text.substr(0, 200));
    return std::move(*v);
}

// The members are scanned in order, so for a duplicated key the first one wins. A missing key
// gives null, and the tests dereference the result without checking it.
inline const orvik::json::Value* member(const orvik::json::Value& v, std::string_view key) {
    for (const auto& [k, val] : v.members)
        if (k == key) return &val;
    return nullptr;
}

}  // namespace orvik_test
