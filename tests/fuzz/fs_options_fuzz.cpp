// Every export of the workspace library with hostile options, queries and
// patterns over a small real tree. The first byte picks the export; the rest
// is cut at the first NUL into the argument and the options text. What
// succeeds hands over one JSON text.
#include "fs_tree.h"

#include "batch_records.h"
#include "discover_records.h"
#include "orvik_fs_native.h"

#include <orvik/common/json.h>

#include <string>

namespace {

void check_result(std::int32_t rc, char* out) {
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        FUZZ_CHECK(out != nullptr);
        FUZZ_CHECK(orvik::json::parse(out).has_value());
        orvik_fs_free(out);
    } else {
        FUZZ_CHECK(out == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string& root = orvik::fuzz::fs_tree();
    const std::vector<std::string_view> parts =
        orvik::fuzz::split_nul(orvik::fuzz::as_text(data + 1, size - 1), 2);
    const std::string arg(parts[0]);
    const std::string options(parts.size() > 1 ? parts[1] : std::string_view());
    // Without a second part the options are absent (a null pointer).
    const char* opts = parts.size() > 1 ? options.c_str() : nullptr;
    char* out = nullptr;
    switch (data[0] % 6) {
        case 0: check_result(orvik_fs_search(root.c_str(), arg.c_str(), opts, nullptr, &out), out); break;
        case 1: {
            // A caller that asks for thousands of threads gets them; that is its
            // own cost, and no parser fault, so such inputs are not run here.
            const auto o = orvik::fs::read_discover_options(opts);
            if (o && o->threads && *o->threads > 16) return 0;
            check_result(orvik_fs_discover(root.c_str(), opts, nullptr, &out), out);
            break;
        }
        case 2: check_result(orvik_fs_glob(root.c_str(), arg.c_str(), opts, nullptr, &out), out); break;
        case 3: {
            // The request names its own root: only the tree is read here.
            const std::string request = std::string(parts[0]);
            const auto r = orvik::fs::read_prepare_batch_request(request.c_str());
            if (r && r->root != root) return 0;
            check_result(orvik_fs_prepare_batch(request.c_str(), nullptr, &out), out);
            break;
        }
        case 4:
            check_result(
                orvik_fs_diff((root + "/README.md").c_str(), (root + "/docs/guide.txt").c_str(), opts, &out),
                out);
            break;
        default: {
            std::uint64_t handle = 0;
            const std::int32_t rc = orvik_fs_watch_start(root.c_str(), opts, &handle);
            FUZZ_CHECK(rc == 0 || rc == -1);
            if (rc == 0) {
                check_result(orvik_fs_watch_poll(handle, 0, &out), out);
                FUZZ_CHECK(orvik_fs_watch_stop(handle) == 0);
            }
            break;
        }
    }
    return 0;
}
