// The library's C exports: each decodes its arguments, runs the engine over
// them inside the export guard and hands the JSON result to the caller.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "call.h"
#include "chunk.h"
#include "diff.h"
#include "discover.h"
#include "paths.h"
#include "search.h"
#include "watch.h"

using namespace orvik;

// Any undecodable argument, refused options or failed run returns -1 from inside the guard;
// otherwise the status of write_json_out is returned.
ORVIK_FS_EXPORT int32_t orvik_fs_search(const char* root, const char* query, const char* options,
                                        const uint8_t* cancel, char** out) {
    return fs::run_export([&]() -> int {
        auto r = fs::c_str_arg(root);
        auto q = fs::c_str_arg(query);
        // When either argument cannot be decoded, the call fails before the options are read.
        if (!r || !q) return -1;
        auto opts = fs::read_search_options(options);
        if (!opts) return -1;
        auto result = fs::run_search(*r, *q, *opts, cancel);
        if (!result) return -1;
        return fs::write_json_out(out, fs::write_search_result(*result));
    });
}

ORVIK_FS_EXPORT int32_t orvik_fs_discover(const char* root, const char* options, const uint8_t* cancel,
                                          char** out) {
    return fs::run_export([&]() -> int32_t {
        const auto root_text = fs::c_str_arg(root);
        if (!root_text) return -1;
        const auto opts = fs::read_discover_options(options);
        if (!opts) return -1;
        // The cancel pointer is passed through unread here.
        const auto result = fs::run_discover(*root_text, *opts, cancel);
        if (!result) return -1;
        return fs::write_json_out(out, fs::write_discover_result(*result));
    });
}

ORVIK_FS_EXPORT int32_t orvik_fs_glob(const char* root, const char* pattern, const char* options,
                                      const uint8_t* cancel, char** out) {
    return fs::run_export([&]() -> int32_t {
        const auto root_text = fs::c_str_arg(root);
        const auto pattern_text = fs::c_str_arg(pattern);
        if (!root_text || !pattern_text) return -1;
        const auto opts = fs::read_discover_options(options);
        if (!opts) return -1;
        const auto result = fs::run_glob(*root_text, *pattern_text, *opts, cancel);
        if (!result) return -1;
        return fs::write_json_out(out, fs::write_glob_result(*result));
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_prepare_batch(const char* request, const std::uint8_t* cancel,
                                                    char** out) {
    return fs::run_export([&]() -> bool {
        // The reader refuses more than BATCH_MAX_FILES files and a maxFileBytes of 0.
        auto req = fs::read_prepare_batch_request(request);
        if (!req) return false;
        // A NUL in the root (a JSON escape) would name another folder at the system call.
        if (req->root.find('\0') != std::string::npos) return false;
        auto root = fs::validate_root(req->root);
        if (!root) return false;
        // prepare_batch receives the canonical root from validate_root, not the text from the
        // request.
        auto json = fs::prepare_batch(*root, *req, cancel);
        if (!json) return false;
        // This lambda yields bool, so write_json_out counts as success only when it returns 0.
        return fs::write_json_out(out, *json) == 0;
    });
}

// Unlike the walks, diff takes no cancel flag.
ORVIK_FS_EXPORT int32_t orvik_fs_diff(const char* left, const char* right, const char* options, char** out) {
    return fs::run_export([&]() -> int32_t {
        const auto left_path = fs::c_str_arg(left);
        const auto right_path = fs::c_str_arg(right);
        if (!left_path || !right_path) return -1;
        const auto opts = fs::read_diff_options(options);
        if (!opts) return -1;
        const auto result = fs::run_diff(*left_path, *right_path, *opts);
        if (!result) return -1;
        return fs::write_json_out(out, fs::write_diff_result(*result));
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_start(const char* root, const char* options,
                                                  std::uint64_t* handle) {
    // A null handle pointer fails with -1 before the guard runs.
    if (handle == nullptr) return -1;
    return fs::run_export([&]() -> bool {
        auto root_text = fs::c_str_arg(root);
        if (!root_text) return false;
        auto opts = fs::read_watch_options(options);
        if (!opts) return false;
        // On any failure the caller's handle is left as it was; it is written only after
        // start_watch returns an id.
        auto id = fs::start_watch(*root_text, *opts);
        if (!id) return false;
        *handle = *id;
        return true;
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_poll(std::uint64_t handle, std::uint64_t max_wait_ms,
                                                 char** out) {
    return fs::run_export([&]() -> bool {
        // Failure when poll_watch returns no result or the JSON cannot be handed out.
        auto result = fs::poll_watch(handle, max_wait_ms);
        if (!result) return false;
        return fs::write_json_out(out, fs::write_watch_poll_result(*result)) == 0;
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_stop(std::uint64_t handle) {
    // Success is whatever stop_watch reports for this handle.
    return fs::run_export([&]() -> bool { return fs::stop_watch(handle); });
}

// std::free ignores null; any other pointer must have come from the C allocator.
ORVIK_FS_EXPORT void orvik_fs_free(char* text) { std::free(text); }

ORVIK_FS_EXPORT int32_t orvik_fs_test_panic_guard(uint8_t panic) {
    // Zero returns 0 at once; any other value calls internal_fault with a fixed message.
    if (panic == 0) return 0;
    fs::internal_fault("synthetic ffi panic");
}
